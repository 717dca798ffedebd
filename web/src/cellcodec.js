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
  let highest = 0;
  let p = 0;
  // Whole bytes first, then the bits of the last one; indices LSB first.
  for (let i = 1 + 3 * colours; p < count; i++) {
    let byte = block[i];
    const n = Math.min(perByte, count - p);
    for (let j = 0; j < n; j++, byte >>= bits) {
      const index = byte & mask;
      if (index > highest) highest = index;
      out[p++] = palette[index];
    }
  }
  return highest < colours;
}

// Rows of one channel each, the row above and the row being rebuilt, swapped per row.
let rowsA = [new Int32Array(64), new Int32Array(64), new Int32Array(64)];
let rowsB = [new Int32Array(64), new Int32Array(64), new Int32Array(64)];

export function decodePredicted(payload, w, h, tile) {
  if (!validSize(w, h)) return false;
  const need = w * h * 3;
  const r = openEnvelope(payload, need);
  if (!r || r.length !== need) return false;
  // Signed 32-bit stores: an unsigned pixel above 2^31 would be a boxed number in the hot loop.
  const out = new Int32Array(tile.buffer, tile.byteOffset, w * h);
  // Residuals come as blue, green, red per pixel. Each channel is rebuilt in a row of its own so
  // that the above and above-left values come from small arrays and the left one from a local.
  let [ub, ug, ur] = rowsA;
  let [cb, cg, cr] = rowsB;
  let q = 0, p = 0;
  let b = 0, g = 0, rr = 0;
  for (let x = 0; x < w; x++, q += 3) {
    b = (b + r[q]) & 255;
    g = (g + r[q + 1]) & 255;
    rr = (rr + r[q + 2]) & 255;
    ub[x] = b;
    ug[x] = g;
    ur[x] = rr;
    out[p++] = 0xff000000 | (b << 16) | (g << 8) | rr;
  }
  for (let y = 1; y < h; y++) {
    b = (ub[0] + r[q]) & 255;
    g = (ug[0] + r[q + 1]) & 255;
    rr = (ur[0] + r[q + 2]) & 255;
    cb[0] = b;
    cg[0] = g;
    cr[0] = rr;
    out[p++] = 0xff000000 | (b << 16) | (g << 8) | rr;
    q += 3;
    for (let x = 1; x < w; x++, q += 3) {
      let A = b, B = ub[x], C = ub[x - 1];
      let lo = A < B ? A : B, hi = A < B ? B : A;
      b = ((C >= hi ? lo : C <= lo ? hi : A + B - C) + r[q]) & 255;
      A = g; B = ug[x]; C = ug[x - 1];
      lo = A < B ? A : B; hi = A < B ? B : A;
      g = ((C >= hi ? lo : C <= lo ? hi : A + B - C) + r[q + 1]) & 255;
      A = rr; B = ur[x]; C = ur[x - 1];
      lo = A < B ? A : B; hi = A < B ? B : A;
      rr = ((C >= hi ? lo : C <= lo ? hi : A + B - C) + r[q + 2]) & 255;
      cb[x] = b;
      cg[x] = g;
      cr[x] = rr;
      out[p++] = 0xff000000 | (b << 16) | (g << 8) | rr;
    }
    [ub, cb] = [cb, ub];
    [ug, cg] = [cg, ug];
    [ur, cr] = [cr, ur];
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
