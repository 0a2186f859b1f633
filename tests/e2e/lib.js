'use strict';
// Helpers for the end-to-end tests: the client binary under test (native or under Wine),
// its log, and what its window shows on the X display.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startProcess, waitFor } = require('../../tools/devstack/demo');

const WINDOWS = process.env.QUORVEL_E2E_WINDOWS === '1';
const CLIENT = process.env.QUORVEL_E2E_CLIENT;
const TARGET = process.env.QUORVEL_E2E_TARGET;
const WINE = '/usr/lib/wine/wine64';

const COLORS = {
  BRAND_BLUE: [0x0d, 0x6e, 0xfd],
  BG_DARK: [0x1a, 0x1a, 0x2e],
  BG_MID: [0x0f, 0x34, 0x60],
  DANGER_RED: [0xdc, 0x35, 0x45],
  BTN_SECONDARY: [0x2d, 0x2d, 0x44],
};

function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `quorvel-e2e-${name}-`));
}

// Starts the client with the given arguments; PROGRAMDATA points at a fresh folder.
function startClient(args, name, extraEnv = {}) {
  const programData = tempDir(name);
  const env = { PROGRAMDATA: programData, WINEDEBUG: '-all', ...extraEnv };
  const child = WINDOWS ? startProcess(WINE, [CLIENT, ...args], env) : startProcess(CLIENT, args, env);
  child.programData = programData;
  return child;
}

// The client's log: PROGRAMDATA's copy, or the Wine prefix's ProgramData when Wine kept its own.
function clientLog(child) {
  const candidates = [path.join(child.programData, 'QUORVEL', 'logs', 'quorvel.log')];
  if (WINDOWS && process.env.WINEPREFIX) {
    candidates.push(path.join(process.env.WINEPREFIX, 'drive_c', 'ProgramData', 'QUORVEL', 'logs', 'quorvel.log'));
  }
  const logs = candidates.filter((p) => fs.existsSync(p)).map((p) => fs.readFileSync(p, 'utf8'));
  return logs.join('\n') + '\n' + child.lines.join('\n');
}

// Where a client stood when a test gave up on it: whether it still runs, the windows on the
// display, and the Wine processes (a window that never came, or a Wine program left waiting).
function situation(child) {
  const run = (cmd, args) => {
    try { return execFileSync(cmd, args, { timeout: 30000, stdio: ['ignore', 'pipe', 'ignore'] }).toString(); } catch (e) { return `${cmd}: ${e.message}`; }
  };
  const running = !!child && child.exitCode === null && child.signalCode === null;
  let state = 'no client started';
  if (running) state = `client (pid ${child.pid}) still running`;
  else if (child) state = `client exited (${child.exitCode !== null ? `code ${child.exitCode}` : child.signalCode})`;
  // The threads of a client that still runs: ps gives each one's state and kernel wait even
  // when gdb cannot attach; gdb shows Wine's Unix side, which names the wait (a wineserver
  // call, a socket poll, a lock) where the Windows frames are bare addresses.
  let threads = [];
  if (running) {
    const kernel = run('ps', ['-L', '-o', 'tid,stat,wchan:28,time,comm', '-p', String(child.pid)]).trim().split('\n');
    const out = run('gdb', ['-batch', '-nx', '-p', String(child.pid), '-ex', 'thread apply all bt 8']);
    const frames = out.split('\n').filter((l) => /^(Thread |#\d)/.test(l))
      .map((l) => l.replace(/ \(.*?\) at /, ' at ').slice(0, 160));
    threads = ['client threads (ps):', ...kernel.slice(0, 60),
      'client threads (gdb):', ...(frames.length ? frames.slice(0, 200) : [out.split('\n')[0].slice(0, 200)])];
  }
  const windows = run('xwininfo', ['-root', '-children']).split('\n').filter((l) => /^\s+0x/.test(l)).map((l) => l.trim());
  const wine = run('ps', ['-eo', 'pid,stat,etime,args']).split('\n').filter((l) => /\.exe|wineserver/i.test(l));
  return [state, ...threads, `windows on the display: ${windows.length}`, ...windows.slice(0, 20),
    'Wine processes:', ...wine.slice(0, 20)].join('\n');
}

// What a log-off sends every program of the prefix: WM_QUERYENDSESSION, then WM_ENDSESSION.
function endWineSession() {
  execFileSync(WINE, ['wineboot', '--end-session'], { env: { ...process.env, WINEDEBUG: '-all' }, timeout: 60000, stdio: 'ignore' });
}

function screenSize() {
  const out = execFileSync('xdpyinfo').toString();
  const m = /dimensions:\s+(\d+)x(\d+)/.exec(out);
  return { width: Number(m[1]), height: Number(m[2]) };
}

// Raw RGB pixels of a rectangle of the root window (clipped to the screen, since import
// clips too and the rows would otherwise be misread).
function grab(want) {
  const scr = screenSize();
  const x = Math.max(0, want.x);
  const y = Math.max(0, want.y);
  const rect = { x, y, width: Math.min(want.x + want.width, scr.width) - x, height: Math.min(want.y + want.height, scr.height) - y };
  const file = path.join(os.tmpdir(), `quorvel-grab-${process.pid}-${Date.now()}.rgb`);
  execFileSync('import', ['-window', 'root', '-crop', `${rect.width}x${rect.height}+${rect.x}+${rect.y}`, '-depth', '8', `rgb:${file}`]);
  const data = fs.readFileSync(file);
  fs.rmSync(file);
  return {
    ...rect,
    data,
    at(x, y) { const i = ((y - rect.y) * rect.width + (x - rect.x)) * 3; return [data[i], data[i + 1], data[i + 2]]; },
  };
}

function saveScreenshot(file) {
  execFileSync('import', ['-window', 'root', file]);
  return file;
}

const near = (a, b, tol = 6) => a.every((v, i) => Math.abs(v - b[i]) <= tol);

// Bounding box of the horizontal runs of a colour at least minRun px long, or null.
function findBlock(img, color, minRun = 60) {
  let box = null;
  for (let y = img.y; y < img.y + img.height; y++) {
    let run = 0;
    for (let x = img.x; x < img.x + img.width; x++) {
      run = near(img.at(x, y), color) ? run + 1 : 0;
      if (run === minRun) {
        const x0 = x - minRun + 1;
        let x1 = x;
        while (x1 + 1 < img.x + img.width && near(img.at(x1 + 1, y), color)) x1++;
        box = box
          ? { x0: Math.min(box.x0, x0), x1: Math.max(box.x1, x1), y0: box.y0, y1: y }
          : { x0, x1, y0: y, y1: y };
      }
    }
  }
  return box && { x: box.x0, y: box.y0, width: box.x1 - box.x0 + 1, height: box.y1 - box.y0 + 1 };
}

// The blocks of one colour, separated by rows without it, top to bottom.
function findBlocks(img, color, minRun = 60) {
  const rows = [];
  for (let y = img.y; y < img.y + img.height; y++) {
    let run = 0; let best = null;
    for (let x = img.x; x < img.x + img.width; x++) {
      run = near(img.at(x, y), color) ? run + 1 : 0;
      if (run >= minRun) best = { x0: x - run + 1, x1: x };
    }
    rows.push(best);
  }
  const blocks = [];
  let cur = null;
  rows.forEach((r, i) => {
    const y = img.y + i;
    if (r) {
      if (cur) { cur.y1 = y; cur.x0 = Math.min(cur.x0, r.x0); cur.x1 = Math.max(cur.x1, r.x1); } else cur = { x0: r.x0, x1: r.x1, y0: y, y1: y };
    } else if (cur) { blocks.push(cur); cur = null; }
  });
  if (cur) blocks.push(cur);
  return blocks.map((b) => ({ x: b.x0, y: b.y0, width: b.x1 - b.x0 + 1, height: b.y1 - b.y0 + 1 }));
}

// Where a window's client area really starts: the first row, from the expected top-left,
// holding a long run of the colour its client area begins with. On Linux (no window
// manager) that is the expected point; under Wine the frame Wine draws shifts it.
function clientRect(expected, color, minRun = 280) {
  const img = grab({ x: expected.x, y: expected.y, width: expected.width + 48, height: expected.height + 48 });
  for (let y = img.y; y < img.y + img.height; y++) {
    let run = 0;
    for (let x = img.x; x < img.x + img.width; x++) {
      run = near(img.at(x, y), color) ? run + 1 : 0;
      if (run >= minRun) return { x: x - run + 1, y, width: expected.width, height: expected.height };
    }
  }
  return null;
}

function click(x, y) {
  execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', '1']);
}

// The centred 420x340 window.
function mainWindowRect() {
  const s = screenSize();
  return { x: Math.floor((s.width - 420) / 2), y: Math.floor((s.height - 340) / 2), width: 420, height: 340 };
}

function panelRect() {
  const s = screenSize();
  return { x: s.width - 320 - 16, y: s.height - 170 - 60, width: 320, height: 170 };
}

module.exports = {
  WINDOWS, CLIENT, TARGET, COLORS, startClient, clientLog, situation, grab, findBlock, findBlocks, click, near, clientRect,
  mainWindowRect, panelRect, screenSize, saveScreenshot, waitFor, tempDir, endWineSession,
};
