// The video layer's transport: the reassembly store of the 16 most recent video frames, and the
// rebuild of lost fragments from XorParity and from RsParity (GF(256), polynomial 0x11D, Cauchy
// coefficients), bit for bit as the host builds them.

import { ByteReader, diff32 } from './bytes.js';

export const kMaxFrames = 16;
export const kMaxFragments = 4096;
export const kMaxSlice = 1080;

// ---- GF(256) -----------------------------------------------------------------------------------

const EXP = new Uint8Array(512);
const LOG = new Uint8Array(256);
{
  let x = 1;
  for (let i = 0; i < 255; i++) {
    EXP[i] = x;
    LOG[x] = i;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
}

export function gfMul(a, b) {
  return a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]];
}
export function gfInv(a) {
  return EXP[255 - LOG[a]];
}
// Coefficient parity shard j applies to data shard i in a group of n data shards.
export function cauchy(n, j, i) {
  return gfInv(((n + j) ^ i) & 0xff);
}
function mulAddRow(dst, src, length, c) {
  if (c === 0) return;
  const lc = LOG[c];
  for (let p = 0; p < length; p++) {
    const s = src[p];
    if (s !== 0) dst[p] ^= EXP[LOG[s] + lc];
  }
}
function scaleRow(row, length, c) {
  const lc = LOG[c];
  for (let p = 0; p < length; p++) if (row[p] !== 0) row[p] = EXP[LOG[row[p]] + lc];
}

// Solves for the missing data shards of one group. shards: k + m arrays (null when absent).
export function rsDecode(shards, k, shardLength) {
  const m = shards.length - k;
  if (k === 0 || k + m > 255) return false;
  const missing = [];
  for (let i = 0; i < k; i++) {
    if (!shards[i]) missing.push(i);
    else if (shards[i].length !== shardLength) return false;
  }
  const e = missing.length;
  if (e === 0) return true;
  const used = [];
  for (let j = 0; j < m && used.length < e; j++) {
    if (!shards[k + j]) continue;
    if (shards[k + j].length !== shardLength) return false;
    used.push(j);
  }
  if (used.length < e) return false;
  const syndrome = [];
  const matrix = [];
  for (let r = 0; r < e; r++) {
    const j = used[r];
    const s = shards[k + j].slice();
    for (let i = 0; i < k; i++) if (shards[i]) mulAddRow(s, shards[i], shardLength, cauchy(k, j, i));
    syndrome.push(s);
    matrix.push(Uint8Array.from(missing, (mi) => cauchy(k, j, mi)));
  }
  for (let col = 0; col < e; col++) {
    let pivot = col;
    while (pivot < e && matrix[pivot][col] === 0) pivot++;
    if (pivot === e) return false;
    if (pivot !== col) {
      [matrix[pivot], matrix[col]] = [matrix[col], matrix[pivot]];
      [syndrome[pivot], syndrome[col]] = [syndrome[col], syndrome[pivot]];
    }
    const inv = gfInv(matrix[col][col]);
    scaleRow(matrix[col], e, inv);
    scaleRow(syndrome[col], shardLength, inv);
    for (let r = 0; r < e; r++) {
      if (r === col) continue;
      const f = matrix[r][col];
      if (f === 0) continue;
      mulAddRow(matrix[r], matrix[col], e, f);
      mulAddRow(syndrome[r], syndrome[col], shardLength, f);
    }
  }
  for (let c = 0; c < e; c++) shards[missing[c]] = syndrome[c];
  return true;
}

// ---- Message headers ---------------------------------------------------------------------------

function header(p) {
  const r = new ByteReader(p);
  return { r, sequence: r.u32(), frameNumber: r.u32() };
}

export function parseVideoFragment(p) {
  const { r, sequence, frameNumber } = header(p);
  const index = r.u16(), count = r.u16(), flags = r.u8();
  if (!r.ok || count < 1 || count > kMaxFragments || index >= count) return null;
  return { sequence, frameNumber, index, count, flags, slice: p.subarray(13) };
}

export function parseXorParity(p) {
  const { r, sequence, frameNumber } = header(p);
  const first = r.u16(), count = r.u16(), k = r.u8(), lengths = r.u16();
  if (!r.ok || count < 1 || count > kMaxFragments) return null;
  return { sequence, frameNumber, first, count, k, lengths, parity: p.subarray(15) };
}

export function parseRsParity(p) {
  const { r, sequence, frameNumber } = header(p);
  const first = r.u16(), count = r.u16(), k = r.u8(), m = r.u8(), j = r.u8();
  if (!r.ok || count < 1 || count > kMaxFragments) return null;
  return { sequence, frameNumber, first, count, k, m, j, shard: p.subarray(15) };
}

// ---- Reassembly store --------------------------------------------------------------------------

export class VideoReassemblyStore {
  constructor(log = () => {}) {
    this.log = log;
    this.frames = new Map(); // frame number -> frame
    this.lastHandedOn = 0;
    this.started = false;
    this.rebuilt = 0;
    this.rebuiltAfterLastParity = 0;
  }

  isStale(n) {
    return this.started && diff32(n, this.lastHandedOn) <= 0;
  }

  findOrCreate(n, count, now) {
    let f = this.frames.get(n);
    if (!f) {
      f = { count, slots: new Array(count).fill(null), filled: 0, flags: 0, createdUs: now, completedUs: 0, xor: new Map(), rs: new Map() };
      this.frames.set(n, f);
    }
    return f;
  }

  static complete(f) {
    return f.count > 0 && f.filled === f.count;
  }

  // ctx: { ready, screenKnown, now }. Each returns the sequence number to report, or null.
  onFragment(p, ctx, deliver) {
    if (!ctx.ready) return null;
    const h = parseVideoFragment(p);
    if (!h || !ctx.screenKnown) return null;
    if (p.length < 14 || p.length > 13 + kMaxSlice) return h.sequence;
    if (this.isStale(h.frameNumber)) return h.sequence;
    const f = this.findOrCreate(h.frameNumber, h.count, ctx.now);
    if (f.count !== h.count || f.slots[h.index]) return h.sequence;
    f.slots[h.index] = h.slice.slice();
    f.flags = h.flags;
    f.filled++;
    if (VideoReassemblyStore.complete(f)) f.completedUs = ctx.now;
    this.recover(f, ctx.now);
    this.finish(deliver);
    return h.sequence;
  }

  onXorParity(p, ctx, deliver) {
    if (!ctx.ready) return null;
    const h = parseXorParity(p);
    if (!h || h.k < 1 || h.k > 32 || h.first + h.k > h.count) return null;
    if (p.length < 16 || p.length > 15 + kMaxSlice || !ctx.screenKnown) return null;
    if (!this.isStale(h.frameNumber)) {
      const f = this.findOrCreate(h.frameNumber, h.count, ctx.now);
      if (f.count === h.count) {
        f.xor.set(h.first, { k: h.k, lengths: h.lengths, parity: h.parity.slice() });
        this.recover(f, ctx.now);
        this.finish(deliver);
      }
    }
    this.logRebuilt();
    return h.sequence;
  }

  onRsParity(p, ctx, deliver) {
    if (!ctx.ready) return null;
    const h = parseRsParity(p);
    if (!h || h.shard.length < 2 || h.k < 1 || h.m < 1 || h.m > 4 || h.j >= h.m || h.k + h.m >= 256 || h.first + h.k > h.count)
      return null;
    if (p.length < 18 || p.length > 17 + kMaxSlice || !ctx.screenKnown) return null;
    if (!this.isStale(h.frameNumber)) {
      const f = this.findOrCreate(h.frameNumber, h.count, ctx.now);
      if (f.count === h.count) {
        let g = f.rs.get(h.first);
        if (!g || g.k !== h.k || g.m !== h.m || g.shardLength !== h.shard.length) {
          g = { k: h.k, m: h.m, shardLength: h.shard.length, shards: new Array(h.m).fill(null) };
          f.rs.set(h.first, g);
        }
        g.shards[h.j] = h.shard.slice();
        this.recover(f, ctx.now);
        this.finish(deliver);
      }
    }
    this.logRebuilt();
    return h.sequence;
  }

  finish(deliver) {
    if (deliver) deliver();
    while (this.frames.size > kMaxFrames) {
      let lowest = null;
      for (const n of this.frames.keys()) if (lowest === null || n < lowest) lowest = n;
      this.frames.delete(lowest);
    }
  }

  logRebuilt() {
    if (this.rebuilt === this.rebuiltAfterLastParity) return;
    this.rebuiltAfterLastParity = this.rebuilt;
    if (this.rebuilt < 4 || this.rebuilt % 50 === 0) this.log('info', 'ViewerSession', `Video FEC rebuilt ${this.rebuilt} fragment(s) so far.`);
  }

  storeRebuilt(f, index, slice, now) {
    f.slots[index] = slice;
    this.rebuilt++;
    f.filled++;
    if (VideoReassemblyStore.complete(f)) f.completedUs = now;
  }

  recover(f, now) {
    const byIndex = (m) => [...m.entries()].sort((a, b) => a[0] - b[0]);
    for (const [first, g] of byIndex(f.xor)) this.recoverXor(f, first, g, now);
    for (const [first, g] of byIndex(f.rs)) this.recoverRs(f, first, g, now);
  }

  recoverXor(f, first, g, now) {
    const end = first + g.k;
    if (end > f.slots.length) return;
    let missing = -1, empty = 0;
    for (let i = first; i < end; i++) {
      if (!f.slots[i]) {
        missing = i;
        if (++empty > 1) return;
      }
    }
    if (empty !== 1) return;
    const buffer = g.parity.slice();
    let length = g.lengths;
    for (let i = first; i < end; i++) {
      if (i === missing) continue;
      const s = f.slots[i];
      const n = Math.min(s.length, buffer.length);
      for (let p = 0; p < n; p++) buffer[p] ^= s[p];
      length ^= s.length & 0xffff;
    }
    if (length === 0 || length > buffer.length) return;
    this.storeRebuilt(f, missing, buffer.subarray(0, length), now);
  }

  recoverRs(f, first, g, now) {
    const k = g.k;
    const end = first + k;
    if (end > f.slots.length || g.shardLength < 2) return;
    let empty = 0, held = 0;
    for (let i = first; i < end; i++) if (!f.slots[i]) empty++;
    for (const s of g.shards) if (s) held++;
    if (empty === 0 || held < empty) return;
    const L = g.shardLength;
    const shards = new Array(k + g.m).fill(null);
    const was = [];
    for (let i = 0; i < k; i++) {
      const s = f.slots[first + i];
      was.push(!!s);
      if (!s) continue;
      if (s.length > L - 2) return;
      const shard = new Uint8Array(L);
      shard[0] = s.length & 0xff;
      shard[1] = s.length >> 8;
      shard.set(s, 2);
      shards[i] = shard;
    }
    for (let j = 0; j < g.m; j++) {
      if (!g.shards[j]) continue;
      if (g.shards[j].length !== L) return;
      shards[k + j] = g.shards[j];
    }
    if (!rsDecode(shards, k, L)) return;
    for (let i = 0; i < k; i++) {
      if (was[i]) continue;
      const s = shards[i];
      const length = s[0] | (s[1] << 8);
      if (length === 0 || length + 2 > L || length > kMaxSlice) continue;
      this.storeRebuilt(f, first + i, s.slice(2, 2 + length), now);
    }
  }

  // Takes a complete frame out: { frameNumber, flags, payload } or null.
  handOn(n) {
    const f = this.frames.get(n);
    if (!f || !VideoReassemblyStore.complete(f)) return null;
    let total = 0;
    for (const s of f.slots) total += s.length;
    const payload = new Uint8Array(total);
    let at = 0;
    for (const s of f.slots) {
      payload.set(s, at);
      at += s.length;
    }
    this.lastHandedOn = n;
    this.started = true;
    for (const key of [...this.frames.keys()]) if (diff32(key, n) <= 0) this.frames.delete(key);
    return { frameNumber: n, flags: f.flags, payload };
  }
}
