'use strict';
// Relay token: HMAC-SHA256 of "{session}:{role}" keyed with the session's secret, as
// 64 lower-case hex digits.
const crypto = require('node:crypto');

function makeToken(session, role, secret) {
  return crypto.createHmac('sha256', Buffer.from(secret, 'utf8'))
    .update(`${session}:${role}`, 'utf8')
    .digest('hex');
}

// Constant-time comparison; anything that is not 64 hex digits fails.
function checkToken(session, role, secret, token) {
  if (typeof token !== 'string' || !/^[0-9a-f]{64}$/.test(token)) return false;
  const want = Buffer.from(makeToken(session, role, secret), 'hex');
  return crypto.timingSafeEqual(want, Buffer.from(token, 'hex'));
}

module.exports = { makeToken, checkToken };
