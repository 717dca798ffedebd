// Local mouse and keyboard in the session view, turned into InputEvent and PointerMove messages:
// letterboxed coordinates, moves coalesced to one per 8 ms with the resting position repeated
// after 60 ms, keys by KeyboardEvent.code, and nothing left pressed on the host when the page
// loses focus.

import { InputKind } from './wire.js';
import { windowsKeyOf } from './keyboard.js';

// Client point (relative to the view) to host pixel, the picture fitted and centred.
export function mapPoint(cx, cy, cw, ch, w, h) {
  if (!cw || !ch || !w || !h) return [0, 0];
  const scale = Math.fround(Math.min(Math.fround(ch / h), Math.fround(cw / w)));
  if (scale <= 0) return [0, 0];
  const offX = Math.fround((cw - scale * w) / 2);
  const offY = Math.fround((ch - scale * h) / 2);
  const x = Math.trunc((cx + 0.5 - offX) / scale);
  const y = Math.trunc((cy + 0.5 - offY) / scale);
  return [Math.min(Math.max(x, 0), w - 1), Math.min(Math.max(y, 0), h - 1)];
}

const kMoveIntervalMs = 8;
const kRepeatMs = 60;

export class InputCapture {
  // session: sendInputEvent(e), sendPointerMove(x, y); view: the element the picture fills;
  // remoteSize(): [w, h]; onChord(): the disconnect chord; onStatsToggle().
  constructor({ session, view, remoteSize, onChord, onStatsToggle, chord }) {
    this.session = session;
    this.view = view;
    this.remoteSize = remoteSize;
    this.onChord = onChord;
    this.onStatsToggle = onStatsToggle;
    this.altChord = chord === 'ctrl+alt+shift+q';
    this.pressedKeys = new Map(); // key id -> { virtualKey, scanCode, extended }
    this.pressedButtons = 0;
    this.lastButtonPos = [0, 0];
    this.pending = null;
    this.lastSent = null;
    this.lastSentMs = -Infinity;
    this.moveTimer = 0;
    this.repeatTimer = 0;
    this.wheelRest = 0;
    this.lastLocalMoveMs = 0;
    this.history = []; // { t, x, y } of the last second
    this.listeners = [];
    const on = (target, type, fn, opts) => {
      target.addEventListener(type, fn, opts);
      this.listeners.push([target, type, fn, opts]);
    };
    on(view, 'pointermove', (e) => this.move(e));
    on(view, 'pointerdown', (e) => this.button(e, true));
    on(window, 'pointerup', (e) => this.button(e, false));
    on(view, 'wheel', (e) => this.wheel(e), { passive: false });
    on(view, 'contextmenu', (e) => e.preventDefault());
    on(window, 'keydown', (e) => this.key(e, true), true);
    on(window, 'keyup', (e) => this.key(e, false), true);
    on(window, 'blur', () => this.releaseAll());
    on(document, 'visibilitychange', () => {
      if (document.hidden) this.releaseAll();
    });
  }

  dispose() {
    this.releaseAll();
    clearTimeout(this.moveTimer);
    clearTimeout(this.repeatTimer);
    for (const [t, type, fn, opts] of this.listeners) t.removeEventListener(type, fn, opts);
    this.listeners = [];
  }

  map(e) {
    const r = this.view.getBoundingClientRect();
    const [w, h] = this.remoteSize();
    return mapPoint(e.clientX - r.left, e.clientY - r.top, r.width, r.height, w, h);
  }

  move(e) {
    const p = this.map(e);
    this.lastLocalMoveMs = performance.now();
    this.pending = p;
    const now = performance.now();
    if (now - this.lastSentMs < kMoveIntervalMs) {
      if (!this.moveTimer) this.moveTimer = setTimeout(() => this.flushMove(), kMoveIntervalMs);
    } else {
      clearTimeout(this.moveTimer);
      this.moveTimer = 0;
      this.sendMove(p);
    }
  }

  flushMove() {
    this.moveTimer = 0;
    if (this.pending) this.sendMove(this.pending);
  }

  sendMove([x, y]) {
    this.pending = null;
    const now = performance.now();
    this.lastSentMs = now;
    this.lastSent = [x, y];
    this.history.push({ t: now, x, y });
    while (this.history.length && now - this.history[0].t > 1000) this.history.shift();
    if (!this.session.sendPointerMove(x, y)) this.session.sendInputEvent({ kind: InputKind.MouseMove, x, y });
    clearTimeout(this.repeatTimer);
    this.repeatTimer = setTimeout(() => {
      this.repeatTimer = 0;
      if (this.lastSent) this.session.sendPointerMove(this.lastSent[0], this.lastSent[1]);
    }, kRepeatMs);
  }

  button(e, down) {
    const button = e.button === 0 ? 1 : e.button === 2 ? 2 : e.button === 1 ? 3 : 0;
    if (!button) return;
    if (!down && !(this.pressedButtons & (1 << button))) return;
    if (down && e.target !== this.view && !this.view.contains(e.target)) return;
    e.preventDefault();
    const [x, y] = this.map(e);
    clearTimeout(this.moveTimer);
    this.moveTimer = 0;
    this.pending = null;
    this.history.push({ t: performance.now(), x, y });
    this.lastButtonPos = [x, y];
    if (down) {
      this.pressedButtons |= 1 << button;
      this.view.setPointerCapture?.(e.pointerId);
      this.view.focus();
    } else {
      this.pressedButtons &= ~(1 << button);
    }
    this.session.sendInputEvent({ kind: down ? InputKind.ButtonDown : InputKind.ButtonUp, button, x, y });
  }

  wheel(e) {
    e.preventDefault();
    const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 800 : 1.2;
    this.wheelRest += -e.deltaY * unit;
    const delta = Math.max(-32768, Math.min(32767, Math.trunc(this.wheelRest)));
    if (delta === 0) return;
    this.wheelRest -= delta;
    const [x, y] = this.map(e);
    this.session.sendInputEvent({ kind: InputKind.Wheel, x, y, wheelDelta: delta });
  }

  key(e, down) {
    const k = windowsKeyOf(e.code, e.getModifierState?.('NumLock') ?? true);
    if (down) {
      if (e.code === 'KeyS' && e.ctrlKey && e.altKey && e.shiftKey) {
        e.preventDefault();
        this.onStatsToggle();
        return;
      }
      const chord = this.altChord ? e.code === 'KeyQ' && e.ctrlKey && e.altKey && e.shiftKey
        : e.code === 'KeyZ' && e.ctrlKey && !e.altKey && !e.shiftKey;
      if (chord) {
        e.preventDefault();
        this.onChord();
        return;
      }
    }
    if (!k) return;
    e.preventDefault();
    const id = (k.extended ? 256 : 0) + k.scanCode;
    if (down) {
      this.pressedKeys.set(id, k);
      this.sendKey(InputKind.KeyDown, k);
    } else {
      const held = this.pressedKeys.get(id);
      if (!held) return;
      this.pressedKeys.delete(id);
      this.sendKey(InputKind.KeyUp, held);
    }
  }

  sendKey(kind, k) {
    this.session.sendInputEvent({ kind, virtualKey: k.virtualKey, scanCode: k.scanCode, keyFlags: k.extended ? 1 : 0 });
  }

  // Key-ups for every held key in key-id order, then button-ups at the last button position.
  releaseAll() {
    for (const id of [...this.pressedKeys.keys()].sort((a, b) => a - b)) this.sendKey(InputKind.KeyUp, this.pressedKeys.get(id));
    for (const b of [1, 2, 3])
      if (this.pressedButtons & (1 << b))
        this.session.sendInputEvent({ kind: InputKind.ButtonUp, button: b, x: this.lastButtonPos[0], y: this.lastButtonPos[1] });
    this.pressedKeys.clear();
    this.pressedButtons = 0;
  }

  // Whether the host's pointer at (x, y) is somewhere the local pointer has not been lately.
  hostPointerMovedTo(x, y) {
    if (performance.now() - this.lastLocalMoveMs <= 250) return false;
    return !this.history.some((p) => Math.abs(p.x - x) <= 4 && Math.abs(p.y - y) <= 4);
  }
}
