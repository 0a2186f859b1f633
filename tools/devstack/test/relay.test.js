'use strict';
// The relay's own checks: token, path, pairing and forwarding, over plain ws.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const WebSocket = require('ws');
const { Relay, parseFault, parseArgs } = require('../relay');
const { makeToken, checkToken } = require('../lib/token');

const SECRET = 'relay-secret';

function url(port, { path = '/quorvel-relay/', role = 'agent', session = 's1', token } = {}) {
  const t = token === undefined ? makeToken(session, role, SECRET) : token;
  const q = new URLSearchParams({ role, session });
  if (t !== null) q.set('token', t);
  return `ws://localhost:${port}${path}?${q}`;
}

// Resolves with the open socket, or with the HTTP status of a refused upgrade.
function connect(u) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(u, { perMessageDeflate: false });
    const queue = [];
    const waiters = [];
    ws.on('message', (data, isBinary) => {
      const m = { data, isBinary };
      if (waiters.length) waiters.shift()(m); else queue.push(m);
    });
    ws.next = () => new Promise((r) => (queue.length ? r(queue.shift()) : waiters.push(r)));
    ws.once('open', () => resolve({ ws }));
    ws.once('unexpected-response', (req, res) => { resolve({ status: res.statusCode }); req.destroy(); });
    ws.once('error', (err) => reject(err));
  });
}

async function withRelay(fn, opts = {}) {
  const relay = new Relay({ port: 0, tls: false, ...opts });
  relay.addSession('s1', SECRET);
  await relay.start();
  try {
    await fn(relay);
  } finally {
    await relay.stop();
  }
}

test('token is HMAC-SHA256 hex of "{session}:{role}" keyed with the secret (digests from the openssl CLI)', () => {
  assert.equal(makeToken('s1', 'agent', 'relay-secret'),
    '9741f8bffcaed4da457f843d99ac2d4d4c05b1013c8cf3fcfae6599e01e5f30f');
  // UTF-8 key.
  assert.equal(makeToken('abc-123', 'viewer', 'k\u20acy'),
    '4e2e76c1290b577da3746e3bc45a80696b820a13f3c9e90ff6caf24af1fccf4e');
});

test('checkToken accepts only the exact lower-case token of that session and role', () => {
  const good = makeToken('s1', 'agent', SECRET);
  const cases = [
    [good, true],
    [good.toUpperCase(), false],
    [makeToken('s1', 'viewer', SECRET), false],
    [makeToken('s2', 'agent', SECRET), false],
    [makeToken('s1', 'agent', 'other'), false],
    [good.slice(0, 63), false],
    [`${good}0`, false],
    ['', false],
    [undefined, false],
    [null, false],
  ];
  for (const [token, ok] of cases) assert.equal(checkToken('s1', 'agent', SECRET, token), ok, String(token));
});

test('upgrade is refused with 401 for a wrong, missing or foreign token and an unknown session', async () => {
  await withRelay(async (relay) => {
    const cases = [
      { token: 'f'.repeat(64) },
      { token: null },
      { token: '' },
      { role: 'viewer', token: makeToken('s1', 'agent', SECRET) },
      { session: 'nope', token: makeToken('nope', 'agent', SECRET) },
    ];
    for (const c of cases) {
      const r = await connect(url(relay.port, c));
      assert.equal(r.status, 401, JSON.stringify(c));
    }
    assert.equal((await connect(url(relay.port, { path: '/other' }))).status, 404);
    assert.equal((await connect(url(relay.port, { role: 'admin', token: makeToken('s1', 'admin', SECRET) }))).status, 400);
  });
});

test('the path is accepted with and without the trailing slash; one agent per session', async () => {
  await withRelay(async (relay) => {
    const a = await connect(url(relay.port, { path: '/quorvel-relay' }));
    assert.ok(a.ws);
    assert.equal((await connect(url(relay.port))).status, 409);
    a.ws.close();
  });
});

test('pairs agent and viewer: join and leave notices, text and binary both ways', async () => {
  await withRelay(async (relay) => {
    const { ws: agent } = await connect(url(relay.port));
    const { ws: viewer } = await connect(url(relay.port, { role: 'viewer' }));
    const joined = await agent.next();
    assert.equal(joined.isBinary, false);
    assert.deepEqual(JSON.parse(joined.data), { type: 'viewer_connected', relay_session_id: 's1' });

    viewer.send('{"type":"ping"}');
    const t = await agent.next();
    assert.equal(t.isBinary, false);
    assert.equal(t.data.toString(), '{"type":"ping"}');

    const frame = crypto.randomBytes(70000);
    agent.send(frame);
    const b = await viewer.next();
    assert.equal(b.isBinary, true);
    assert.ok(frame.equals(b.data));

    viewer.close();
    assert.deepEqual(JSON.parse((await agent.next()).data), { type: 'viewer_disconnected' });
    agent.close();
  });
});

test('re-adding a live session keeps its connections paired and frees the agent slot on close', async () => {
  await withRelay(async (relay) => {
    const { ws: agent } = await connect(url(relay.port));
    relay.addSession('s1', SECRET);
    const closed = new Promise((r) => agent.once('close', r));
    agent.close();
    await closed;
    for (let i = 0; i < 500 && relay.sessions.get('s1').agent; i++) await new Promise((r) => setTimeout(r, 10));
    const again = await connect(url(relay.port));
    assert.ok(again.ws, `second agent refused with ${again.status}`);
    again.ws.close();
  });
});

test('an agent arriving after its viewer is told the viewer is there', async () => {
  await withRelay(async (relay) => {
    const { ws: viewer } = await connect(url(relay.port, { role: 'viewer' }));
    const { ws: agent } = await connect(url(relay.port));
    assert.equal(JSON.parse((await agent.next()).data).type, 'viewer_connected');
    viewer.close();
    agent.close();
  });
});

test('relay pings carry no payload', async () => {
  await withRelay(async (relay) => {
    const { ws } = await connect(url(relay.port));
    const payload = await new Promise((resolve) => ws.once('ping', resolve));
    assert.equal(payload.length, 0);
    ws.close();
  }, { pingIntervalMs: 50 });
});

test('fault specs and command line parse; bad ones are rejected', () => {
  assert.deepEqual(parseFault('send-bytes:10485761'), { mode: 'send-bytes', bytes: 10485761 });
  assert.deepEqual(parseFault('close:4000:bye now'), { mode: 'close', code: 4000, reason: 'bye now' });
  assert.deepEqual(parseFault('burst:3'), { mode: 'burst', count: 3 });
  assert.throws(() => parseFault('explode'));
  assert.throws(() => parseFault('burst:x'));
  const o = parseArgs(['--port', '0', '--no-tls', '--session', 'a:b:c', '--ping-interval', '0.5']);
  assert.equal(o.port, 0);
  assert.equal(o.tls, false);
  assert.deepEqual(o.sessions, [{ id: 'a', secret: 'b:c' }]);
  assert.equal(o.pingIntervalMs, 500);
  assert.throws(() => parseArgs(['--port', 'x']));
  assert.throws(() => parseArgs(['--session', 'nosecret']));
});

test('silent-on-demand: pings and reading go on until silence() is called, then stop', async () => {
  await withRelay(async (relay) => {
    assert.equal(relay.silence('s1'), false);  // no agent yet
    const { ws } = await connect(url(relay.port));
    await new Promise((resolve) => ws.once('ping', resolve));
    const silenced = new Promise((resolve) => relay.once('silenced', resolve));
    assert.equal(relay.silence('s1'), true);
    await silenced;
    let pings = 0;
    ws.on('ping', () => { pings += 1; });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(pings, 0);
    ws.terminate();
  }, { pingIntervalMs: 50, fault: 'silent-on-demand' });
});
