// The video layer's receive side: which complete frame is decoded next, the H.264 decode through
// an asynchronous decoder, long-term-reference recovery, key-frame requests and the cell mask that
// tells the compositor where video is shown.

import { ByteReader, diff32 } from './bytes.js';
import { VideoReassemblyStore } from './fec.js';

export const FrameFlag = Object.freeze({ Idr: 1, LtrRecovery: 2, LtrStored: 4 });
const kSkipAfterUs = 600000;
const kMaxLtr = 8;

// { captureUs, tavrelFrame, width, height, mask, ltrReference, accessUnit } or null.
export function parseVideoFramePayload(p, flags) {
  const r = new ByteReader(p);
  const v = { captureUs: r.u64(), tavrelFrame: r.u32(), width: r.u16(), height: r.u16() };
  const maskLength = r.u16();
  if (!r.ok || maskLength > r.remaining()) return null;
  v.mask = r.bytesView(maskLength);
  v.ltrReference = null;
  if (flags & FrameFlag.LtrRecovery) {
    v.ltrReference = r.u32();
    if (!r.ok) return null;
  }
  v.accessUnit = r.rest();
  return v.accessUnit.length > 0 ? v : null;
}

// One byte per cell (1 covered), or null when the runs break the rules.
export function decodeCellMask(coded, cellCount) {
  const covered = new Uint8Array(cellCount);
  let at = 0, assigned = 0, bit = 0;
  while (at < coded.length) {
    let run = 0, shift = 0, n = 0;
    for (;;) {
      if (at >= coded.length || n === 5) return null;
      const b = coded[at++];
      run += (b & 0x7f) * 2 ** shift;
      shift += 7;
      n++;
      if (!(b & 0x80)) break;
    }
    if (run > cellCount - assigned) return null;
    if (bit) covered.fill(1, assigned, assigned + run);
    assigned += run;
    bit ^= 1;
  }
  return assigned === cellCount ? covered : null;
}

// decoder: { decode(accessUnit, key, token) -> bool, reset() }; the owner calls decoded(token,
// frame) for each output and failed(token) when the decoder reports an error.
export class VideoReceiver {
  constructor({ decoder, log, sendKeyframeRequest, smoothedRttUs, onOutput }) {
    this.store = new VideoReassemblyStore(log);
    this.decoder = decoder;
    this.log = log;
    this.sendKeyframeRequestMessage = sendKeyframeRequest;
    this.smoothedRttUs = smoothedRttUs;
    this.onOutput = onOutput;
    this.broken = false;
    this.ltr = [];
    this.lastGood = 0;
    this.requestSent = false;
    this.lastRequestUs = 0;
    this.inFlight = new Map(); // token -> frame info awaiting decoder output
    this.nextToken = 1;
  }

  emission(now, grid) {
    const s = this.store;
    for (;;) {
      let pick = null;
      for (const [n, f] of s.frames) {
        if (!VideoReassemblyStore.complete(f)) continue;
        const key = s.started ? f.flags & (FrameFlag.Idr | FrameFlag.LtrRecovery) : f.flags & FrameFlag.Idr;
        if (!key || (s.started && diff32(n, s.lastHandedOn) <= 0)) continue;
        if (pick === null || diff32(n, pick) > 0) pick = n;
      }
      if (pick !== null) {
        this.emit(pick, now, grid);
        continue;
      }
      if (!s.started) return;
      const next = (s.lastHandedOn + 1) >>> 0;
      const f = s.frames.get(next);
      if (f && VideoReassemblyStore.complete(f)) {
        this.emit(next, now, grid);
        continue;
      }
      let lowest = null;
      for (const [n, g] of s.frames) {
        if (!VideoReassemblyStore.complete(g) || diff32(n, next) <= 0) continue;
        if (lowest === null || diff32(n, lowest) < 0) lowest = n;
      }
      if (lowest !== null && now - s.frames.get(lowest).completedUs >= kSkipAfterUs) {
        this.emit(lowest, now, grid);
        continue;
      }
      return;
    }
  }

  emit(n, now, grid) {
    const s = this.store;
    const flags = s.frames.get(n).flags;
    const gap = !(flags & (FrameFlag.Idr | FrameFlag.LtrRecovery)) && (!s.started || n !== ((s.lastHandedOn + 1) >>> 0));
    const frame = s.handOn(n);
    if (frame) this.decodeFrame(frame, gap, now, grid);
  }

  decodeFrame(frame, gap, now, grid) {
    const n = frame.frameNumber;
    const v = parseVideoFramePayload(frame.payload, frame.flags);
    if (!v) return;
    let usableRecovery = false, missingRef = false;
    if (frame.flags & FrameFlag.Idr) {
      this.broken = false;
    } else if (frame.flags & FrameFlag.LtrRecovery) {
      if (this.ltr.includes(v.ltrReference)) {
        this.broken = false;
        usableRecovery = true;
      } else {
        this.broken = true;
        missingRef = true;
      }
    } else if (gap) {
      this.broken = true;
    }
    if (this.broken) {
      if (missingRef)
        this.log('info', 'ViewerSession', `Recovery frame #${n} references frame #${v.ltrReference}, which was not decoded; asking for an IDR.`);
      this.sendKeyframeRequest(now);
      return;
    }
    if (usableRecovery) this.log('info', 'ViewerSession', `Recovery frame #${n} from LTR frame #${v.ltrReference}.`);
    const covered = decodeCellMask(v.mask, grid.cellCount);
    if (!covered) return;
    const token = this.nextToken++;
    this.inFlight.set(token, { frameNumber: n, tavrelFrame: v.tavrelFrame, covered, captureUs: v.captureUs, columns: grid.columns });
    if (!this.decoder.decode(v.accessUnit, (frame.flags & FrameFlag.Idr) !== 0, token, v)) {
      this.inFlight.delete(token);
      this.failed(now);
      return;
    }
    this.lastGood = n;
    if (frame.flags & FrameFlag.Idr) this.ltr = [];
    if (frame.flags & FrameFlag.LtrStored) {
      this.ltr.push(n);
      while (this.ltr.length > kMaxLtr) this.ltr.shift();
    }
  }

  // The decoder gave a picture for token.
  decoded(token, picture) {
    const info = this.inFlight.get(token);
    this.inFlight.delete(token);
    if (!info) {
      picture?.close?.();
      return;
    }
    this.onOutput(info, picture);
  }

  // The decoder failed (it has been reset and needs an IDR).
  failed(now) {
    this.inFlight.clear();
    this.broken = true;
    this.ltr = [];
    this.log('warn', 'ViewerSession', 'Video decode failed; requesting a key frame.');
    this.sendKeyframeRequest(now);
  }

  sendKeyframeRequest(now) {
    const rtt = this.smoothedRttUs();
    const interval = Math.min(2000000, Math.max(200000, rtt));
    if (this.requestSent && now - this.lastRequestUs < interval) return;
    this.requestSent = true;
    this.lastRequestUs = now;
    if (this.sendKeyframeRequestMessage(this.lastGood))
      this.log('info', 'ViewerSession', `Sent KeyframeRequest (last good video frame #${this.lastGood}).`);
  }
}
