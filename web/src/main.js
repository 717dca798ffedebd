// The browser viewer: the join form, the connection flow of the viewer role and the session view.

import { InputCapture } from './input.js';
import { canDecodeH264 } from './h264.js';
import { ViewerSession } from './session.js';
import { SignalingClient } from './signaling.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const lines = [];
// Warnings a remote peer can cause (a bad cell, a bad hit) are kept to 20 a second per tag.
const warnWindow = new Map();
function log(level, tag, text) {
  if (level === 'warn') {
    const now = performance.now();
    const w = warnWindow.get(tag) ?? { start: now, count: 0, dropped: 0 };
    if (now - w.start >= 1000) {
      if (w.dropped) lines.push(`[WARN] [${tag}] ${w.dropped} similar warning(s) suppressed`);
      w.start = now;
      w.count = 0;
      w.dropped = 0;
    }
    warnWindow.set(tag, w);
    if (++w.count > 20) {
      w.dropped++;
      return;
    }
  }
  const line = `[${level.toUpperCase()}] [${tag}] ${text}`;
  lines.push(line);
  if (lines.length > 2000) lines.shift();
  if (level !== 'debug') console.log(line);
}

// ---- Status lines and the form ---------------------------------------------------------------------

function setStatus(text, kind) {
  $('status-text').textContent = text;
  $('status-dot').className = `dot kind${kind}`;
}
function setPill(text, kind) {
  $('pill-text').textContent = text;
  $('pill-dot').className = `dot kind${kind}`;
}

// A Desk ID of exactly 9 characters shows as three groups of three; what is typed is regrouped.
export function formatDeskId(raw) {
  const digits = raw.replace(/\s+/g, '');
  return digits.length === 9 ? `${digits.slice(0, 3)} ${digits.slice(3, 6)} ${digits.slice(6)}` : raw;
}
$('desk').addEventListener('input', (e) => {
  const el = e.target;
  const digits = el.value.replace(/\s+/g, '');
  if (digits.length <= 9 && /^[0-9]*$/.test(digits)) {
    const grouped = digits.replace(/(\d{3})(?=\d)/g, '$1 ');
    if (grouped !== el.value) el.value = grouped;
  }
});

// ---- The flow -----------------------------------------------------------------------------------------

const state = {
  signaling: null, session: null, input: null, offerHandled: false, accepted: false, firstFrame: false,
  remote: [1920, 1080], deskId: '', statsHistory: [], frameTimes: [], pin: '', joinMs: 0, statsTitle: false, stats: null,
  cursors: new Map(), cursorSerial: 0, cursorVisible: true, lastCursor: null, hostPointerMoved: false, mouseInside: false,
};
let videoCapable = false;
const videoProbe = canDecodeH264().then((ok) => {
  videoCapable = ok && !params.has('novideo');
});

function viewerUrl() {
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/`;
}

async function connect() {
  const deskId = $('desk').value.slice(0, 255).replace(/\s+/g, '');
  const pin = $('pin').value.slice(0, 255).replace(/\s+/g, '');
  if (!deskId || !pin) {
    setStatus('Please enter both Desk ID and PIN.', 3);
    $('connect').disabled = false;
    return;
  }
  setStatus('Connecting to network...', 1);
  $('connect').disabled = true;
  state.offerHandled = state.accepted = state.firstFrame = false;
  state.deskId = deskId;
  state.pin = pin;
  state.joinMs = performance.now();
  await videoProbe;
  state.signaling?.close();
  state.signaling = new SignalingClient(viewerUrl(), handlers, log);
  if (!state.signaling.connect()) {
    setStatus('Connection to server failed.', 3);
    $('connect').disabled = false;
  }
}

const handlers = {
  onConnected() {
    log('info', 'Brelin', `Viewer connected to signaling. Joining host ${state.deskId}...`);
    state.signaling.sendJoin(state.deskId, state.pin);
    setStatus('Connected. Requesting remote session...', 1);
    setPill(location.hostname, 0);
  },
  onWaitingApproval() {
    log('info', 'Brelin', 'Waiting for remote host approval...');
    setStatus('Waiting for remote user to accept...', 1);
  },
  onAccepted() {
    state.accepted = true;
    log('info', 'Brelin', 'Host accepted! Establishing WebRTC peer connection...');
    setStatus('Accepted. Initialising stream...', 1);
  },
  onRejected(reason) {
    log('warn', 'Brelin', `Connection declined by host: ${reason}`);
    setStatus(`Declined: ${reason || 'Remote host declined the connection.'}`, 3);
    state.session?.shutdown();
    state.session = null;
    state.offerHandled = state.accepted = false;
    $('connect').disabled = false;
  },
  onOffer(sdp) {
    if (state.offerHandled) return;
    state.offerHandled = true;
    log('info', 'Brelin', 'Viewer received offer SDP. Initialising ViewerSession...');
    try {
      startSession(sdp);
    } catch (e) {
      log('error', 'Brelin', `Failed to initialise ViewerSession. ${e.message}`);
      setStatus('Network error: Session initialization failed.', 3);
      $('connect').disabled = false;
    }
  },
  onCandidate(candidate, mid) {
    state.session?.addRemoteCandidate(candidate, mid);
  },
  onPeerDisconnected(reason) {
    log('warn', 'Brelin', `Viewer: remote host ended session: ${reason}`);
    disconnect();
  },
  onError(message) {
    log('error', 'Brelin', `Viewer signaling error: ${message}`);
    setStatus(`Network error: ${message}`, 3);
    setPill('Signaling Offline', 3);
    $('connect').disabled = false;
  },
  onDisconnected() {},
};

function startSession(sdp) {
  // A fresh canvas each session: an element's control can move to a worker only once.
  const old = $('screen');
  const canvas = document.createElement('canvas');
  canvas.id = 'screen';
  canvas.tabIndex = 0;
  old.replaceWith(canvas);
  state.session = new ViewerSession({
    iceServers: state.signaling.iceServers,
    videoEnabled: videoCapable,
    canvas: canvas.transferControlToOffscreen(),
    workerUrl: new URL('worker.js', import.meta.url),
    log,
    callbacks: {
      onLocalDescription(type, sdpText) {
        log('info', 'Brelin', `Viewer sending ${type} via signaling...`);
        state.signaling.sendAnswer(sdpText);
      },
      onLocalCandidate: (c, mid) => state.signaling.sendCandidate(c, mid),
      onStateChange: stateChange,
      onCursor: cursorUpdate,
      onWorker: workerMessage,
    },
  });
  state.session.setRemoteDescription(sdp, 'offer');
}

function stateChange(name) {
  log('info', 'Brelin', `Viewer session state: ${name}`);
  if (name === 'Connecting' && state.accepted) setStatus('Connecting peer (NAT / ICE)...', 2);
  else if (name === 'Connected' && state.accepted) setStatus('Peer connected. Initialising video...', 2);
  else if (name === 'Failed') {
    setStatus('Connection failed (NAT / firewall blocked).', 3);
    $('connect').disabled = false;
  } else if (name === 'Disconnected' || name === 'Closed') {
    setStatus('Peer disconnected.', 3);
    disconnect();
  } else if (name === 'VersionMismatch') {
    setStatus('Remote side uses a different Orlith version.', 3);
    disconnect();
  }
}

function workerMessage(m) {
  if (m.type === 'size') {
    state.remote = [m.width, m.height];
    layout();
  } else if (m.type === 'frame') {
    state.frameTimes.push(performance.now());
    if (state.frameTimes.length > 5000) state.frameTimes.shift();
    if (!state.firstFrame) {
      state.firstFrame = true;
      showSession();
    }
  } else if (m.type === 'firstFull') {
    state.firstFullMs = performance.now() - state.joinMs;
    log('info', 'Brelin', `First full picture ${state.firstFullMs.toFixed(0)} ms after the join.`);
  } else if (m.type === 'stats') {
    m.mainThreadMsPerFrame = m.fps ? state.session.mainThreadUs / 1000 / m.fps : 0;
    state.session.mainThreadUs = 0;
    state.stats = m;
    state.statsHistory.push(m);
    if (state.statsHistory.length > 120) state.statsHistory.shift();
    if (state.statsTitle)
      document.title = `Orlith | RTT ${Math.trunc(m.rttMs)} ms | ${m.fps} fps | decode ${m.decodeMsPerCell.toFixed(3)} ms/cell | mode ${m.videoFrames ? 'video' : 'tiles'}`;
  }
}

// ---- Session view ---------------------------------------------------------------------------------

function layout() {
  const view = $('session');
  const canvas = $('screen');
  const cw = view.clientWidth, ch = view.clientHeight;
  const [w, h] = state.remote;
  const scale = Math.min(ch / h, cw / w);
  canvas.style.width = `${w * scale}px`;
  canvas.style.height = `${h * scale}px`;
  canvas.style.left = `${(cw - w * scale) / 2}px`;
  canvas.style.top = `${(ch - h * scale) / 2}px`;
  placePointer();
}
window.addEventListener('resize', layout);

function showSession() {
  $('join').hidden = true;
  $('session').hidden = false;
  document.title = 'Orlith Remote Session — Connected';
  layout();
  const view = $('session');
  view.onpointerenter = () => {
    state.mouseInside = true;
    state.hostPointerMoved = false;
    placePointer();
  };
  view.onpointerleave = () => {
    state.mouseInside = false;
    placePointer();
  };
  state.input = new InputCapture({
    session: state.session,
    view,
    remoteSize: () => state.remote,
    chord: params.get('chord'),
    onChord() {
      if (confirm('Disconnect from remote desktop?')) disconnect();
    },
    onStatsToggle() {
      state.statsTitle = !state.statsTitle;
      if (!state.statsTitle) document.title = 'Orlith Remote Session — Connected';
    },
  });
  $('screen').focus();
}

function disconnect() {
  state.input?.dispose();
  state.input = null;
  state.session?.shutdown();
  state.session = null;
  state.cursors.clear();
  state.cursorSerial = 0;
  state.signaling?.sendDisconnect();
  state.signaling?.close();
  state.signaling = null;
  state.offerHandled = state.accepted = state.firstFrame = false;
  $('session').hidden = true;
  $('session').style.cursor = '';
  $('join').hidden = false;
  document.title = 'Orlith';
  setStatus('Disconnected. Ready to connect.', 0);
  $('connect').disabled = false;
}

// ---- The host's pointer ----------------------------------------------------------------------------

function cursorUpdate(p, shape) {
  const visibleChanged = state.cursorVisible !== (p.visible === 1);
  state.cursorVisible = p.visible === 1;
  state.lastCursor = p;
  let changed = visibleChanged;
  if (p.shapeSerial && p.width && p.height) {
    if (shape.length >= p.width * p.height * 4 && !state.cursors.has(p.shapeSerial)) {
      const url = shapeUrl(p, shape);
      if (url) {
        const hx = Math.min(Math.max(p.hotX, 0), p.width - 1), hy = Math.min(Math.max(p.hotY, 0), p.height - 1);
        state.cursors.set(p.shapeSerial, { css: `url("${url}") ${hx} ${hy}, default`, url, hx, hy });
        while (state.cursors.size > 24) {
          const victim = [...state.cursors.keys()].filter((s) => s !== state.cursorSerial).sort((a, b) => a - b)[0];
          state.cursors.delete(victim);
        }
      }
    }
    if (p.shapeSerial !== state.cursorSerial && state.cursors.has(p.shapeSerial)) {
      state.cursorSerial = p.shapeSerial;
      changed = true;
    }
  }
  if (state.input && p.visible) {
    const moved = state.input.hostPointerMovedTo(p.x + p.hotX, p.y + p.hotY);
    if (moved !== state.hostPointerMoved) state.hostPointerMoved = moved;
  }
  if (changed) {
    const c = state.cursors.get(state.cursorSerial);
    $('session').style.cursor = !state.cursorVisible ? 'none' : c ? c.css : 'default';
  }
  placePointer();
}

function shapeUrl(p, shape) {
  const canvas = document.createElement('canvas');
  canvas.width = p.width;
  canvas.height = p.height;
  const ctx = canvas.getContext('2d');
  const img = ctx.createImageData(p.width, p.height);
  for (let i = 0; i < p.width * p.height * 4; i += 4) {
    img.data[i] = shape[i + 2];
    img.data[i + 1] = shape[i + 1];
    img.data[i + 2] = shape[i];
    img.data[i + 3] = shape[i + 3];
  }
  ctx.putImageData(img, 0, 0);
  try {
    return canvas.toDataURL('image/png');
  } catch {
    return null;
  }
}

// The host's pointer drawn over the picture while the local one is elsewhere or it moved alone.
function placePointer() {
  const img = $('pointer');
  const p = state.lastCursor;
  const c = state.cursors.get(state.cursorSerial);
  const show = p && c && state.cursorVisible && (!state.mouseInside || state.hostPointerMoved);
  img.hidden = !show;
  if (!show) return;
  const view = $('session');
  const [w, h] = state.remote;
  const scale = Math.min(view.clientHeight / h, view.clientWidth / w);
  if (img.src !== c.url) img.src = c.url;
  img.style.left = `${(view.clientWidth - w * scale) / 2 + p.x * scale}px`;
  img.style.top = `${(view.clientHeight - h * scale) / 2 + p.y * scale}px`;
}

// ---- Start --------------------------------------------------------------------------------------------

setPill(location.hostname || 'orlith-signal', 0);
$('form').addEventListener('submit', (e) => {
  e.preventDefault();
  connect();
});
window.addEventListener('beforeunload', () => state.signaling?.sendDisconnect());

// For tests and diagnostics: the composed picture and the figures, read through the DevTools protocol.
window.orlith = {
  status: () => $('status-text').textContent,
  inSession: () => state.firstFrame,
  stats: () => state.stats,
  statsHistory: () => state.statsHistory.slice(),
  // Presented frames and the page's main-thread time so far, for figures over a stretch of time.
  counters: () => ({ now: performance.now(), frames: state.frameTimes.length, frameTimes: state.frameTimes.slice(-2000),
    mainThreadMs: state.session ? state.session.mainThreadUsTotal / 1000 : 0 }),
  firstFullMs: () => state.firstFullMs ?? null,
  videoCapable: () => videoCapable,
  log: () => lines.slice(),
  async snapshotBase64() {
    if (!state.session) return null;
    const s = await state.session.snapshot();
    const bytes = new Uint8Array(s.pixels);
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return { width: s.width, height: s.height, rgba: btoa(bin) };
  },
};
