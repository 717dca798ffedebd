// Orders the lossless layer's frames: collects each frame's batch header and cells as they arrive
// on the unordered channel and delivers frames strictly in ascending order, as soon as a frame is
// complete and follows the one delivered before it, or once it has waited `timeoutUs` for its
// missing pieces.

export const kFrameSequencerTimeoutUs = 25000;

export class FrameSequencer {
  constructor(onDeliver, timeoutUs = kFrameSequencerTimeoutUs) {
    this.onDeliver = onDeliver;
    this.timeoutUs = timeoutUs;
    this.lastDelivered = 0;
    this.pending = new Map(); // frame number -> frame
  }

  entry(frameNumber, now) {
    let f = this.pending.get(frameNumber);
    if (!f) {
      f = { frameNumber, headerPresent: false, header: null, tiles: [], firstArrivalUs: now };
      this.pending.set(frameNumber, f);
    }
    return f;
  }

  // Frame numbers compare unsigned, as the host counts them from 1 and never wraps in a session.
  isStale(frameNumber) {
    return frameNumber >>> 0 <= this.lastDelivered >>> 0;
  }

  addHeader(header, now) {
    if (this.isStale(header.frameNumber)) return;
    const f = this.entry(header.frameNumber, now);
    f.header = header;
    f.headerPresent = true;
    this.flush(now);
  }

  addTile(frameNumber, tile, now) {
    if (this.isStale(frameNumber)) return;
    this.entry(frameNumber, now).tiles.push(tile);
    this.flush(now);
  }

  lowest() {
    let best = null;
    for (const n of this.pending.keys()) if (best === null || n < best) best = n;
    return best;
  }

  flush(now) {
    while (this.pending.size > 0) {
      const n = this.lowest();
      const f = this.pending.get(n);
      const inOrder = f.headerPresent && f.header.previousFrame === this.lastDelivered;
      const complete = f.headerPresent && f.tiles.length >= f.header.cellCount;
      if (!(inOrder && complete) && now - f.firstArrivalUs < this.timeoutUs) return;
      this.lastDelivered = n;
      this.pending.delete(n);
      this.onDeliver(f);
    }
  }
}
