'use strict';
// Development relay: pairs one agent with its viewers by session id and forwards text and
// binary messages both ways. Each side proves itself with
//   token = hex(HMAC-SHA256(secret, "{session}:{role}"))
// and a wrong or missing token is refused with HTTP 401 before the upgrade.
//
// Alone:    node relay.js [--port 8443|0] [--no-tls] [--session ID:SECRET] [--config FILE]
//                         [--fault MODE] [--ping-interval S] [--port-file F] [--exit-after S]
// Module:   const { Relay } = require('./relay'); const r = new Relay({ port: 0 });
//           r.addSession(id, secret); await r.start();   // or r.attach(existingHttpsServer)
//
// Fault modes (per session, or for all with --fault), applied to the agent unless the
// session's "faultRole" says "viewer":
//   silent          stop reading (so no pongs either) and stop pinging once open
//   no-pong         keep reading but never answer pings
//   no-handshake    accept the connection and the request, never answer the upgrade
//   send-bytes:N    send one binary message of N bytes once open
//   kill-mid-frame  send the start of a binary frame, then destroy the socket
//   burst:K         send K small text messages {"type":"burst","seq":i} once open
//                   (as an object, { mode: 'burst', count: K, message: {...} } sends that message K times)
//   close:CODE[:R]  close normally with CODE (and reason R) once open
//   silent-after:S  as silent, S seconds after the connection opened (a relay that stops
//                   reading in the middle of a session, TCP still up)
//   silent-on-demand  as silent, from the moment relay.silence(session) is called (a
//                   measurement goes silent once it has seen what it waits for)
//   throttle:BPS    read the peer's bytes at BPS bit/s, like a slow uplink: the socket is
//                   paused while its bytes are "on the link", so TCP pushes back on the sender
const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const { EventEmitter } = require('node:events');
const { WebSocketServer } = require('ws');
const { checkToken } = require('./lib/token');
const { ensureDevCa, DEFAULT_STATE_DIR } = require('./lib/ca');

const RELAY_PATHS = new Set(['/quorvel-relay', '/quorvel-relay/']);
const ROLES = new Set(['agent', 'viewer']);
const FAULTS = new Set(['silent', 'no-pong', 'no-handshake', 'send-bytes', 'kill-mid-frame', 'burst', 'close',
  'silent-after', 'silent-on-demand', 'throttle']);

function parseFault(text) {
  if (text == null || text === '') return null;
  if (typeof text === 'object') return text;
  const [mode, ...rest] = String(text).split(':');
  if (!FAULTS.has(mode)) throw new Error(`unknown fault mode: ${mode}`);
  const fault = { mode };
  if (mode === 'send-bytes') fault.bytes = Number(rest[0]);
  if (mode === 'burst') fault.count = Number(rest[0]);
  if (mode === 'silent-after') fault.seconds = Number(rest[0]);
  if (mode === 'throttle') fault.bps = Number(rest[0]);
  if (mode === 'close') {
    fault.code = Number(rest[0] || 1000);
    fault.reason = rest.slice(1).join(':');
  }
  if ('seconds' in fault && !(fault.seconds >= 0)) throw new Error(`bad fault argument: ${text}`);
  if ('bps' in fault && !(fault.bps > 0)) throw new Error(`bad fault argument: ${text}`);
  for (const k of ['bytes', 'count', 'code']) {
    if (k in fault && !(Number.isInteger(fault[k]) && fault[k] >= 0)) throw new Error(`bad fault argument: ${text}`);
  }
  return fault;
}

// Hands the socket's bytes on to its readers (the WebSocket parser) at bps bit/s, in
// pieces of one Ethernet segment, each when its last bit would have crossed the link; the
// socket does not read while bytes are still on their way, so the sender's TCP stalls as
// it would behind a slow uplink. What the kernel has already taken (the receive window)
// plays the part of the line's buffer.
function throttle(sock, bps) {
  const readers = sock.listeners('data');
  sock.removeAllListeners('data');
  const SEGMENT = 1448;
  let freeAt = Date.now();
  let pending = 0;
  sock.on('data', (chunk) => {
    sock.pause();
    for (let off = 0; off < chunk.length; off += SEGMENT) {
      const piece = chunk.subarray(off, Math.min(off + SEGMENT, chunk.length));
      freeAt = Math.max(freeAt, Date.now()) + (piece.length * 8000) / bps;
      pending += 1;
      setTimeout(() => {
        pending -= 1;
        if (sock.destroyed) return;
        for (const r of readers) r.call(sock, piece);
        if (pending === 0) sock.resume();
      }, Math.max(0, freeAt - Date.now()));
    }
  });
}

class Relay extends EventEmitter {
  constructor(options = {}) {
    super();
    this.port = options.port ?? 8443;
    this.host = options.host ?? '127.0.0.1';
    this.tls = options.tls ?? true;
    this.stateDir = options.stateDir ?? DEFAULT_STATE_DIR;
    this.pingIntervalMs = options.pingIntervalMs ?? 20000;
    this.defaultFault = parseFault(options.fault);
    this.sessions = new Map();  // id -> { secret, fault, faultRole, pingIntervalMs, agent, viewers }
    this.held = new Set();      // sockets kept open without an answer (no-handshake)
    this.server = null;
    this.ownServer = false;
    // One server answers pings, the other (no-pong fault) leaves them unanswered.
    const common = { noServer: true, perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 };
    this.wss = new WebSocketServer({ ...common, autoPong: true });
    this.wssNoPong = new WebSocketServer({ ...common, autoPong: false });
    this._onUpgrade = (req, socket, head) => this.handleUpgrade(req, socket, head);
    for (const s of options.sessions ?? []) this.addSession(s.id, s.secret, s);
  }

  // Adding a session that exists updates its secret and options in place: connections
  // already open keep working against the same record.
  addSession(id, secret, opts = {}) {
    if (!id || typeof secret !== 'string') throw new Error('a session needs an id and a secret');
    const s = this.sessions.get(id) ?? { agent: null, viewers: new Set() };
    s.secret = secret;
    s.fault = opts.fault !== undefined ? parseFault(opts.fault) : this.defaultFault;
    s.faultRole = opts.faultRole ?? 'agent';
    s.pingIntervalMs = opts.pingIntervalMs ?? this.pingIntervalMs;
    this.sessions.set(id, s);
  }

  // Silences the agent of a session whose fault is silent-on-demand; false when there is none.
  silence(id) {
    const agent = this.sessions.get(id)?.agent;
    if (!agent || !agent.silenceNow) return false;
    agent.silenceNow();
    return true;
  }

  removeSession(id) {
    const s = this.sessions.get(id);
    if (!s) return;
    this.sessions.delete(id);
    s.agent?.close(1001, 'session removed');
    for (const v of s.viewers) v.close(1001, 'session removed');
  }

  // Serves the relay path on an HTTP(S) server someone else owns (the portal).
  attach(server) {
    this.server = server;
    server.on('upgrade', this._onUpgrade);
    return this;
  }

  async start() {
    let caFile = null;
    if (this.tls) {
      const ca = ensureDevCa(this.stateDir);
      caFile = ca.caCert;
      this.server = https.createServer({
        cert: fs.readFileSync(ca.serverCert),
        key: fs.readFileSync(ca.serverKey),
      });
    } else {
      this.server = http.createServer();
    }
    this.ownServer = true;
    this.server.on('request', (req, res) => {
      res.writeHead(426, { 'Content-Type': 'text/plain', Connection: 'close' });
      res.end('WebSocket only\n');
    });
    this.attach(this.server);
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, this.host, () => {
        this.server.off('error', reject);
        resolve();
      });
    });
    this.port = this.server.address().port;
    this.caFile = caFile;
    return { port: this.port, tls: this.tls, ca: caFile };
  }

  async stop() {
    for (const sock of this.held) sock.destroy();
    this.held.clear();
    for (const ws of [...this.wss.clients, ...this.wssNoPong.clients]) ws.terminate();
    if (this.server) {
      this.server.off('upgrade', this._onUpgrade);
      if (this.ownServer) {
        this.server.closeAllConnections?.();
        await new Promise((resolve) => this.server.close(() => resolve()));
      }
    }
  }

  _refuse(socket, status, text, info) {
    this.emit('refused', { ...info, status });
    const body = `${text}\n`;
    socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nConnection: close\r\n` +
      `Content-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  }

  handleUpgrade(req, socket, head) {
    socket.on('error', () => {});
    let url;
    try {
      url = new URL(req.url, 'http://relay');
    } catch {
      return this._refuse(socket, 400, 'bad request', {});
    }
    if (!RELAY_PATHS.has(url.pathname)) return this._refuse(socket, 404, 'not found', { path: url.pathname });
    const role = url.searchParams.get('role');
    const sessionId = url.searchParams.get('session');
    const token = url.searchParams.get('token');
    const info = { session: sessionId, role };
    if (!ROLES.has(role) || !sessionId) return this._refuse(socket, 400, 'role and session required', info);
    const s = this.sessions.get(sessionId);
    // Unknown session and wrong token look the same from outside.
    if (!s || !checkToken(sessionId, role, s.secret, token)) return this._refuse(socket, 401, 'invalid token', info);
    if (role === 'agent' && s.agent) return this._refuse(socket, 409, 'agent already connected', info);
    const fault = s.faultRole === role ? s.fault : null;
    if (fault?.mode === 'no-handshake') {
      this.held.add(socket);
      socket.on('close', () => this.held.delete(socket));
      this.emit('held', info);
      return undefined;
    }
    const wss = fault?.mode === 'no-pong' ? this.wssNoPong : this.wss;
    wss.handleUpgrade(req, socket, head, (ws) => this._onOpen(ws, sessionId, s, role, fault));
    return undefined;
  }

  _onOpen(ws, sessionId, s, role, fault) {
    const info = { session: sessionId, role };
    this.emit('open', info);
    ws.on('error', () => {});

    // Heartbeat with empty pings: a ping with a payload breaks some clients.
    let alive = true;
    ws.on('pong', () => { alive = true; });
    const heartbeat = setInterval(() => {
      if (!alive) {
        this.emit('lost', info);
        ws.terminate();
        return;
      }
      alive = false;
      ws.ping();
    }, s.pingIntervalMs);
    heartbeat.unref();

    if (role === 'agent') {
      s.agent = ws;
      if (s.viewers.size > 0) ws.send(JSON.stringify({ type: 'viewer_connected', relay_session_id: sessionId }));
    } else {
      s.viewers.add(ws);
      if (s.agent) s.agent.send(JSON.stringify({ type: 'viewer_connected', relay_session_id: sessionId }));
    }

    ws.on('message', (data, isBinary) => {
      if (role === 'agent') {
        for (const v of s.viewers) v.send(data, { binary: isBinary });
      } else if (s.agent) {
        s.agent.send(data, { binary: isBinary });
      }
    });

    ws.on('close', (code, reason) => {
      clearInterval(heartbeat);
      this.emit('close', { ...info, code, reason: reason.toString() });
      if (role === 'agent') {
        if (s.agent === ws) s.agent = null;
        for (const v of s.viewers) v.close(1001, 'agent left');
      } else {
        s.viewers.delete(ws);
        if (s.viewers.size === 0 && s.agent) s.agent.send(JSON.stringify({ type: 'viewer_disconnected' }));
      }
    });

    if (fault) this._applyFault(ws, fault, info, heartbeat);
  }

  _applyFault(ws, fault, info, heartbeat) {
    this.emit('fault', { ...info, mode: fault.mode });
    const sock = ws._socket;
    switch (fault.mode) {
      case 'silent':
        clearInterval(heartbeat);
        sock.pause();
        break;
      case 'send-bytes':
        ws.send(Buffer.alloc(fault.bytes, 0x5a), { binary: true });
        break;
      case 'burst':
        for (let i = 0; i < fault.count; i++) {
          ws.send(JSON.stringify(fault.message !== undefined ? fault.message : { type: 'burst', seq: i }));
        }
        break;
      case 'close':
        ws.close(fault.code, fault.reason);
        break;
      case 'silent-after': {
        const t = setTimeout(() => {
          clearInterval(heartbeat);
          sock.pause();
          this.emit('silenced', info);
        }, fault.seconds * 1000);
        t.unref();
        ws.on('close', () => clearTimeout(t));
        break;
      }
      case 'silent-on-demand':
        ws.silenceNow = () => {
          clearInterval(heartbeat);
          sock.pause();
          this.emit('silenced', info);
        };
        break;
      case 'throttle':
        throttle(sock, fault.bps);
        break;
      case 'kill-mid-frame': {
        // Binary frame announcing 65536 bytes, 1000 of them sent, then the socket dies.
        const header = Buffer.from([0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0]);
        sock.write(Buffer.concat([header, Buffer.alloc(1000, 0x41)]), () => sock.destroy());
        break;
      }
      default:
        break;
    }
  }
}

function parseArgs(argv) {
  const o = { sessions: [], tls: true };
  const need = (i) => {
    if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    switch (a) {
      case '--port': o.port = Number(need(i)); i++; break;
      case '--host': o.host = need(i); i++; break;
      case '--tls': o.tls = true; break;
      case '--no-tls': o.tls = false; break;
      case '--state': o.stateDir = need(i); i++; break;
      case '--ping-interval': o.pingIntervalMs = Math.round(Number(need(i)) * 1000); i++; break;
      case '--fault': o.fault = parseFault(need(i)); i++; break;
      case '--port-file': o.portFile = need(i); i++; break;
      case '--exit-after': o.exitAfterMs = Math.round(Number(need(i)) * 1000); i++; break;
      case '--quiet': o.quiet = true; break;
      case '--session': {
        const v = need(i); i++;
        const at = v.indexOf(':');
        if (at <= 0) throw new Error('--session takes ID:SECRET');
        o.sessions.push({ id: v.slice(0, at), secret: v.slice(at + 1) });
        break;
      }
      case '--config': {
        const cfg = JSON.parse(fs.readFileSync(need(i), 'utf8')); i++;
        for (const s of cfg.sessions ?? []) o.sessions.push(s);
        if (cfg.pingIntervalMs && o.pingIntervalMs === undefined) o.pingIntervalMs = cfg.pingIntervalMs;
        break;
      }
      default: throw new Error(`unknown option: ${a}`);
    }
  }
  if (o.port !== undefined && !(Number.isInteger(o.port) && o.port >= 0 && o.port < 65536)) throw new Error('bad --port');
  if (o.pingIntervalMs !== undefined && !(o.pingIntervalMs > 0)) throw new Error('bad --ping-interval');
  return o;
}

async function main() {
  let o;
  try {
    o = parseArgs(process.argv.slice(2));
  } catch (err) {
    process.stderr.write(`relay: ${err.message}\n`);
    process.exit(2);
  }
  const relay = new Relay(o);
  const say = (event, fields) => process.stdout.write(`${JSON.stringify({ event, ...fields })}\n`);
  if (!o.quiet) {
    for (const ev of ['open', 'close', 'refused', 'lost', 'held', 'fault']) relay.on(ev, (f) => say(ev, f));
  }
  const where = await relay.start();
  if (o.portFile) {
    // Written whole, then renamed: a reader never sees a partial number.
    const tmp = `${o.portFile}.${process.pid}`;
    fs.writeFileSync(tmp, `${where.port}\n`);
    fs.renameSync(tmp, o.portFile);
  }
  say('listening', { port: where.port, tls: where.tls, ca: where.ca, pid: process.pid });
  const shutdown = () => relay.stop().finally(() => process.exit(0));
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);
  if (o.exitAfterMs) setTimeout(shutdown, o.exitAfterMs).unref();
}

if (require.main === module) {
  main().catch((err) => {
    process.stderr.write(`relay: ${err.message}\n`);
    process.exit(1);
  });
}

module.exports = { Relay, parseFault, parseArgs, RELAY_PATHS, throttle };
