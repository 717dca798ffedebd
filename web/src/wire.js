// Framing and the fixed-layout messages of the three data channels. Every message is a u8 type,
// a u32 little-endian payload length and the payload. Builders return the complete message;
// parsers take the payload (everything after byte 5, whatever the length field says) and return
// null for anything too short.

import { ByteReader, ByteWriter } from './bytes.js';

export const MessageType = Object.freeze({
  VideoFrame: 1,
  CursorUpdatePacket: 2,
  InputEvent: 3,
  Ping: 4,
  Pong: 5,
  ResyncRequest: 7,
  Hello: 8,
  TransportFeedback: 9,
  PointerMove: 10,
  TavrelCell: 11,
  TavrelBatch: 12,
  VideoFragment: 13,
  XorParity: 14,
  KeyframeRequest: 15,
  RsParity: 16,
});

export const kProtocolVersion = 3;
export const kMessageHeaderSize = 5;
export const kCapBase = 0x07;
export const kViewerCapabilitiesWithVideo = 0x7f;
export const kViewerCapabilitiesWithoutVideo = 0x07;
export const kCursorUpdatePacketSize = 34;
export const kInputEventSize = 20;

export const InputKind = Object.freeze({ MouseMove: 1, ButtonDown: 2, ButtonUp: 3, Wheel: 4, KeyDown: 5, KeyUp: 6 });

// { type, payload, size } or null for a message shorter than the header.
export function splitMessage(bytes) {
  if (bytes.length < kMessageHeaderSize) return null;
  return { type: bytes[0], payload: bytes.subarray(kMessageHeaderSize), size: bytes.length };
}

function message(type, payloadLength, fill) {
  const w = new ByteWriter(kMessageHeaderSize + payloadLength);
  w.u8(type).u32(payloadLength);
  fill(w);
  w.patchU32(1, w.length - kMessageHeaderSize);
  return w.finish();
}

export function buildInputEvent(e) {
  return message(MessageType.InputEvent, kInputEventSize, (w) => {
    w.u8(e.kind ?? 0).u8(e.button ?? 0).u32((e.x ?? 0) | 0).u32((e.y ?? 0) | 0);
    w.u16((e.wheelDelta ?? 0) & 0xffff).u16(e.virtualKey ?? 0).u16(e.scanCode ?? 0).u8(e.keyFlags ?? 0);
    w.u8(0).u8(0).u8(0);
  });
}

export function parseInputEvent(p) {
  if (p.length < kInputEventSize) return null;
  const r = new ByteReader(p);
  return {
    kind: r.u8(), button: r.u8(), x: r.i32(), y: r.i32(), wheelDelta: r.i16(),
    virtualKey: r.u16(), scanCode: r.u16(), keyFlags: r.u8(),
  };
}

export function buildPing(sentUs, smoothedRttUs) {
  return message(MessageType.Ping, 16, (w) => w.u64(sentUs).u64(smoothedRttUs));
}

export function parsePong(p) {
  if (p.length < 16) return null;
  const r = new ByteReader(p);
  return { echoedUs: r.u64(), hostUs: r.u64() };
}

export function buildResyncRequest() {
  return message(MessageType.ResyncRequest, 0, () => {});
}

export function buildHello(h) {
  return message(MessageType.Hello, 16, (w) =>
    w.u32(h.version ?? kProtocolVersion).u32(h.capabilities ?? 0).u32(h.screenWidth ?? 0).u32(h.screenHeight ?? 0));
}

export function parseHello(p) {
  const r = new ByteReader(p);
  const h = { version: r.u32(), capabilities: r.u32(), screenWidth: r.u32(), screenHeight: r.u32() };
  return r.ok ? h : null;
}

export function buildPointerMove(sequence, x, y) {
  return message(MessageType.PointerMove, 12, (w) => w.u32(sequence).u32(x | 0).u32(y | 0));
}

export function buildKeyframeRequest(lastGoodFrame) {
  return message(MessageType.KeyframeRequest, 4, (w) => w.u32(lastGoodFrame));
}

// report: { base, statusCount, received: Uint8Array(statusCount) of 0/1, referenceTime, deltas: [] }
export function buildTransportFeedback(rep) {
  const n = rep.statusCount;
  const d = rep.deltas.length;
  const statusBytes = (n + 7) >> 3;
  return message(MessageType.TransportFeedback, 16 + statusBytes + 2 * d, (w) => {
    w.u32(rep.base).u16(n).u16(d).u64(rep.referenceTime);
    for (let i = 0; i < statusBytes; i++) {
      let b = 0;
      for (let j = 0; j < 8; j++) if (8 * i + j < n && rep.received[8 * i + j]) b |= 1 << j;
      w.u8(b);
    }
    for (const delta of rep.deltas) w.u16(delta & 0xffff);
  });
}

export function parseCursorUpdate(p) {
  if (p.length < kCursorUpdatePacketSize) return null;
  const r = new ByteReader(p);
  const packet = {
    visible: r.u8(), x: r.i32(), y: r.i32(), shapeSerial: r.u32(), width: r.u32(), height: r.u32(),
    pitch: r.u32(), type: r.u8(), hotX: r.i32(), hotY: r.i32(),
  };
  return { packet, shape: p.subarray(kCursorUpdatePacketSize) };
}

export function parseVideoFrame(p) {
  if (p.length < 29) return null;
  const r = new ByteReader(p);
  r.u8();
  const v = { frameNumber: r.u32(), width: r.u32(), height: r.u32(), timestamp: r.u64() };
  v.accessUnit = p.subarray(29);
  return v;
}

// A MoveRect record: six u16.
export function readMoveRect(r) {
  return { srcX: r.u16(), srcY: r.u16(), dstX: r.u16(), dstY: r.u16(), width: r.u16(), height: r.u16() };
}
