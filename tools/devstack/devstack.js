'use strict';
// The local development stack on one HTTPS port: the portal's ad-hoc endpoint, the relay,
// the brand logo, an address-echo service, the browser viewer and a small control API for
// tests and the demo.
//
// Alone:  node devstack.js [--port 8443] [--no-tls] [--state DIR] [--pins FILE.json]
//         prints {"port":N,"ca":"..."} on stdout once listening.
// Module: const ds = await startDevstack({ port: 0 }); ... await ds.stop();
//
// Control API (JSON):
//   GET  /_devstack/requests           everything the portal received, in order
//   POST /_devstack/pins               {"PIN": behaviour, ...} (see portal.js)
//   POST /_devstack/status             {"session_token": T, "status": "ended"|"expired"|...}
//   GET  /_devstack/viewer-url?session_token=T
//                                      the viewer page URL for that session, token included
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');
const { Relay } = require('./relay');
const { createPortal } = require('./portal');
const { ensureDevCa, DEFAULT_STATE_DIR } = require('./lib/ca');
const { makeToken } = require('./lib/token');

const DEFAULT_PINS = {
  123456: { accept: true, remote_code: '482-913' },
  111111: { accept: true, remote_code: '739-204' },
  '000000': { refuse: 'This PIN is not valid. Please check the e-mail from your technician.' },
  500500: { status: 500 },
  200200: { accept: true, remote_code: '615-380', delay_ms: 2000 },
  777777: { accept: true, remote_code: '902-117', expire_after_polls: 2 },
  404404: { raw: '<html>maintenance</html>' },
  808808: { accept: true, remote_code: '318-574', end_delay_ms: 8000 },
};

const STATIC = {
  '/viewer/': ['viewer/index.html', 'text/html; charset=utf-8'],
  '/viewer/index.html': ['viewer/index.html', 'text/html; charset=utf-8'],
  '/viewer/viewer.js': ['viewer/viewer.js', 'text/javascript; charset=utf-8'],
  '/viewer/viewer.css': ['viewer/viewer.css', 'text/css; charset=utf-8'],
  '/KelvoraLogoCleanLight.png': ['assets/KelvoraLogoCleanLight.png', 'image/png'],
};

function json(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      try { resolve(JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}')); } catch (e) { reject(e); }
    });
  });
}

async function startDevstack(options = {}) {
  const tls = options.tls ?? true;
  const host = options.host ?? '127.0.0.1';
  const stateDir = options.stateDir ?? DEFAULT_STATE_DIR;
  let ca = null;
  let server;
  if (tls) {
    ca = ensureDevCa(stateDir);
    server = https.createServer({ cert: fs.readFileSync(ca.serverCert), key: fs.readFileSync(ca.serverKey) });
  } else {
    server = http.createServer();
  }
  const relay = new Relay({ tls, pingIntervalMs: options.pingIntervalMs ?? 20000 });
  relay.attach(server);
  const portal = createPortal({
    pins: Object.assign({}, DEFAULT_PINS, options.pins || {}),
    onSession: (id, secret) => relay.addSession(id, secret),
  });
  let base = '';

  server.on('request', async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    try {
      if (portal.handle(req, res, url)) return;
      const file = STATIC[url.pathname];
      if (file && req.method === 'GET') {
        const body = fs.readFileSync(path.join(__dirname, file[0]));
        res.writeHead(200, { 'Content-Type': file[1], 'Content-Length': body.length });
        return res.end(body);
      }
      if (url.pathname === '/ip') {
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        return res.end('203.0.113.7');
      }
      if (url.pathname === '/_devstack/requests') return json(res, 200, portal.state.requests);
      if (url.pathname === '/_devstack/pins' && req.method === 'POST') {
        Object.assign(portal.state.pins, await readJson(req));
        return json(res, 200, { ok: true });
      }
      if (url.pathname === '/_devstack/status' && req.method === 'POST') {
        const b = await readJson(req);
        return json(res, 200, { ok: portal.setStatus(b.session_token, b.status) });
      }
      if (url.pathname === '/_devstack/viewer-url') {
        const s = portal.state.sessions.get(url.searchParams.get('session_token'));
        if (!s) return json(res, 404, { error: 'no such session' });
        const tok = makeToken(s.session_id, 'viewer', s.relay_secret);
        const relayUrl = `${base.replace(/^http/, 'ws')}/quorvel-relay`;
        return json(res, 200, {
          url: `${base}/viewer/?relay=${encodeURIComponent(relayUrl)}&session=${encodeURIComponent(s.session_id)}&token=${tok}`,
          session_id: s.session_id,
        });
      }
      json(res, 404, { error: 'not found' });
    } catch (e) {
      json(res, 500, { error: String(e && e.message || e) });
    }
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port ?? 8443, host, () => { server.off('error', reject); resolve(); });
  });
  const port = server.address().port;
  base = `${tls ? 'https' : 'http'}://localhost:${port}`;
  portal.state.relayUrl = options.relayUrl ?? `${tls ? 'wss' : 'ws'}://localhost:${port}/quorvel-relay`;

  return {
    port,
    base,
    ca: ca ? ca.caCert : null,
    portal,
    relay,
    async stop() {
      await relay.stop();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

if (require.main === module) {
  const args = process.argv.slice(2);
  const opt = { port: 8443 };
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--port') opt.port = Number(args[++i]);
    else if (args[i] === '--no-tls') opt.tls = false;
    else if (args[i] === '--state') opt.stateDir = args[++i];
    else if (args[i] === '--pins') opt.pins = JSON.parse(fs.readFileSync(args[++i], 'utf8'));
  }
  startDevstack(opt).then((ds) => {
    process.stdout.write(JSON.stringify({ port: ds.port, ca: ds.ca, base: ds.base }) + '\n');
    const bye = () => ds.stop().then(() => process.exit(0));
    process.on('SIGINT', bye);
    process.on('SIGTERM', bye);
  }, (e) => { console.error(`devstack: ${e.message}`); process.exit(1); });
}

module.exports = { startDevstack, DEFAULT_PINS };
