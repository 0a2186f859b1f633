'use strict';
// Change-to-viewer latency of the real client over a throttled relay, with figures printed.
// Not a test: nothing here fails on a number.
//
// A probe window on the customer's (X) screen changes colour; a viewer joined through the
// devstack relay records every frame with its arrival time; afterwards each frame's pixel
// under the probe is read back (ImageMagick) and each change is timed to the first frame
// that shows it. The relay reads the agent's bytes at the given rate (fault "throttle").
//
// node latency.js --client PATH [--windows] [--wineprefix DIR] [--rates 0,2000000,1000000]
//                 [--changes 15] [--idle 10] [--busy 8] [--probe PATH] [--label NAME] [--json FILE] [--keep]
//                 [--cover-panel]   (a still window over the client's panel: an unchanged screen)
//                 [--root-redraw --root-probe PATH]   (each change is the whole root window
//                 redrawn with only a 240x240 square in the middle different, 0.8 s after the
//                 last change's frame came: a change just after a quiet spell)
//                 [--root-background]   (the same, the picture set as the root's background)
//                 [--root-strips]   (the same, drawn in bands of 16 rows top to bottom)
//                 [--root-every MS]   (those changes MS apart instead)
//                 [--root-display]   (the same, each picture handed to ImageMagick's display
//                 for the root, as a wallpaper program sets it; the change is timed when
//                 display has exited, as an outside observer knows it: the client's frame
//                 can be there first, and then only a later frame counts)
// LATENCY_CLIENT_LOG=FILE keeps the client's log lines of the (last) run there.
// LATENCY_DUMP=FILE writes each change and each frame (time in ms, bytes, the pixel read).
// Needs DISPLAY with a busy background already on the root window (latency.sh does that),
// the devstack port 8443 free (latency.sh takes its lock).
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('../../tools/devstack/node_modules/ws');
const { startDevstack } = require('../../tools/devstack/devstack');
const { parseFault } = require('../../tools/devstack/relay');
const { makeToken } = require('../../tools/devstack/lib/token');
const { startProcess, waitFor } = require('../../tools/devstack/demo');

const PROBE = { x: 100, y: 100, width: 200, height: 200 };
// Read a quarter in, not at the middle: the pointer rests at the screen's centre.
const ROOT_SQUARE = { x: 840, y: 420, width: 240, height: 240, sampleX: 60, sampleY: 60 };
const SCALE = 0.75;

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

function args(argv) {
  const o = { rates: [0, 2000000, 1000000], changes: 15, idle: 10, busy: 8, label: '', windows: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const v = () => argv[++i];
    if (a === '--client') o.client = v();
    else if (a === '--windows') o.windows = true;
    else if (a === '--wineprefix') o.wineprefix = v();
    else if (a === '--rates') o.rates = v().split(',').map(Number);
    else if (a === '--changes') o.changes = Number(v());
    else if (a === '--idle') o.idle = Number(v());
    else if (a === '--busy') o.busy = Number(v());
    else if (a === '--probe') o.probe = v();
    else if (a === '--label') o.label = v();
    else if (a === '--json') o.json = v();
    else if (a === '--keep') o.keep = true;
    else if (a === '--cover-panel') o.coverPanel = true;
    else if (a === '--root-redraw') o.rootRedraw = true;
    else if (a === '--root-background') { o.rootRedraw = true; o.rootMode = 'background'; }
    else if (a === '--root-strips') { o.rootRedraw = true; o.rootMode = 'strips'; }
    else if (a === '--root-display') { o.rootRedraw = true; o.rootMode = 'display'; }
    else if (a === '--root-probe') o.rootProbe = v();
    else if (a === '--root-every') o.rootEvery = Number(v());
    else throw new Error(`unknown option ${a}`);
  }
  if (!o.client || !o.probe) throw new Error('--client and --probe are required');
  if (o.rootRedraw && !o.rootProbe) throw new Error('--root-redraw needs --root-probe');
  return o;
}

// Distinct colours far apart, so a late frame of an earlier change is never taken for this one.
function palette() {
  const levels = [0, 128, 255];
  const out = [];
  for (const r of levels) for (const g of levels) for (const b of levels) out.push([r, g, b]);
  // A fixed shuffle: neighbours differ in more than one channel.
  return out.map((c, i) => ({ c, k: (i * 11) % 27 })).sort((a, b) => a.k - b.k).map((e) => e.c);
}

const hex = (c) => c.map((v) => v.toString(16).padStart(2, '0')).join('');
const near = (a, b, tol = 48) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

function quantile(sorted, q) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

// The probe's centre pixel in each frame, read by one ImageMagick run.
function probePixels(frames, dir, rect = PROBE) {
  if (!frames.length) return [];
  const files = frames.map((f, i) => {
    const p = path.join(dir, `f${String(i).padStart(5, '0')}.jpg`);
    fs.writeFileSync(p, f.data);
    return p;
  });
  const px = Math.floor((rect.x + (rect.sampleX ?? rect.width / 2)) * SCALE);
  const py = Math.floor((rect.y + (rect.sampleY ?? rect.height / 2)) * SCALE);
  const out = [];
  for (let i = 0; i < files.length; i += 200) {
    const text = execFileSync('identify', ['-format', `%[fx:int(255*p{${px},${py}}.r)],%[fx:int(255*p{${px},${py}}.g)],%[fx:int(255*p{${px},${py}}.b)]\n`, ...files.slice(i, i + 200)],
      { maxBuffer: 64 * 1024 * 1024 }).toString();
    for (const line of text.trim().split('\n')) out.push(line.split(',').map(Number));
  }
  return out;
}

// The corner where the client's own panel sits (its pulse label changes every second).
const PANEL_COVER = { x: 1560, y: 820, width: 360, height: 260 };

class Probe {
  constructor(exe, rect = PROBE, extra = []) {
    this.child = spawn(exe, [rect.x, rect.y, rect.width, rect.height].map(String).concat(extra), { stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiters = [];
    let buf = '';
    this.child.stdout.on('data', (d) => {
      buf += d.toString();
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        buf = buf.slice(i + 1);
        const w = this.waiters.shift();
        if (w) w(performance.now());
      }
    });
    this.ready = new Promise((r) => this.waiters.push(r));
  }
  set(color) {
    return new Promise((r) => { this.waiters.push(r); this.child.stdin.write(`${hex(color)}\n`); });
  }
  stop() { this.child.kill('SIGKILL'); }
}

// The same change made as a desktop program sets a wallpaper: each picture (the busy
// desktop with the square in the colour) handed to ImageMagick's display for the root.
class DisplayProbe {
  constructor(fixture, rect, dir) {
    this.fixture = fixture;
    this.rect = rect;
    this.dir = dir;
    this.made = new Map();
    this.ready = Promise.resolve(performance.now());
  }
  picture(color) {
    const file = path.join(this.dir, `root-${hex(color)}.png`);
    if (!this.made.has(file)) {
      const r = this.rect;
      execFileSync('convert', [this.fixture, '-fill', `#${hex(color)}`, '-draw',
        `rectangle ${r.x},${r.y} ${r.x + r.width - 1},${r.y + r.height - 1}`, file]);
      this.made.set(file, true);
    }
    return file;
  }
  prepare(colours) { for (const c of colours) this.picture(c); }
  set(color) {
    const file = this.picture(color);
    return new Promise((resolve) => {
      const child = spawn('display', ['-window', 'root', file], { stdio: 'ignore' });
      child.on('exit', () => resolve(performance.now()));
    });
  }
  stop() {}
}

async function runOne(o, rate, colours) {
  const ds = await startDevstack({ port: 8443 });
  const wineEnv = o.windows ? { WINEDEBUG: '-all', WINEPREFIX: o.wineprefix || process.env.WINEPREFIX } : {};
  let client = null;
  let viewer = null;
  const probe = new Probe(o.probe);
  const cover = o.coverPanel ? new Probe(o.probe, PANEL_COVER) : null;
  // Started before the client: it keeps the desktop as it is without any window.
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-latency-'));
  let rootProbe = null;
  if (o.rootMode === 'display') {
    rootProbe = new DisplayProbe(process.env.QUORVEL_LATENCY_FIXTURE, ROOT_SQUARE, tmp);
    rootProbe.prepare(colours.slice(0, o.changes));
  } else if (o.rootRedraw) {
    rootProbe = new Probe(o.rootProbe, ROOT_SQUARE, o.rootMode ? [o.rootMode] : []);
  }
  try {
    ds.relay.defaultFault = rate > 0 ? parseFault(`throttle:${rate}`) : null;
    await probe.ready;
    if (rootProbe) await rootProbe.ready;
    await probe.set([40, 40, 40]);
    if (cover) {
      await cover.ready;
      await cover.set([90, 90, 90]);
    }
    const programData = path.join(tmp, 'programdata');
    fs.mkdirSync(programData);
    const env = Object.assign({ PROGRAMDATA: programData }, wineEnv);
    client = o.windows ? startProcess('/usr/lib/wine/wine64', [o.client, '--pin', '123456'], env)
      : startProcess(o.client, ['--pin', '123456'], env);
    const reqs = () => ds.portal.state.requests;
    const ready = await waitFor('adhoc_ready', () => reqs().find((r) => r.op === 'adhoc_ready'), 90000);
    const s = ds.portal.state.sessions.get(ready.json.session_token);
    const url = `wss://localhost:${ds.port}/quorvel-relay?role=viewer&session=${encodeURIComponent(s.session_id)}` +
      `&token=${makeToken(s.session_id, 'viewer', s.relay_secret)}`;
    const frames = [];
    viewer = new WebSocket(url, { ca: fs.readFileSync(ds.ca), perMessageDeflate: false });
    viewer.on('message', (data, isBinary) => { if (isBinary) frames.push({ t: performance.now(), data }); });
    viewer.on('error', () => {});
    await new Promise((resolve, reject) => { viewer.once('open', resolve); viewer.once('error', reject); });
    await waitFor('the first frames', () => frames.length >= 3, 60000, 50);
    await sleep(3000);  // the client's window has shrunk to its panel; the stream settled
    if (cover) {
      await cover.set([90, 90, 90]);  // raised over the panel that now exists
      await sleep(rate > 0 ? 2000 : 500);  // that change's frame is not the idle phase's
    }

    // An unchanged screen.
    const idleFrom = performance.now();
    const idleFirst = frames.length;
    await sleep(o.idle * 1000);
    const idleFrames = frames.slice(idleFirst);
    const idleSecs = (performance.now() - idleFrom) / 1000;
    const idleBytes = idleFrames.reduce((n, f) => n + f.data.length, 0);

    // Changes of the probe at irregular intervals (1.2 to 2.0 s), or of the whole desktop
    // 0.8 s after the last one's frame came; then time for late frames.
    const changes = [];
    const from = performance.now();
    const first = frames.length;
    for (let k = 0; k < o.changes; k++) {
      const changer = rootProbe || probe;
      const at = await changer.set(colours[k % colours.length]);
      changes.push({ at, color: colours[k % colours.length] });
      if (rootProbe && o.rootEvery) {
        await sleep(o.rootEvery);
      } else if (rootProbe) {
        const n = frames.length;
        const until = performance.now() + (rate > 0 ? 15000 : 3000);
        while (frames.length === n && performance.now() < until) await sleep(5);
        await sleep(800);
      } else {
        await sleep(1200 + Math.floor(Math.random() * 800));
      }
    }
    const activeSecs = (performance.now() - from) / 1000;
    const active = frames.slice(first);
    const activeBytes = active.reduce((n, f) => n + f.data.length, 0);
    await sleep(rate > 0 ? 15000 : 2000);  // frames still on their way
    const seenAll = frames.slice(first);

    // A screen that never rests: the frame rate and bandwidth the link allows.
    const busyFrom = performance.now();
    const busyFirst = frames.length;
    for (let k = 0; performance.now() - busyFrom < o.busy * 1000; k++) {
      // A new colour each time: captures 100 ms apart never see the same one twice running.
      await probe.set(colours[k % colours.length]);
      await sleep(50);
    }
    const busySecs = (performance.now() - busyFrom) / 1000;
    const busy = frames.slice(busyFirst);
    const busyBytes = busy.reduce((n, f) => n + f.data.length, 0);
    const seen = seenAll;
    const pixels = probePixels(seen, tmp, rootProbe ? ROOT_SQUARE : PROBE);
    const lat = [];
    let missed = 0;
    for (const c of changes) {
      const i = seen.findIndex((f, j) => f.t >= c.at && near(pixels[j], c.color));
      if (i < 0) missed++;
      else lat.push(seen[i].t - c.at);
    }
    if (process.env.LATENCY_DUMP) {
      const t0 = seen.length ? Math.min(seen[0].t, changes[0]?.at ?? seen[0].t) : 0;
      const lines = [];
      for (const c of changes) lines.push(`change ${(c.at - t0).toFixed(0)} ${hex(c.color)}`);
      seen.forEach((f, j) => lines.push(`frame ${(f.t - t0).toFixed(0)} ${f.data.length} ${hex(pixels[j])}`));
      lines.sort((a, b) => Number(a.split(' ')[1]) - Number(b.split(' ')[1]));
      fs.writeFileSync(process.env.LATENCY_DUMP, lines.join('\n') + '\n');
    }
    lat.sort((a, b) => a - b);
    return {
      rate,
      changes: changes.length,
      seen: lat.length,
      missed,
      median_ms: Math.round(quantile(lat, 0.5)),
      p90_ms: Math.round(quantile(lat, 0.9)),
      max_ms: Math.round(lat[lat.length - 1] ?? NaN),
      fps: +(active.length / activeSecs).toFixed(1),
      kib_per_s: +(activeBytes / 1024 / activeSecs).toFixed(1),
      frame_kib: +(activeBytes / 1024 / Math.max(1, active.length)).toFixed(1),
      busy_fps: +(busy.length / busySecs).toFixed(1),
      busy_kib_per_s: +(busyBytes / 1024 / busySecs).toFixed(1),
      idle_fps: +(idleFrames.length / idleSecs).toFixed(1),
      idle_kib_per_s: +(idleBytes / 1024 / idleSecs).toFixed(1),
      latencies_ms: lat.map(Math.round),
    };
  } catch (e) {
    // What the client printed says why a run went wrong.
    if (client) {
      console.error(`client's last lines:\n${client.lines.slice(-30).join('\n')}`);
      const lost = client.lines.find((l) => l.includes('Relay closed'));
      // Under Wine a send that meets a full socket buffer breaks the TLS stream (docs/wine-findings.md).
      if (lost) console.error(`${o.label || 'client'} ${rate > 0 ? `${rate / 1e6} Mbit/s` : 'unthrottled'}: the client lost the relay: ${lost}`);
    }
    throw e;
  } finally {
    if (viewer) viewer.terminate();
    if (client && process.env.LATENCY_CLIENT_LOG) fs.writeFileSync(process.env.LATENCY_CLIENT_LOG, client.lines.join('\n'));
    if (client && client.exitCode === null) {
      await Promise.race([client.exited, sleep(5000)]);
      if (client.exitCode === null) client.kill('SIGKILL');
    }
    probe.stop();
    if (cover) cover.stop();
    if (rootProbe) rootProbe.stop();
    await Promise.race([ds.stop(), sleep(5000)]);
    if (o.keep) console.log(`kept ${tmp}`);
    else fs.rmSync(tmp, { recursive: true, force: true });
  }
}

async function main() {
  const o = args(process.argv.slice(2));
  const colours = palette().filter((c) => !near(c, [40, 40, 40], 60));
  const results = [];
  for (const rate of o.rates) {
    const r = await runOne(o, rate, colours);
    results.push(r);
    const link = rate > 0 ? `${rate / 1e6} Mbit/s` : 'unthrottled';
    console.log(`${o.label || (o.windows ? 'windows' : 'linux')}${o.coverPanel ? ' (panel covered)' : ''}${o.rootRedraw ? ' (whole-desktop redraws)' : ''} ${link}: change-to-viewer median ${r.median_ms} ms, ` +
      `p90 ${r.p90_ms} ms, max ${r.max_ms} ms (${r.seen}/${r.changes} seen); ${r.fps} fps, ${r.kib_per_s} KiB/s ` +
      `(${r.frame_kib} KiB/frame); changing all the time ${r.busy_fps} fps, ${r.busy_kib_per_s} KiB/s; ` +
      `idle ${r.idle_fps} fps, ${r.idle_kib_per_s} KiB/s`);
  }
  if (o.json) fs.writeFileSync(o.json, JSON.stringify({ label: o.label, windows: o.windows, results }, null, 2));
}

main().catch((e) => { console.error(`latency: ${e.stack || e.message}`); process.exit(1); });
