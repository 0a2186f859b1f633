'use strict';
// The customer's path from outside: the real client binary (native, or the Windows
// executable under Wine) against the devstack, on an X display, driven by the browser
// viewer and by pointer clicks on the client's own window.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { runDemo } = require('../../tools/devstack/demo');
const { startDevstack } = require('../../tools/devstack/devstack');
const L = require('./lib');
const WebSocket = require('../../tools/devstack/node_modules/ws');
const { makeToken } = require('../../tools/devstack/lib/token');

const OUT = process.env.QUORVEL_E2E_OUT || L.tempDir('out');
const OPT = { port: 8443, quiet: true, windows: L.WINDOWS, wineprefix: process.env.WINEPREFIX };

async function withDevstack(fn) {
  const ds = await startDevstack({ port: 8443 });
  try { return await fn(ds); } finally { await ds.stop(); }
}

const ops = (ds) => ds.portal.state.requests.map((r) => r.op);
const exitWithin = (child, ms) => Promise.race([child.exited, new Promise((r) => setTimeout(() => r(null), ms))]);

// Runs fn with the client started; a failure carries what the portal saw and the end of the
// client's log, whether it still runs, the display's windows and Wine's processes, and a
// screenshot is kept, so a run that went wrong on a CI machine says where the client stood.
async function withClient(ds, args, name, fn) {
  const client = L.startClient(args, name);
  try {
    return await fn(client);
  } catch (e) {
    const log = L.clientLog(client).split('\n').filter((l) => l.trim()).slice(-40).join('\n');
    e.message += `\nportal requests: ${ops(ds).join(', ') || 'none'}\n${L.situation(client)}\n${keepScreen(name)}\nclient log, last lines:\n${log}`;
    throw e;
  } finally {
    client.kill('SIGKILL');
  }
}

// The display as the test gave up, kept beside the other screenshots; says where or why not.
function keepScreen(name) {
  const shot = path.join(OUT, `${name}-failed.png`);
  try {
    fs.mkdirSync(OUT, { recursive: true });
    L.saveScreenshot(shot);
    return `screenshot: ${shot}`;
  } catch (err) {
    return `no screenshot: ${err.message.split('\n')[0]}`;
  }
}

// A technician joining the only session from a bare WebSocket (no browser): enough for the
// client to take the viewer_connected and show its panel.
async function joinViewer(ds) {
  const s = await L.waitFor('the session', () => [...ds.portal.state.sessions.values()][0], 30000);
  const q = new URLSearchParams({ role: 'viewer', session: s.session_id, token: makeToken(s.session_id, 'viewer', s.relay_secret) });
  const ws = new WebSocket(`wss://localhost:${ds.port}/quorvel-relay/?${q}`, { rejectUnauthorized: false, perMessageDeflate: false });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  return ws;
}

// Waits until the client's main window shows a block of the colour at least minHeight
// tall (the header's 1 px rule shares BG_MID with the PIN field and the code box), and
// returns the tallest.
async function waitForBlock(color, rect, what, minRun = 60, minHeight = 10) {
  return L.waitFor(what, () => {
    const blocks = L.findBlocks(L.grab(rect), color, minRun).filter((b) => b.height >= minHeight);
    return blocks.sort((a, b) => b.height - a.height)[0] || null;
  }, 60000, 500);
}

test('the whole session: join, screen, click, typing, clipboard, quality, diagnostics, end', async () => {
  let panel = null;
  const r = await runDemo({
    ...OPT,
    client: L.CLIENT,
    target: L.TARGET,
    out: path.join(OUT, 'session'),
    beforeEnd: async () => {
      const rect = L.clientRect(L.panelRect(), L.COLORS.DANGER_RED);
      panel = { rect, banner: rect && L.findBlocks(L.grab(rect), L.COLORS.DANGER_RED, 280)[0] };
      L.saveScreenshot(path.join(OUT, 'panel.png'));
    },
    // Runs before the demo stops its programs, so the report sees them as they were.
    onFailure: (e) => { e.message += `\n${L.situation(null)}\n${keepScreen('session')}`; },
  });
  const screen = L.screenSize();
  assert.ok(r.readyAt < r.viewerJoinAt, 'the ready notice arrives before the viewer joins');
  assert.deepEqual(r.screenInfo, { width: screen.width, height: screen.height });
  assert.deepEqual(r.frameSize, { width: Math.floor(screen.width * 0.75), height: Math.floor(screen.height * 0.75) });
  assert.deepEqual(r.monitorLayout.monitors[0], { index: 1, left: 0, top: 0, width: screen.width, height: screen.height, primary: true });
  assert.equal(r.monitorLayout.active_monitor, 1);
  assert.deepEqual({ x: r.click.target.x, y: r.click.target.y }, r.click.expected, 'the click lands where it was aimed');
  if (r.click.pointer) assert.deepEqual(r.click.pointer, r.click.expected);
  assert.ok(r.typed.includes('Grüße ✓ Ж 12'), `typed text: ${r.typed}`);
  assert.equal(r.clipboard.toCustomer, 'clipboard from technician ✓ Ж');
  assert.equal(r.clipboard.fromCustomer, 'clipboard from customer ✓ é');
  assert.ok(r.quality.after > r.quality.before, `quality 80 gives larger frames: ${JSON.stringify(r.quality)}`);
  for (const k of ['hostname', 'os_type', 'cpu_cores', 'ram_total_gb', 'disks', 'network', 'security', 'updates']) {
    assert.ok(k in r.health, `snapshot has ${k}`);
  }
  for (const k of ['processes', 'installed_software', 'services']) assert.ok(!(k in r.health), `snapshot lacks ${k}`);
  assert.equal(r.health.agent_version, '1.0.0');
  assert.equal(r.health.relay_connected, false);
  assert.ok(r.endNotice, 'adhoc_end was sent');
  assert.ok(r.clientExit, 'the client exited by itself');
  assert.ok(panel.rect, 'the corner panel is at the bottom-right');
  const expected = L.panelRect();
  assert.ok(panel.rect.x - expected.x <= 8 && panel.rect.y - expected.y <= 40, `panel near (${expected.x}, ${expected.y}): ${JSON.stringify(panel.rect)}`);
  assert.ok(panel.banner && panel.banner.y === panel.rect.y && panel.banner.width === 320,
    `the red banner spans the panel's top: ${JSON.stringify(panel.banner)}`);
});

test('a refused PIN shows the error screen; Try Again returns to an empty PIN screen in the same place', async () => {
  await withDevstack(async (ds) => {
    await withClient(ds, ['--pin', '000000'], 'refused', async (client) => {
      await L.waitFor('adhoc_connect', () => ops(ds).includes('adhoc_connect'), 60000);
      const win = await L.waitFor('the window', () => L.clientRect(L.mainWindowRect(), L.COLORS.BG_DARK, 300), 30000, 300);
      // The error screen: a red heading, the blue Try Again button, the grey Close button.
      const tryAgain = await waitForBlock(L.COLORS.BRAND_BLUE, win, 'the Try Again button', 150);
      await waitForBlock(L.COLORS.BTN_SECONDARY, win, 'the Close button', 150);
      L.saveScreenshot(path.join(OUT, 'error-screen.png'));
      assert.ok(L.findBlock(L.grab(win), L.COLORS.DANGER_RED, 3), 'red error text is shown');
      L.click(tryAgain.x + Math.floor(tryAgain.width / 2), tryAgain.y + Math.floor(tryAgain.height / 2));
      // The PIN screen: the PIN field (BG_MID) stretched between side margins of 40 px.
      const field = await waitForBlock(L.COLORS.BG_MID, win, 'the PIN field', 200);
      L.saveScreenshot(path.join(OUT, 'pin-after-try-again.png'));
      assert.equal(field.x, win.x + 40, 'same window position, field inside its margins');
      assert.equal(field.width, 420 - 80);
      const img = L.grab(field);
      const white = [...Array(field.width).keys()].some((dx) => L.near(img.at(field.x + dx, field.y + Math.floor(field.height / 2)), [255, 255, 255], 60));
      assert.ok(!white, 'the PIN field is empty');
      assert.equal(ops(ds).filter((o) => o === 'adhoc_connect').length, 1, 'no new PIN check by itself');
    });
  });
});

test('a PIN pasted as a support e-mail prints it ("111 111") reaches adhoc_connect as six digits', async () => {
  await withDevstack(async (ds) => {
    // The clipboard, served by xclip from the foreground until the test ends (Wine reads the
    // X clipboard too).
    const clip = spawn('xclip', ['-selection', 'clipboard', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
    clip.stdin.end('111 111');
    try {
      await withClient(ds, [], 'paste', async () => {
        const win = await L.waitFor('the window', () => L.clientRect(L.mainWindowRect(), L.COLORS.BG_DARK, 300), 30000, 300);
        const field = await waitForBlock(L.COLORS.BG_MID, win, 'the PIN field', 200);
        L.click(field.x + Math.floor(field.width / 2), field.y + Math.floor(field.height / 2));
        execFileSync('xdotool', ['key', 'ctrl+v']);
        await new Promise((r) => setTimeout(r, 500));
        execFileSync('xdotool', ['key', 'Return']);
        await L.waitFor('adhoc_connect', () => ops(ds).includes('adhoc_connect'), 30000);
        const connect = ds.portal.state.requests.find((q) => q.op === 'adhoc_connect');
        assert.equal(connect.json.ticket_pin, '111111');
      });
    } finally {
      clip.kill('SIGKILL');
    }
  });
});

test('Cancel on the code screen sends adhoc_end and the client exits', async () => {
  await withDevstack(async (ds) => {
    await withClient(ds, ['--pin', '111111'], 'cancel', async (client) => {
      await L.waitFor('adhoc_ready', () => ops(ds).includes('adhoc_ready'), 60000);
      const win = await L.waitFor('the window', () => L.clientRect(L.mainWindowRect(), L.COLORS.BG_DARK, 300), 30000, 300);
      const codeBox = await waitForBlock(L.COLORS.BG_MID, win, 'the code box', 200);
      const cancel = await waitForBlock(L.COLORS.BTN_SECONDARY, { ...win, y: codeBox.y + codeBox.height, height: win.y + win.height - codeBox.y - codeBox.height }, 'the Cancel button', 150);
      L.saveScreenshot(path.join(OUT, 'code-screen.png'));
      L.click(cancel.x + Math.floor(cancel.width / 2), cancel.y + Math.floor(cancel.height / 2));
      await L.waitFor('adhoc_end', () => ops(ds).includes('adhoc_end'), 30000);
      assert.ok(await exitWithin(client, 20000), 'the client exits after Cancel');
      const end = ds.portal.state.requests.find((q) => q.op === 'adhoc_end');
      const connect = ds.portal.state.requests.find((q) => q.op === 'adhoc_connect');
      assert.ok(end.json.session_token && end.json.session_token.length > 0);
      assert.ok(connect.json.ticket_pin === '111111');
    });
  });
});

test('the portal reporting the session expired closes the client within one poll', async () => {
  await withDevstack(async (ds) => {
    await withClient(ds, ['--pin', '777777'], 'expired', async (client) => {  // expires at the second poll
      await L.waitFor('the second adhoc_poll', () => ops(ds).filter((o) => o === 'adhoc_poll').length >= 2, 60000);
      await L.waitFor('adhoc_end', () => ops(ds).includes('adhoc_end'), 15000);
      assert.ok(await exitWithin(client, 20000), 'the client exits');
      assert.equal(ops(ds).filter((o) => o === 'adhoc_poll').length, 2, 'no poll after the expiry');
      await L.waitFor('the log line', () => /Session ended via poll — disconnecting/.test(L.clientLog(client)), 10000);
    });
  });
});

test('the relay dropping the connection closes the client with "Relay closed" in its log', async () => {
  await withDevstack(async (ds) => {
    await withClient(ds, ['--pin', '111111'], 'relay-drop', async (client) => {
      await L.waitFor('adhoc_ready', () => ops(ds).includes('adhoc_ready'), 60000);
      const agent = await L.waitFor('the agent on the relay', () => {
        for (const s of ds.relay.sessions.values()) if (s.agent) return s.agent;
        return null;
      }, 10000);
      agent.terminate();
      await L.waitFor('adhoc_end', () => ops(ds).includes('adhoc_end'), 30000);
      assert.ok(await exitWithin(client, 20000), 'the client exits');
      await L.waitFor('the log line', () => /\[WARNING\] adhoc_session: Relay closed: /.test(L.clientLog(client)), 10000);
    });
  });
});

// Under Wine the display is Wine's own, so only the native client can be kept from it.
test('a client that cannot open its window says why in its log and exits with a failure', { skip: L.WINDOWS && 'Wine always has a display' }, async () => {
  const client = L.startClient(['--pin', '111111'], 'no-display', { DISPLAY: '' });
  try {
    const exit = await exitWithin(client, 20000);
    assert.ok(exit, 'the client exits');
    assert.equal(exit.code, 1, 'a start that failed is not reported as success');
    assert.match(L.clientLog(client), /\[ERROR\] adhoc: Startup failed: .*display/);
  } finally {
    client.kill('SIGKILL');
  }
});

// A portal that answers adhoc_end after 8 s: the panel leaves the screen at once (the window
// thread does not wait for the portal), adhoc_end still arrives, and the client exits with 0
// once it is answered.
test('End with a slow portal: the panel goes at once, adhoc_end arrives, the client exits 0', async () => {
  await withDevstack(async (ds) => {
    await withClient(ds, ['--pin', '808808'], 'slow-end', async (client) => {
      await L.waitFor('adhoc_ready', () => ops(ds).includes('adhoc_ready'), 60000);
      const viewer = await joinViewer(ds);
      try {
        const panel = await L.waitFor('the panel', () => L.clientRect(L.panelRect(), L.COLORS.DANGER_RED), 30000, 300);
        // The red block in the panel's body, below the banner (whose emoji splits it in two).
        const end = await L.waitFor('the End button', () => L.findBlocks(L.grab(panel), L.COLORS.DANGER_RED, 200).find((b) => b.y > panel.y + 60), 30000, 300);
        const clicked = Date.now();
        L.click(end.x + Math.floor(end.width / 2), end.y + Math.floor(end.height / 2));
        await L.waitFor('the panel gone', () => !L.clientRect(L.panelRect(), L.COLORS.DANGER_RED), 20000, 50);
        const gone = Date.now() - clicked;
        console.log(`panel left the screen ${gone} ms after the click`);
        // Far below the portal's 8 s and Windows' 5 s "not responding": a bound, not a timing.
        assert.ok(gone < 4000, `the panel stayed ${gone} ms`);
        await L.waitFor('adhoc_end', () => ops(ds).includes('adhoc_end'), 15000);
        const exit = await exitWithin(client, 30000);
        assert.ok(exit, 'the client exits');
        assert.equal(exit.code, 0);
        const answered = ds.portal.state.requests.find((q) => q.op === 'adhoc_end').answeredAt;
        assert.ok(answered && answered <= Date.now(), 'the client waited for the answer');
        assert.match(L.clientLog(client), /\[INFO\] adhoc: Session ended: the customer pressed End/);
      } finally {
        viewer.terminate();
      }
    });
  });
});

// The system ends the session: under Wine the log-off Wine's wineboot sends (the
// WM_QUERYENDSESSION / WM_ENDSESSION pair), natively SIGTERM. adhoc_end goes out, the log
// says why, the client exits 0.
test('the system ending the session sends adhoc_end and says why in the log', async () => {
  await withDevstack(async (ds) => {
    await withClient(ds, ['--pin', '111111'], 'system-end', async (client) => {
      await L.waitFor('adhoc_ready', () => ops(ds).includes('adhoc_ready'), 60000);
      await L.waitFor('the window', () => L.clientRect(L.mainWindowRect(), L.COLORS.BG_DARK, 300), 30000, 300);
      if (L.WINDOWS) L.endWineSession(); else client.kill('SIGTERM');
      await L.waitFor('adhoc_end', () => ops(ds).includes('adhoc_end'), 15000);
      const exit = await exitWithin(client, 20000);
      assert.ok(exit, 'the client exits');
      assert.equal(exit.code, 0);
      const why = L.WINDOWS ? /Session ended: Windows .* \(on the code screen\)/ : /Session ended: SIGTERM received \(on the code screen\)/;
      assert.match(L.clientLog(client), why);
    });
  });
});
