'use strict';
// Local stand-in for the support portal's ad-hoc endpoint. Every request is recorded so
// tests and the demo can assert on what the client sent.
//
// PIN behaviours (config.pins[pin]):
//   { accept: true, remote_code, session_id, relay_secret, relay_url?, expire_after_polls?, poll_status? }
//   { refuse: "message" }            -> 200 {"success": false, "error": message}
//   { refuse_without_error: true }   -> 200 {"success": false}
//   { status: 500 }                  -> that HTTP status, plain body
//   { delay_ms: N, ... }             -> answer after N ms (combine with the others)
//   { end_delay_ms: N, ... }         -> that session's adhoc_end is recorded on arrival and
//                                       answered after N ms (a slow portal at the end)
//   { hang: true }                   -> never answer
//   { raw: "text" }                  -> 200 with that body (not JSON)

const crypto = require('crypto');

function createPortal(options = {}) {
  const state = {
    pins: Object.assign({}, options.pins || {}),
    sessions: new Map(),  // session_token -> { pin, session_id, relay_secret, status, polls, expire_after_polls }
    requests: [],
    relayUrl: options.relayUrl || null,
    onSession: options.onSession || (() => {}),  // called with (session_id, secret) when a PIN is accepted
  };

  function record(req, url, bodyText) {
    let json = null;
    try { json = JSON.parse(bodyText); } catch (_) { /* recorded as text */ }
    const entry = {
      op: url.searchParams.get('endpoint') || '',
      method: req.method,
      path: url.pathname,
      query: url.search,
      headers: req.headers,
      body: bodyText,
      json,
      time: Date.now(),
    };
    state.requests.push(entry);
    return entry;
  }

  function send(res, status, body, type = 'application/json') {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  }

  function connect(entry, res) {
    const pin = entry.json && typeof entry.json.ticket_pin === 'string' ? entry.json.ticket_pin : '';
    const cfg = state.pins[pin];
    const answer = () => {
      if (!cfg) return send(res, 200, { success: false, error: 'Invalid or expired PIN.' });
      if (cfg.hang) return;  // never answers
      if (cfg.status) return send(res, cfg.status, 'portal failure', 'text/plain');
      if (cfg.raw !== undefined) return send(res, 200, cfg.raw, 'text/html');
      if (cfg.refuse_without_error) return send(res, 200, { success: false });
      if (cfg.refuse) return send(res, 200, { success: false, error: cfg.refuse });
      if (cfg.reply) return send(res, 200, cfg.reply);
      const token = crypto.randomBytes(16).toString('hex');
      const sessionId = cfg.session_id || `sess-${crypto.randomBytes(4).toString('hex')}`;
      const secret = cfg.relay_secret || crypto.randomBytes(16).toString('hex');
      state.sessions.set(token, {
        pin, session_id: sessionId, relay_secret: secret, status: cfg.poll_status || 'active',
        polls: 0, expire_after_polls: cfg.expire_after_polls || 0, end_delay_ms: cfg.end_delay_ms || 0,
      });
      state.onSession(sessionId, secret);
      const reply = {
        success: true,
        remote_code: cfg.remote_code || '482-913',
        session_token: token,
        session_id: sessionId,
        relay_secret: secret,
      };
      const relay = cfg.relay_url || state.relayUrl;
      if (relay) reply.relay_url = relay;
      send(res, 200, reply);
    };
    if (cfg && cfg.delay_ms) setTimeout(answer, cfg.delay_ms); else answer();
  }

  function poll(entry, res) {
    const token = entry.json && entry.json.session_token;
    const s = state.sessions.get(token);
    if (!s) return send(res, 200, { status: 'unknown' });
    s.polls += 1;
    if (s.expire_after_polls && s.polls >= s.expire_after_polls) s.status = 'expired';
    send(res, 200, { status: s.status });
  }

  // Handles the portal's paths; returns false for anything else.
  function handle(req, res, url) {
    if (url.pathname !== '/api/quorvel/adhoc.php') return false;
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const entry = record(req, url, Buffer.concat(chunks).toString('utf8'));
      if (req.method !== 'POST') return send(res, 405, { success: false, error: 'POST only' });
      switch (entry.op) {
        case 'adhoc_connect': return connect(entry, res);
        case 'adhoc_poll': return poll(entry, res);
        case 'adhoc_ready':
        case 'adhoc_end':
        case 'adhoc_diagnostics': {
          const token = entry.json && entry.json.session_token;
          const s = state.sessions.get(token);
          if (entry.op === 'adhoc_end' && s) {
            s.status = 'ended';
            if (s.end_delay_ms) {
              setTimeout(() => { entry.answeredAt = Date.now(); send(res, 200, { success: true }); }, s.end_delay_ms);
              return undefined;
            }
          }
          entry.answeredAt = Date.now();
          return send(res, 200, { success: true });
        }
        default: return send(res, 400, { success: false, error: 'unknown endpoint' });
      }
    });
    return true;
  }

  function setStatus(token, status) {
    const s = state.sessions.get(token);
    if (s) s.status = status;
    return !!s;
  }

  return { handle, state, setStatus };
}

module.exports = { createPortal };
