'use strict';
// How long the real client takes to notice a dead relay, printed per case. Not a test.
//   stops reading: the relay's fault "silent" (while waiting) or "silent-on-demand", set off
//     once the viewer has frames (while streaming): TCP stays up, nothing is read, no pings
//     come;
//   host vanishes: the loopback interface goes down (needs a network namespace of its own,
//     latency.sh --dead-relay gives one): no answer of any kind, not even a reset.
// Noticed = the client's log says "Relay closed" or "Session error".
//
// node deadrelay.js --client PATH [--windows] [--wineprefix DIR] [--limit 240] [--cases a,b]
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('../../tools/devstack/node_modules/ws');
const { startDevstack } = require('../../tools/devstack/devstack');
const { parseFault } = require('../../tools/devstack/relay');
const { makeToken } = require('../../tools/devstack/lib/token');
const { startProcess, waitFor } = require('../../tools/devstack/demo');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const CASES = {
  'stops-reading-waiting': { fault: 'silent', viewer: false },
  'stops-reading-streaming': { fault: 'silent-on-demand', viewer: true, silence: true },
  'vanishes-waiting': { vanish: true, viewer: false },
  'vanishes-streaming': { vanish: true, viewer: true },
};

function args(argv) {
  const o = { limit: 240, cases: Object.keys(CASES) };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = () => argv[++i];
    if (a === '--client') o.client = v();
    else if (a === '--windows') o.windows = true;
    else if (a === '--wineprefix') o.wineprefix = v();
    else if (a === '--limit') o.limit = Number(v());
    else if (a === '--cases') o.cases = v().split(',');
    else throw new Error(`unknown option ${a}`);
  }
  return o;
}

function logText(programData, o) {
  const files = [path.join(programData, 'QUORVEL', 'logs', 'quorvel.log')];
  if (o.windows) files.push(path.join(o.wineprefix, 'drive_c', 'ProgramData', 'QUORVEL', 'logs', 'quorvel.log'));
  return files.filter((f) => fs.existsSync(f)).map((f) => fs.readFileSync(f, 'utf8')).join('\n');
}

async function runCase(o, name) {
  const c = CASES[name];
  const ds = await startDevstack({ port: 8443 });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-dead-'));
  let client = null;
  let viewer = null;
  try {
    ds.relay.defaultFault = c.fault ? parseFault(c.fault) : null;
    const env = { PROGRAMDATA: tmp };
    if (o.windows) Object.assign(env, { WINEDEBUG: '-all', WINEPREFIX: o.wineprefix });
    client = o.windows ? startProcess('/usr/lib/wine/wine64', [o.client, '--pin', '123456'], env)
      : startProcess(o.client, ['--pin', '123456'], env);
    const before = logText(tmp, o).length;  // Wine's log file is shared between runs
    const ready = await waitFor('adhoc_ready', () => ds.portal.state.requests.find((r) => r.op === 'adhoc_ready'), 90000);
    if (c.viewer) {
      const s = ds.portal.state.sessions.get(ready.json.session_token);
      const url = `wss://localhost:${ds.port}/quorvel-relay?role=viewer&session=${encodeURIComponent(s.session_id)}` +
        `&token=${makeToken(s.session_id, 'viewer', s.relay_secret)}`;
      let frames = 0;
      viewer = new WebSocket(url, { ca: fs.readFileSync(ds.ca), perMessageDeflate: false });
      viewer.on('message', (d, bin) => { if (bin) frames++; });
      viewer.on('error', () => {});
      await waitFor('frames', () => frames >= 3, 60000, 50);
    } else {
      await sleep(2000);
    }
    let t0;
    if (c.vanish) {
      t0 = Date.now();
      execFileSync('ip', ['link', 'set', 'lo', 'down']);
    } else if (c.silence) {
      // Silent from the moment frames are known to flow (a slow start is not counted).
      t0 = Date.now();
      const s = ds.portal.state.sessions.get(ready.json.session_token);
      if (!ds.relay.silence(s.session_id)) throw new Error('the relay has no agent to silence');
    } else {
      t0 = Date.now();  // silent from the start: counted from now, the client waiting
    }
    let noticed = null;
    const end = t0 + o.limit * 1000;
    while (Date.now() < end) {
      const text = logText(tmp, o).slice(before);
      const m = /\[(WARNING|ERROR)\] adhoc_session: (Relay closed: .*|Session error: .*)/.exec(text);
      if (m) { noticed = { after_s: +((Date.now() - t0) / 1000).toFixed(1), line: m[2] }; break; }
      await sleep(250);
    }
    return { case: name, ...(noticed || { after_s: null, line: `not noticed within ${o.limit} s` }) };
  } finally {
    if (c.vanish) execFileSync('ip', ['link', 'set', 'lo', 'up']);
    if (viewer) viewer.terminate();
    if (client && client.exitCode === null) client.kill('SIGKILL');
    await Promise.race([ds.stop(), sleep(5000)]);
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function main() {
  const o = args(process.argv.slice(2));
  for (const name of o.cases) {
    const r = await runCase(o, name);
    console.log(`${o.windows ? 'windows' : 'linux'} ${r.case}: ${r.after_s === null ? 'NOT noticed' : `noticed after ${r.after_s} s`} — ${r.line}`);
  }
}

main().catch((e) => { console.error(`deadrelay: ${e.stack || e.message}`); process.exit(1); });
