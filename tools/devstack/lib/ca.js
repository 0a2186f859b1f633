'use strict';
// Development certificate authority: created once under the state folder with the openssl
// CLI, then reused. The server certificate names DNS:localhost only, because Wine's TLS
// checks DNS names and ignores IP-address names.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const DEFAULT_STATE_DIR = path.join(__dirname, '..', 'state');

function sleepMs(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function paths(stateDir) {
  return {
    stateDir,
    caCert: path.join(stateDir, 'ca.crt'),
    caKey: path.join(stateDir, 'ca.key'),
    serverCert: path.join(stateDir, 'server.crt'),
    serverKey: path.join(stateDir, 'server.key'),
  };
}

function complete(p) {
  return [p.caCert, p.caKey, p.serverCert, p.serverKey].every((f) => fs.existsSync(f));
}

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function generate(dir) {
  openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '3650', '-sha256',
    '-keyout', 'ca.key', '-out', 'ca.crt', '-subj', '/CN=quorvel devstack CA',
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-sha256',
    '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost'], dir);
  fs.writeFileSync(path.join(dir, 'server.ext'), [
    'basicConstraints=critical,CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=DNS:localhost',
    '',
  ].join('\n'));
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key',
    '-CAcreateserial', '-days', '825', '-sha256', '-extfile', 'server.ext',
    '-out', 'server.crt'], dir);
}

// Returns the file paths, creating the CA and server certificate when absent. Several
// processes may start at once (parallel tests): one creates, the others wait for it.
function ensureDevCa(stateDir = DEFAULT_STATE_DIR) {
  const p = paths(path.resolve(stateDir));
  if (complete(p)) return p;
  fs.mkdirSync(p.stateDir, { recursive: true });
  const lock = path.join(p.stateDir, '.ca-lock');
  const deadline = Date.now() + 60000;
  for (;;) {
    try {
      fs.mkdirSync(lock);
      break;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      if (complete(p)) return p;
      // A creator that died leaves its lock behind.
      try {
        if (Date.now() - fs.statSync(lock).mtimeMs > 30000) fs.rmSync(lock, { recursive: true, force: true });
      } catch { /* gone meanwhile */ }
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${lock}`);
      sleepMs(50);
    }
  }
  try {
    if (!complete(p)) {
      const work = fs.mkdtempSync(path.join(p.stateDir, '.ca-'));
      try {
        generate(work);
        // The CA certificate last: its presence means the set is complete.
        for (const f of ['server.key', 'server.crt', 'ca.key', 'ca.crt']) {
          fs.renameSync(path.join(work, f), path.join(p.stateDir, f));
        }
        fs.chmodSync(p.caKey, 0o600);
        fs.chmodSync(p.serverKey, 0o600);
      } finally {
        fs.rmSync(work, { recursive: true, force: true });
      }
    }
  } finally {
    fs.rmSync(lock, { recursive: true, force: true });
  }
  return p;
}

module.exports = { ensureDevCa, DEFAULT_STATE_DIR };
