'use strict';
// The scripted technician: starts the devstack, a known target window and the client with
// an accepted PIN, joins from the browser viewer (headless Chromium through playwright-core),
// clicks and types into the target, round-trips the clipboard, changes the quality, waits
// for the diagnostic snapshot, ends the session from the viewer and reports what happened.
//
// node demo.js --client PATH --target PATH [--windows] [--out DIR] [--pin 123456] [--port 8443]
//              [--interactive]
// Needs DISPLAY (scripts/demo starts Xvfb when there is none).
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startDevstack } = require('./devstack');

const TARGET = { x: 200, y: 200, width: 400, height: 200 };

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function waitFor(what, fn, timeoutMs = 30000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(stepMs);
  }
}

function findChromium() {
  for (const c of [process.env.CHROMIUM, '/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    if (c && fs.existsSync(c)) return c;
  }
  try { return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser']).toString().trim(); } catch (_) {
    throw new Error('chromium not found (install Debian package chromium)');
  }
}

// Spawns a child whose stdout lines are JSON events (the target) or log lines (the client).
function startProcess(cmd, args, env) {
  const child = spawn(cmd, args, { env: Object.assign({}, process.env, env), stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d.toString('utf8');
    let i;
    while ((i = buf.indexOf('\n')) >= 0) { lines.push(buf.slice(0, i).replace(/\r$/, '')); buf = buf.slice(i + 1); }
  });
  child.stderr.on('data', () => {});
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.lines = lines;
  return child;
}

function events(child) {
  return child.lines.map((l) => { try { return JSON.parse(l); } catch (_) { return null; } }).filter(Boolean);
}

function pointerOnScreen() {
  try {
    const out = execFileSync('xdotool', ['getmouselocation', '--shell']).toString();
    const m = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
    return { x: Number(m.X), y: Number(m.Y) };
  } catch (_) { return null; }
}

function xclipGet() {
  try { return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { timeout: 3000 }).toString('utf8'); } catch (_) { return null; }
}

function xclipSet(text) {
  const p = spawn('xclip', ['-i', '-selection', 'clipboard'], { stdio: ['pipe', 'ignore', 'ignore'], detached: true });
  p.stdin.end(text);
  p.unref();
}

async function runDemo(opts) {
  const out = path.resolve(opts.out || 'build/demo');
  fs.mkdirSync(out, { recursive: true });
  const log = [];
  const step = (name, observed) => { log.push({ step: name, observed }); if (!opts.quiet) console.log(`- ${name}: ${observed}`); };
  const result = { steps: log, out };
  const wine = opts.wine || '/usr/lib/wine/wine64';
  const ds = await startDevstack({ port: opts.port ?? 8443, pins: opts.pins });
  let target = null;
  let client = null;
  let browser = null;
  try {
    step('devstack', `portal, relay and viewer on ${ds.base}`);
    const run = (exe, args, env) => (opts.windows ? startProcess(wine, [exe, ...args], env) : startProcess(exe, args, env));
    const wineEnv = opts.windows ? { WINEDEBUG: '-all', WINEPREFIX: opts.wineprefix || process.env.WINEPREFIX } : {};

    target = run(opts.target, [TARGET.x, TARGET.y, TARGET.width, TARGET.height].map(String), wineEnv);
    await waitFor('the target window', () => events(target).find((e) => e.event === 'ready'), 30000);
    step('target', `window at (${TARGET.x}, ${TARGET.y}) ${TARGET.width}x${TARGET.height}`);

    const programData = path.join(out, 'programdata');
    fs.mkdirSync(programData, { recursive: true });
    const pin = opts.pin || '123456';
    client = run(opts.client, ['--pin', pin], Object.assign({ PROGRAMDATA: programData }, wineEnv));
    const reqs = () => ds.portal.state.requests;
    const connect = await waitFor('adhoc_connect', () => reqs().find((r) => r.op === 'adhoc_connect'), 60000);
    step('PIN check', `adhoc_connect with ticket_pin ${connect.json && connect.json.ticket_pin}, hostname ${connect.json && connect.json.hostname}, os ${connect.json && connect.json.os_type}`);
    const ready = await waitFor('adhoc_ready', () => reqs().find((r) => r.op === 'adhoc_ready'), 60000);
    const token = ready.json.session_token;
    step('relay live', `adhoc_ready for relay session ${ready.json.relay_session_id} before any viewer joined`);
    result.readyBeforeJoin = true;

    const session = ds.portal.state.sessions.get(token);
    const { chromium } = require('playwright-core');
    browser = await chromium.launch({
      executablePath: findChromium(),
      headless: !opts.interactive,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
    });
    const page = await (await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1280, height: 800 } })).newPage();
    const viewerUrl = `${ds.base}/viewer/?relay=${encodeURIComponent(`wss://localhost:${ds.port}/quorvel-relay`)}` +
      `&session=${encodeURIComponent(session.session_id)}&secret=${encodeURIComponent(session.relay_secret)}`;
    result.readyAt = ready.time;
    result.viewerJoinAt = Date.now();
    await page.goto(viewerUrl);
    const vs = () => page.evaluate(() => window.viewer && window.viewer.state);
    await waitFor('frames in the viewer', async () => { const s = await vs(); return s && s.frames >= 3 && s.screenInfo && s.monitorLayout && s.frameWidth; }, 60000);
    let s = await vs();
    result.screenInfo = s.screenInfo;
    result.monitorLayout = s.monitorLayout;
    result.frameSize = { width: s.frameWidth, height: s.frameHeight };
    step('viewer joined', `screen_info ${s.screenInfo.width}x${s.screenInfo.height}, ${s.monitorLayout.monitors.length} monitor(s), frames ${s.frameWidth}x${s.frameHeight}, ${(s.lastFrameBytes / 1024).toFixed(1)} KB each`);

    // Click the middle of the target: fractions of the monitor at a pixel's centre.
    const cx = TARGET.x + TARGET.width / 2;
    const cy = TARGET.y + TARGET.height / 2;
    await page.evaluate(([x, y]) => window.viewer.click(x, y), [(cx + 0.5) / s.screenInfo.width, (cy + 0.5) / s.screenInfo.height]);
    const click = await waitFor('the click on the target', () => events(target).find((e) => e.event === 'click'), 15000);
    result.click = { expected: { x: cx, y: cy }, target: { x: click.x, y: click.y }, pointer: pointerOnScreen() };
    step('click', `aimed at (${cx}, ${cy}); target got a click at (${click.x}, ${click.y}); pointer at ${JSON.stringify(result.click.pointer)}`);

    const text = opts.text || 'Grüße ✓ Ж 12';
    await page.evaluate((t) => window.viewer.typeText(t), text);
    const typed = await waitFor('the typed text', () => {
      const t = events(target).filter((e) => e.event === 'text').pop();
      return t && t.text.includes(text) ? t : null;
    }, 30000);
    result.typed = typed.text;
    step('typing', `sent "${text}"; the target now holds "${typed.text}"`);

    const clipText = 'clipboard from technician ✓ Ж';
    await page.evaluate((t) => window.viewer.clipboardSet(t), clipText);
    const onCustomer = await waitFor('the customer clipboard', () => (xclipGet() === clipText ? clipText : null), 15000, 300);
    const back = 'clipboard from customer ✓ é';
    xclipSet(back);
    await sleep(500);
    await page.evaluate(() => window.viewer.clipboardGet());
    const got = await waitFor('clipboard_content', async () => { const v = await vs(); return v.clipboard === back ? v.clipboard : null; }, 15000, 200);
    result.clipboard = { toCustomer: onCustomer, fromCustomer: got };
    step('clipboard', `set "${onCustomer}" on the customer's machine; read back "${got}"`);

    s = await vs();
    const bytes35 = s.lastFrameBytes;
    const framesBefore = s.frames;
    await page.evaluate(() => window.viewer.quality(80));
    await waitFor('frames at the new quality', async () => { const v = await vs(); return v.frames >= framesBefore + 5; }, 30000);
    s = await vs();
    result.quality = { before: bytes35, after: s.lastFrameBytes };
    step('quality', `35 -> 80: ${(bytes35 / 1024).toFixed(1)} KB -> ${(s.lastFrameBytes / 1024).toFixed(1)} KB per frame`);

    const diag = await waitFor('adhoc_diagnostics', () => reqs().find((r) => r.op === 'adhoc_diagnostics'), 120000, 250);
    const health = diag.json && diag.json.health;
    result.health = health;
    step('diagnostics', `snapshot posted with ${health ? Object.keys(health).length : 0} members (hostname ${health && health.hostname}, os ${health && health.os_type})`);

    result.fps = (await vs()).fps;
    if (opts.beforeEnd) await opts.beforeEnd({ ds, page, client, target, result });
    await page.screenshot({ path: path.join(out, 'viewer.png') });
    try { execFileSync('import', ['-window', 'root', path.join(out, 'client-panel.png')]); } catch (_) { /* optional */ }
    step('screenshots', `${path.join(out, 'viewer.png')}, ${path.join(out, 'client-panel.png')}`);

    if (opts.interactive) {
      step('interactive', 'the viewer is open; close the client or press Ctrl+C to stop');
      await client.exited;
    } else {
      await page.evaluate(() => window.viewer.end());
      const end = await waitFor('adhoc_end', () => reqs().find((r) => r.op === 'adhoc_end'), 30000);
      const exit = await Promise.race([client.exited, sleep(20000).then(() => null)]);
      result.endNotice = !!end;
      result.clientExit = exit;
      step('end', `viewer left; adhoc_end received; client exited ${exit ? `with ${exit.code}` : 'NOT within 20 s'}`);
    }
    result.requests = reqs().map((r) => r.op);
    result.ok = true;
    result.client = client;
    return result;
  } catch (e) {
    // A caller's report of the failure, while the programs still run.
    if (opts.onFailure) {
      try { opts.onFailure(e); } catch (_) { /* the failure itself is what counts */ }
    }
    throw e;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (client && client.exitCode === null) client.kill('SIGKILL');
    if (target) target.kill('SIGKILL');
    await ds.stop();
  }
}

if (require.main === module) {
  const a = process.argv.slice(2);
  const opts = {};
  for (let i = 0; i < a.length; i++) {
    const k = a[i];
    if (k === '--client') opts.client = a[++i];
    else if (k === '--target') opts.target = a[++i];
    else if (k === '--windows') opts.windows = true;
    else if (k === '--out') opts.out = a[++i];
    else if (k === '--pin') opts.pin = a[++i];
    else if (k === '--port') opts.port = Number(a[++i]);
    else if (k === '--interactive') opts.interactive = true;
    else if (k === '--wineprefix') opts.wineprefix = a[++i];
  }
  runDemo(opts).then((r) => {
    console.log(`demo: ${r.ok ? 'completed' : 'failed'}; portal saw ${r.requests.join(', ')}`);
    process.exit(r.ok ? 0 : 1);
  }, (e) => { console.error(`demo failed: ${e.message}`); process.exit(1); });
}

module.exports = { runDemo, TARGET, waitFor, startProcess, events };
