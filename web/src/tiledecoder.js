// Turns one TavrelCell into a tile: cache hits come from the viewer's cell cache, every other codec
// is decoded and, when the host asked for it, kept in the cache.

import { Codec, kFlagCacheSlot } from './tavrel.js';
import { decodeLz4, decodePalette, decodePredicted, decodeSolid } from './cellcodec.js';

export class TavrelDecoder {
  constructor(log = () => {}) {
    this.log = log;
  }

  // Codecs 0..3 into tile (w*h*4 bytes). One warning on failure.
  decodeTile(cellIndex, codec, payload, w, h, tile) {
    let ok = false;
    if (w >= 1 && w <= 64 && h >= 1 && h <= 64 && tile.length >= w * h * 4) {
      switch (codec) {
        case Codec.Solid: ok = decodeSolid(payload, w, h, tile); break;
        case Codec.Palette: ok = decodePalette(payload, w, h, tile); break;
        case Codec.Predicted: ok = decodePredicted(payload, w, h, tile); break;
        case Codec.Lz4: ok = decodeLz4(payload, w, h, tile); break;
        default: ok = false;
      }
    }
    if (!ok) {
      this.log('warn', 'TavrelDecoder',
        `Tile decode failed: cell ${cellIndex} codec ${codec}, ${payload.length} bytes, ${w}x${h}`);
    }
    return ok;
  }

  // cell: a parsed TavrelCell; rect: its rectangle; tile: w*h*4 bytes to fill.
  decodeCell(cell, rect, cache, tile) {
    if (cell.codec === Codec.CacheHit) {
      let found = null;
      if (cell.payload.length === 4) {
        const slot = cell.payload[0] | (cell.payload[1] << 8);
        const tag = cell.payload[2] | (cell.payload[3] << 8);
        found = cache.find(slot, tag, rect.width, rect.height);
      }
      if (!found) {
        this.log('warn', 'ViewerSession', `Unresolvable cache hit for cell ${cell.cellIndex}; the host will re-send it.`);
        return false;
      }
      tile.set(found.subarray(0, rect.width * rect.height * 4));
      return true;
    }
    if (!this.decodeTile(cell.cellIndex, cell.codec, cell.payload, rect.width, rect.height, tile)) return false;
    if (cell.flags & kFlagCacheSlot) cache.store(cell.cacheSlot, cell.sequence & 0xffff, rect.width, rect.height, tile);
    return true;
  }
}
