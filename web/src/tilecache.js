// The viewer's end of the cell cache: decoded pixels of the cells the host asked it to keep, under
// the host's slot numbers, with the tag (low 16 bits of the filling message's sequence number) and
// the cell size that a later cache hit must match. Lives as long as the session.

export const kTileCacheSlots = 4096;

export class ViewerTileCache {
  constructor() {
    this.entries = new Array(kTileCacheSlots).fill(null);
  }
  find(slot, tag, width, height) {
    if (slot >= kTileCacheSlots) return null;
    const e = this.entries[slot];
    if (!e || e.tag !== tag || e.width !== width || e.height !== height) return null;
    return e.pixels;
  }
  store(slot, tag, width, height, pixels) {
    if (slot >= kTileCacheSlots || !pixels || pixels.length < width * height * 4) return;
    const e = this.entries[slot];
    const n = width * height * 4;
    if (e && e.pixels.length === n) {
      e.pixels.set(pixels.subarray(0, n));
      e.tag = tag;
      e.width = width;
      e.height = height;
    } else {
      this.entries[slot] = { tag, width, height, pixels: pixels.slice(0, n) };
    }
  }
}
