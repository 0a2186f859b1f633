'use strict';
// The portal stand-in's slow end: adhoc_end is recorded when it arrives and answered late.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { createPortal } = require('../portal');

function post(port, op, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ port, method: 'POST', path: `/api/quorvel/adhoc.php?endpoint=${op}`, headers: { 'Content-Type': 'application/json' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

test('end_delay_ms records adhoc_end on arrival and answers after the delay; other PINs answer at once', async () => {
  const portal = createPortal({ pins: { 808808: { accept: true, end_delay_ms: 300 }, 111111: { accept: true } } });
  const server = http.createServer((req, res) => {
    if (!portal.handle(req, res, new URL(req.url, 'http://localhost'))) { res.statusCode = 404; res.end(); }
  });
  await new Promise((r) => server.listen(0, r));
  const { port } = server.address();
  try {
    for (const [pin, slow] of [['808808', true], ['111111', false]]) {
      const { session_token: token } = await post(port, 'adhoc_connect', { ticket_pin: pin });
      const sent = Date.now();
      const answer = post(port, 'adhoc_end', { session_token: token });
      const arrived = await new Promise((resolve) => {
        const t = setInterval(() => {
          const e = portal.state.requests.find((q) => q.op === 'adhoc_end' && q.json.session_token === token);
          if (e) { clearInterval(t); resolve(e); }
        }, 5);
      });
      assert.equal(arrived.answeredAt === undefined, slow, `${pin}: recorded before it is answered`);
      assert.deepEqual(await answer, { success: true });
      if (slow) assert.ok(Date.now() - sent >= 300, `${pin}: answered after the delay`);
      assert.equal(portal.state.sessions.get(token).status, 'ended');
    }
  } finally {
    server.close();
  }
});
