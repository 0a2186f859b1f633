'use strict';
// Technician viewer for the devstack: joins the relay as the viewer, shows the frames and
// sends pointer, keyboard, text, clipboard, monitor and quality commands. Pointer positions
// are fractions of the shown monitor. window.viewer exposes the state to scripts.
(function () {
  const params = new URLSearchParams(location.search);
  const $ = (id) => document.getElementById(id);
  const img = $('screen');
  const state = {
    connected: false, closed: false, frames: 0, bytesTotal: 0, lastFrameBytes: 0,
    frameWidth: 0, frameHeight: 0, screenInfo: null, monitorLayout: null, clipboard: null,
    messages: [], fps: 0,
  };
  let ws = null;
  let frameTimes = [];
  let lastUrl = null;

  function log(text) {
    const el = $('log');
    el.textContent = (text + '\n' + el.textContent).slice(0, 4000);
  }

  function updateStatus() {
    const now = performance.now();
    frameTimes = frameTimes.filter((t) => now - t < 1000);
    state.fps = frameTimes.length;
    const si = state.screenInfo ? `${state.screenInfo.width}x${state.screenInfo.height}` : '?';
    $('status').textContent = state.closed ? 'closed' : state.connected
      ? `screen ${si} | frame ${state.frameWidth}x${state.frameHeight} | ${state.fps} fps | ` +
        `${(state.lastFrameBytes / 1024).toFixed(1)} KB/frame | ${state.frames} frames`
      : 'connecting...';
  }
  setInterval(updateStatus, 250);

  async function token(session, secret) {
    const enc = new TextEncoder();
    const key = await crypto.subtle.importKey('raw', enc.encode(secret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    const sig = await crypto.subtle.sign('HMAC', key, enc.encode(`${session}:viewer`));
    return Array.from(new Uint8Array(sig)).map((b) => b.toString(16).padStart(2, '0')).join('');
  }

  function send(obj) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(obj));
  }

  function onText(text) {
    let msg;
    try { msg = JSON.parse(text); } catch (_) { return; }
    state.messages.push(msg);
    if (state.messages.length > 200) state.messages.shift();
    switch (msg.type) {
      case 'screen_info': state.screenInfo = { width: msg.width, height: msg.height }; break;
      case 'monitor_layout': {
        state.monitorLayout = msg;
        const sel = $('monitor');
        sel.innerHTML = '';
        for (const m of msg.monitors || []) {
          const o = document.createElement('option');
          o.value = m.index;
          o.textContent = `${m.index}: ${m.width}x${m.height}${m.primary ? ' (primary)' : ''}`;
          if (m.index === msg.active_monitor) o.selected = true;
          sel.appendChild(o);
        }
        break;
      }
      case 'clipboard_content': state.clipboard = msg.text; $('clip-box').value = msg.text; break;
      default: break;
    }
    log(`< ${text.slice(0, 200)}`);
  }

  // Decodes finish in any order: a frame whose decode ends after a newer one's is dropped,
  // or the view would go back to the older picture until the next frame.
  let frameSeq = 0;
  let shownSeq = 0;
  function onFrame(data) {
    state.frames += 1;
    state.lastFrameBytes = data.byteLength;
    state.bytesTotal += data.byteLength;
    frameTimes.push(performance.now());
    const seq = ++frameSeq;
    const url = URL.createObjectURL(new Blob([data], { type: 'image/jpeg' }));
    const probe = new Image();
    probe.onerror = () => URL.revokeObjectURL(url);
    probe.onload = () => {
      if (seq < shownSeq) {
        URL.revokeObjectURL(url);
        return;
      }
      shownSeq = seq;
      state.frameWidth = probe.naturalWidth;
      state.frameHeight = probe.naturalHeight;
      img.src = url;
      if (lastUrl) URL.revokeObjectURL(lastUrl);
      lastUrl = url;
    };
    probe.src = url;
  }

  async function connect() {
    const relay = (params.get('relay') || `wss://${location.host}/quorvel-relay`).replace(/\/+$/, '');
    const session = params.get('session') || '';
    const tok = params.get('token') || await token(session, params.get('secret') || '');
    ws = new WebSocket(`${relay}/?role=viewer&session=${encodeURIComponent(session)}&token=${tok}`);
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => { state.connected = true; log('connected'); };
    ws.onclose = (e) => { state.connected = false; state.closed = true; log(`closed ${e.code}`); updateStatus(); };
    ws.onmessage = (e) => (typeof e.data === 'string' ? onText(e.data) : onFrame(e.data));
  }

  // Pointer: fractions of the displayed monitor.
  function frac(e) {
    const r = img.getBoundingClientRect();
    return { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
  }
  const buttons = ['left', 'middle', 'right'];
  let lastMove = 0;
  img.addEventListener('mousemove', (e) => {
    const now = performance.now();
    if (now - lastMove < 30) return;
    lastMove = now;
    send(Object.assign({ type: 'mouse_move' }, frac(e)));
  });
  img.addEventListener('mousedown', (e) => {
    e.preventDefault();
    $('screen-wrap').focus();
    send(Object.assign({ type: 'mouse_down', button: buttons[e.button] || 'left' }, frac(e)));
  });
  img.addEventListener('mouseup', (e) => {
    e.preventDefault();
    send(Object.assign({ type: 'mouse_up', button: buttons[e.button] || 'left' }, frac(e)));
  });
  img.addEventListener('contextmenu', (e) => e.preventDefault());
  img.addEventListener('wheel', (e) => {
    e.preventDefault();
    send(Object.assign({ type: 'scroll', delta: e.deltaY < 0 ? 3 : -3 }, frac(e)));
  }, { passive: false });

  // Keyboard: the browser's key names, while the screen has focus.
  const wrap = $('screen-wrap');
  wrap.addEventListener('keydown', (e) => { e.preventDefault(); send({ type: 'key_down', key: e.key }); });
  wrap.addEventListener('keyup', (e) => { e.preventDefault(); send({ type: 'key_up', key: e.key }); });

  $('type-send').onclick = () => { const t = $('type-box').value; if (t) send({ type: 'type_text', text: t }); };
  $('clip-get').onclick = () => send({ type: 'clipboard_get' });
  $('clip-set').onclick = () => send({ type: 'clipboard_set', text: $('clip-box').value });
  $('monitor').onchange = (e) => send({ type: 'switch_monitor', monitor_index: Number(e.target.value) });
  $('quality').oninput = (e) => { $('quality-value').textContent = e.target.value; };
  $('quality').onchange = (e) => send({ type: 'quality', value: Number(e.target.value) });
  $('end').onclick = () => { if (ws) ws.close(1000, 'technician ended'); };

  window.viewer = {
    state,
    send,
    click: (x, y, button = 'left', dbl = false) => send({ type: 'mouse_click', x, y, button, double: dbl }),
    move: (x, y) => send({ type: 'mouse_move', x, y }),
    typeText: (text) => send({ type: 'type_text', text }),
    keyPress: (key) => send({ type: 'key_press', key }),
    clipboardGet: () => send({ type: 'clipboard_get' }),
    clipboardSet: (text) => send({ type: 'clipboard_set', text }),
    quality: (value) => {
      $('quality').value = value;
      $('quality-value').textContent = String(value);
      send({ type: 'quality', value });
    },
    switchMonitor: (index) => send({ type: 'switch_monitor', monitor_index: index }),
    end: () => ws && ws.close(1000, 'technician ended'),
  };
  connect();
})();
