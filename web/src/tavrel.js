// The 64-pixel cell grid and the two Tavrel messages: TavrelBatch (type 12), the header of one host
// frame, and TavrelCell (type 11), one cell. Parsers take the body after the 5-byte framing.

import { ByteReader } from './bytes.js';
import { readMoveRect } from './wire.js';

export const kCellSize = 64;
export const Codec = Object.freeze({ Solid: 0, Palette: 1, Predicted: 2, Lz4: 3, CacheHit: 4 });
export const kFlagReserved = 0x02;
export const kFlagCacheSlot = 0x04;
export const kMaxMoves = 256;

export class CellGrid {
  constructor(width = 0, height = 0) {
    this.reset(width, height);
  }
  reset(width, height) {
    this.width = width;
    this.height = height;
    this.columns = Math.floor((width + 63) / 64);
    this.rows = Math.floor((height + 63) / 64);
  }
  get cellCount() {
    return this.columns * this.rows;
  }
  // { x, y, width, height } or null outside the grid.
  rect(index) {
    if (index >= this.cellCount) return null;
    const x = (index % this.columns) * 64;
    const y = Math.floor(index / this.columns) * 64;
    return { x, y, width: Math.min(64, this.width - x), height: Math.min(64, this.height - y) };
  }
}

export function parseTavrelBatch(body) {
  if (body.length < 24) return null;
  const r = new ByteReader(body);
  const h = {
    sequence: r.u32(), frameNumber: r.u32(), previousFrame: r.u32(), cellCount: r.u16(),
    captureTimeUs: r.u64(), moves: [],
  };
  const n = r.u16();
  if (n > kMaxMoves || body.length !== 24 + 12 * n) return null;
  for (let i = 0; i < n; i++) h.moves.push(readMoveRect(r));
  return r.ok ? h : null;
}

export function parseTavrelCell(body) {
  if (body.length < 12) return null;
  const r = new ByteReader(body);
  const c = { sequence: r.u32(), frameNumber: r.u32(), cellIndex: r.u16(), codec: r.u8(), flags: r.u8(), cacheSlot: 0 };
  if (c.flags & kFlagReserved) {
    r.u32();
    r.u32();
  }
  if (c.flags & kFlagCacheSlot) c.cacheSlot = r.u16();
  if (!r.ok) return null;
  c.payload = r.rest();
  return c;
}
