// Decoders of the per-cell codecs. Every decoder writes a w*h tile of RGBA pixels (the canvas's
// byte order; the wire's pixels are blue, green, red), alpha 255, row pitch w*4, and returns false
// on any rule the payload breaks. Cells are 1..64 pixels wide and high.

import { lz4DecompressBlock } from './lz4.js';
import { zstdDecompress } from './zstd.js';

export const kMaxPaletteBlockSize = 1 + 3 * 256 + 64 * 64; // 4865
const kStored = 0x00;
const kZstd = 0x01;

function validSize(w, h) {
  return w >= 1 && w <= 64 && h >= 1 && h <= 64;
}

export function paletteIndexBits(colours) {
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

export function paletteBlockSize(colours, w, h) {
  return 1 + 3 * colours + ((w * h * paletteIndexBits(colours) + 7) >> 3);
}

// The raw block inside a zstd envelope, or null. A stored block must fit the capacity; a
// compressed one is decompressed into at most capacity bytes.
function openEnvelope(payload, capacity) {
  if (payload.length < 1) return null;
  const data = payload.subarray(1);
  if (payload[0] === kStored) return data.length <= capacity ? data : null;
  if (payload[0] !== kZstd) return null;
  return zstdDecompress(data, capacity);
}

// Colours as little-endian u32 of R, G, B, A bytes, so a Uint32Array over the tile takes them whole.
function rgba(b, g, r) {
  return (0xff000000 | (b << 16) | (g << 8) | r) >>> 0;
}

export function decodeSolid(payload, w, h, tile) {
  if (!validSize(w, h) || payload.length !== 3) return false;
  new Uint32Array(tile.buffer, tile.byteOffset, w * h).fill(rgba(payload[0], payload[1], payload[2]));
  return true;
}

export function decodePalette(payload, w, h, tile) {
  if (!validSize(w, h)) return false;
  const block = openEnvelope(payload, kMaxPaletteBlockSize);
  if (!block || block.length === 0 || block[0] === 0) return false;
  const colours = block[0] + 1;
  if (block.length !== paletteBlockSize(colours, w, h)) return false;
  const palette = new Uint32Array(256);
  for (let i = 0, e = 1; i < colours; i++, e += 3) palette[i] = rgba(block[e], block[e + 1], block[e + 2]);
  const bits = paletteIndexBits(colours);
  const perByte = 8 / bits;
  const mask = (1 << bits) - 1;
  const count = w * h;
  const out = new Uint32Array(tile.buffer, tile.byteOffset, count);
  const packed = 1 + 3 * colours;
  let highest = 0;
  for (let p = 0; p < count; p++) {
    const byte = block[packed + ((p / perByte) | 0)];
    const index = (byte >> ((p % perByte) * bits)) & mask;
    if (index > highest) highest = index;
    out[p] = palette[index];
  }
  return highest < colours;
}

export function decodePredicted(payload, w, h, tile) {
  if (!validSize(w, h)) return false;
  const need = w * h * 3;
  const r = openEnvelope(payload, need);
  if (!r || r.length !== need) return false;
  const pitch = w * 4;
  let q = 0;
  for (let y = 0; y < h; y++) {
    const row = y * pitch;
    for (let x = 0; x < w; x++, q += 3) {
      const o = row + 4 * x;
      // Residuals come as blue, green, red; the tile holds red, green, blue.
      for (let c = 0; c < 3; c++) {
        const t = o + 2 - c;
        let pred;
        if (y === 0) {
          pred = x === 0 ? 0 : tile[t - 4];
        } else if (x === 0) {
          pred = tile[t - pitch];
        } else {
          const a = tile[t - 4], b = tile[t - pitch], cc = tile[t - pitch - 4];
          const lo = a < b ? a : b;
          const hi = a < b ? b : a;
          pred = cc >= hi ? lo : cc <= lo ? hi : a + b - cc;
        }
        tile[t] = (pred + r[q + c]) & 0xff;
      }
      tile[o + 3] = 0xff;
    }
  }
  return true;
}

let lz4Scratch = new Uint8Array(64 * 64 * 4);

export function decodeLz4(payload, w, h, tile) {
  if (!validSize(w, h)) return false;
  const need = w * h * 4;
  const raw = lz4Scratch.subarray(0, need);
  if (lz4DecompressBlock(payload, raw) !== need) return false;
  for (let i = 0; i < need; i += 4) {
    tile[i] = raw[i + 2];
    tile[i + 1] = raw[i + 1];
    tile[i + 2] = raw[i];
    tile[i + 3] = 0xff;
  }
  return true;
}
