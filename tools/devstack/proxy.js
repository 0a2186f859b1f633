'use strict';
// Development HTTP proxy, as a corporate network puts in front of the client: CONNECT
// tunnels (wss://, https://) and absolute-form forwarding of plain http:// requests.
// It only ever reaches loopback targets.
//
// Alone:   node proxy.js [--port 0] [--port-file F] [--auth USER:PASS] [--refuse STATUS]
//                        [--silent] [--exit-after S]
// Module:  const { Proxy } = require('./proxy'); const p = new Proxy({ auth: 'u:p' });
//          await p.start(); ... p.port ... await p.stop();
//
//   --auth USER:PASS  demand Basic proxy credentials; anything else gets 407 with a
//                     Proxy-Authenticate challenge
//   --refuse STATUS   answer every request with STATUS (403: a policy that blocks the host)
//   --silent          read requests and never answer (a proxy that hangs)
//
// One JSON line per event on stdout: {"event":"listening","port":N},
// {"event":"connect","target":"localhost:1234","status":200}, {"event":"forward",...}.
// Credentials are never written out.
const http = require('node:http');
const net = require('node:net');
const fs = require('node:fs');

const LOOPBACK = new Set(['localhost', '127.0.0.1', '::1', '[::1]']);

function splitTarget(authority) {
  const m = /^(\[[^\]]+\]|[^:]+):(\d{1,5})$/.exec(authority || '');
  if (!m) return null;
  const port = Number(m[2]);
  if (port < 1 || port > 65535) return null;
  return { host: m[1].replace(/^\[|\]$/g, ''), port };
}

class Proxy {
  constructor(options = {}) {
    this.port = options.port ?? 0;
    this.host = options.host ?? '127.0.0.1';
    this.auth = options.auth ?? null; // "user:pass"
    this.refuse = options.refuse ?? 0;
    this.silent = options.silent ?? false;
    this.log = options.log ?? ((event) => process.stdout.write(JSON.stringify(event) + '\n'));
    this.sockets = new Set();
  }

  // The status a request gets before any tunnel or forwarding: 0 means go ahead.
  verdict(req) {
    if (this.refuse) return this.refuse;
    if (this.auth) {
      const given = req.headers['proxy-authorization'] || '';
      const expected = 'Basic ' + Buffer.from(this.auth, 'utf8').toString('base64');
      if (given !== expected) return 407;
    }
    return 0;
  }

  refusalHead(status) {
    const reason = http.STATUS_CODES[status] || 'Refused';
    let head = `HTTP/1.1 ${status} ${reason}\r\nContent-Length: 0\r\nConnection: close\r\n`;
    if (status === 407) head += 'Proxy-Authenticate: Basic realm="quorvel-dev"\r\n';
    return head + '\r\n';
  }

  onConnect(req, client, head) {
    if (this.silent) {
      this.log({ event: 'connect', target: req.url, status: 0 });
      return;
    }
    const target = splitTarget(req.url);
    let status = this.verdict(req);
    if (!status && (!target || !LOOPBACK.has(target.host))) status = 403;
    this.log({ event: 'connect', target: req.url, status: status || 200,
               credentials: req.headers['proxy-authorization'] ? 'given' : 'none' });
    if (status) {
      client.end(this.refusalHead(status));
      return;
    }
    const upstream = net.connect(target.port, target.host, () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head && head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    this.track(upstream);
    const drop = () => { upstream.destroy(); client.destroy(); };
    upstream.on('error', () => {
      if (!client.destroyed && client.bytesWritten === 0) client.end(this.refusalHead(502));
      drop();
    });
    client.on('error', drop);
    client.on('close', drop);
    upstream.on('close', drop);
  }

  onRequest(req, res) {
    if (this.silent) {
      this.log({ event: 'forward', target: String(req.url), status: 0 });
      return;
    }
    let url;
    try {
      url = new URL(req.url);
    } catch {
      url = null;
    }
    let status = this.verdict(req);
    if (!status && (!url || url.protocol !== 'http:' || !LOOPBACK.has(url.hostname))) status = 403;
    this.log({ event: 'forward', target: url ? url.host : String(req.url), status: status || 200,
               credentials: req.headers['proxy-authorization'] ? 'given' : 'none' });
    if (status) {
      const headers = { 'Content-Length': '0', Connection: 'close' };
      if (status === 407) headers['Proxy-Authenticate'] = 'Basic realm="quorvel-dev"';
      res.writeHead(status, headers);
      res.end();
      return;
    }
    const headers = { ...req.headers };
    delete headers['proxy-authorization'];
    delete headers['proxy-connection'];
    const up = http.request({ host: url.hostname.replace(/^\[|\]$/g, ''), port: url.port || 80,
                              method: req.method, path: url.pathname + url.search, headers }, (upRes) => {
      res.writeHead(upRes.statusCode, upRes.headers);
      upRes.pipe(res);
    });
    up.on('error', () => {
      if (!res.headersSent) res.writeHead(502, { 'Content-Length': '0' });
      res.end();
    });
    req.pipe(up);
  }

  track(socket) {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
  }

  start() {
    this.server = http.createServer((req, res) => this.onRequest(req, res));
    this.server.on('connect', (req, socket, head) => this.onConnect(req, socket, head));
    this.server.on('connection', (socket) => this.track(socket));
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, this.host, () => {
        this.port = this.server.address().port;
        this.log({ event: 'listening', port: this.port, auth: Boolean(this.auth), refuse: this.refuse,
                   silent: this.silent });
        resolve(this);
      });
    });
  }

  stop() {
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
  }
}

module.exports = { Proxy };

if (require.main === module) {
  const args = process.argv.slice(2);
  const opts = {};
  let portFile = null;
  let exitAfter = 0;
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    const next = () => {
      if (i + 1 >= args.length) throw new Error(`${a} needs a value`);
      return args[++i];
    };
    if (a === '--port') opts.port = Number(next());
    else if (a === '--port-file') portFile = next();
    else if (a === '--auth') opts.auth = next();
    else if (a === '--refuse') opts.refuse = Number(next());
    else if (a === '--silent') opts.silent = true;
    else if (a === '--exit-after') exitAfter = Number(next());
    else throw new Error(`unknown option: ${a}`);
  }
  new Proxy(opts).start().then((p) => {
    if (portFile) {
      fs.writeFileSync(portFile + '.tmp', String(p.port));
      fs.renameSync(portFile + '.tmp', portFile);
    }
    if (exitAfter > 0) setTimeout(() => process.exit(0), exitAfter * 1000).unref();
  }, (e) => {
    process.stderr.write(`proxy: ${e.message}\n`);
    process.exit(1);
  });
  process.on('SIGTERM', () => process.exit(0));
}
