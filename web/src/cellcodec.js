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

// Colours as little-endian 32-bit words of R, G, B, A bytes, so an Int32Array over the tile takes
// them whole. Signed on purpose: a word above 2^31 read from a Uint32Array is no small integer to
// the engine, and the hot loops would box it.
function rgba(b, g, r) {
  return 0xff000000 | (b << 16) | (g << 8) | r;
}

export function decodeSolid(payload, w, h, tile) {
  if (!validSize(w, h) || payload.length !== 3) return false;
  new Int32Array(tile.buffer, tile.byteOffset, w * h).fill(rgba(payload[0], payload[1], payload[2]));
  return true;
}

// One table for every palette cell: entries past the cell's colour count are never read unless an
// index is out of range, which each loop below detects by itself.
const palette = new Int32Array(256);

export function decodePalette(payload, w, h, tile) {
  if (!validSize(w, h)) return false;
  const block = openEnvelope(payload, kMaxPaletteBlockSize);
  if (!block || block.length === 0 || block[0] === 0) return false;
  const colours = block[0] + 1;
  if (block.length !== paletteBlockSize(colours, w, h)) return false;
  for (let i = 0, e = 1; i < colours; i++, e += 3) palette[i] = rgba(block[e], block[e + 1], block[e + 2]);
  const count = w * h;
  const out = new Int32Array(tile.buffer, tile.byteOffset, count);
  const start = 1 + 3 * colours;
  // Indices LSB first, one loop per index width with the whole bytes unrolled. An index is out of
  // range when colours - 1 - index is negative: the sign bits are OR-ed together.
  switch (paletteIndexBits(colours)) {
    case 1:
      return unpack1(block, start, count, out);
    case 2:
      return unpack2(block, start, count, out, colours);
    case 4:
      return unpack4(block, start, count, out, colours);
    default:
      return unpack8(block, start, count, out, colours);
  }
}

// Two colours: both indices are valid.
function unpack1(block, i, count, out) {
  const p0 = palette[0], p1 = palette[1];
  const whole = count & ~7;
  let p = 0;
  for (; p < whole; p += 8, i++) {
    const b = block[i];
    out[p] = b & 1 ? p1 : p0;
    out[p + 1] = b & 2 ? p1 : p0;
    out[p + 2] = b & 4 ? p1 : p0;
    out[p + 3] = b & 8 ? p1 : p0;
    out[p + 4] = b & 16 ? p1 : p0;
    out[p + 5] = b & 32 ? p1 : p0;
    out[p + 6] = b & 64 ? p1 : p0;
    out[p + 7] = b & 128 ? p1 : p0;
  }
  for (let b = block[i]; p < count; p++, b >>= 1) out[p] = b & 1 ? p1 : p0;
  return true;
}

function unpack2(block, i, count, out, colours) {
  const whole = count & ~3;
  const top = colours - 1;
  let bad = 0, p = 0;
  for (; p < whole; p += 4, i++) {
    const b = block[i];
    const k0 = b & 3, k1 = (b >> 2) & 3, k2 = (b >> 4) & 3, k3 = b >> 6;
    out[p] = palette[k0];
    out[p + 1] = palette[k1];
    out[p + 2] = palette[k2];
    out[p + 3] = palette[k3];
    bad |= (top - k0) | (top - k1) | (top - k2) | (top - k3);
  }
  for (let b = block[i]; p < count; p++, b >>= 2) {
    out[p] = palette[b & 3];
    bad |= top - (b & 3);
  }
  return bad >= 0;
}

function unpack4(block, i, count, out, colours) {
  const whole = count & ~1;
  const top = colours - 1;
  let bad = 0, p = 0;
  for (; p < whole; p += 2, i++) {
    const b = block[i];
    const k0 = b & 15, k1 = b >> 4;
    out[p] = palette[k0];
    out[p + 1] = palette[k1];
    bad |= (top - k0) | (top - k1);
  }
  if (p < count) {
    const k0 = block[i] & 15;
    out[p] = palette[k0];
    bad |= top - k0;
  }
  return bad >= 0;
}

function unpack8(block, start, count, out, colours) {
  const pal = palette;
  const idx = block.subarray(start, start + count);
  const top = colours - 1;
  const whole = count & ~3;
  let bad = 0, p = 0;
  for (; p < whole; p += 4) {
    const k0 = idx[p], k1 = idx[p + 1], k2 = idx[p + 2], k3 = idx[p + 3];
    out[p] = pal[k0];
    out[p + 1] = pal[k1];
    out[p + 2] = pal[k2];
    out[p + 3] = pal[k3];
    bad |= (top - k0) | (top - k1) | (top - k2) | (top - k3);
  }
  for (; p < count; p++) {
    const k = idx[p];
    out[p] = pal[k];
    bad |= top - k;
  }
  return bad >= 0;
}

// The row above, one channel per array; rebuilt in place, left to right.
const aboveB = new Int32Array(64), aboveG = new Int32Array(64), aboveR = new Int32Array(64);

export function decodePredicted(payload, w, h, tile) {
  if (!validSize(w, h)) return false;
  const need = w * h * 3;
  const r = openEnvelope(payload, need);
  if (!r || r.length !== need) return false;
  const out = new Int32Array(tile.buffer, tile.byteOffset, w * h);
  const ub = aboveB, ug = aboveG, ur = aboveR;
  // Residuals come as blue, green, red per pixel. The median edge predictor median(a, b, a + b - c)
  // (a left, b above, c above-left) equals b clamped to [a + min(0, d), a + max(0, d)] with
  // d = b - c; min, max and the clamp are done with sign masks, since a branch on pixel values
  // mispredicts about every other time.
  let q = 0, p = 0, b = 0, g = 0, rr = 0;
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
    // The above-left values of the next pixel, taken before this row overwrites them.
    let cb = ub[0], cg = ug[0], cr = ur[0];
    b = (cb + r[q]) & 255;
    g = (cg + r[q + 1]) & 255;
    rr = (cr + r[q + 2]) & 255;
    ub[0] = b;
    ug[0] = g;
    ur[0] = rr;
    out[p++] = 0xff000000 | (b << 16) | (g << 8) | rr;
    q += 3;
    for (let x = 1; x < w; x++, q += 3) {
      let v = ub[x], d = v - cb, s = d >> 31, lo = b + (d & s), hi = b + (d & ~s), t = v - lo;
      cb = v;
      v = lo + (t & ~(t >> 31));
      t = v - hi;
      b = (hi + (t & (t >> 31)) + r[q]) & 255;

      v = ug[x];
      d = v - cg;
      s = d >> 31;
      lo = g + (d & s);
      hi = g + (d & ~s);
      t = v - lo;
      cg = v;
      v = lo + (t & ~(t >> 31));
      t = v - hi;
      g = (hi + (t & (t >> 31)) + r[q + 1]) & 255;

      v = ur[x];
      d = v - cr;
      s = d >> 31;
      lo = rr + (d & s);
      hi = rr + (d & ~s);
      t = v - lo;
      cr = v;
      v = lo + (t & ~(t >> 31));
      t = v - hi;
      rr = (hi + (t & (t >> 31)) + r[q + 2]) & 255;

      ub[x] = b;
      ug[x] = g;
      ur[x] = rr;
      out[p++] = 0xff000000 | (b << 16) | (g << 8) | rr;
    }
  }
  return true;
}

const lz4Scratch = new Uint8Array(64 * 64 * 4);
const lz4Words = new Int32Array(lz4Scratch.buffer);

export function decodeLz4(payload, w, h, tile) {
  if (!validSize(w, h)) return false;
  const need = w * h * 4;
  if (lz4DecompressBlock(payload, lz4Scratch.subarray(0, need)) !== need) return false;
  // Blue, green, red, x as one little-endian word each: swap blue and red, set alpha.
  const out = new Int32Array(tile.buffer, tile.byteOffset, w * h);
  for (let i = 0, n = w * h; i < n; i++) {
    const v = lz4Words[i];
    out[i] = 0xff000000 | (v & 0xff00) | ((v >> 16) & 0xff) | ((v & 0xff) << 16);
  }
  return true;
}
