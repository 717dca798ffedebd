// Bounded little-endian reading and writing over Uint8Array views. A read past the end does not
// throw: it returns 0 and leaves the reader failed, so a parser checks `ok` once at its end.

export class ByteReader {
  constructor(bytes, offset = 0, end = bytes.length) {
    this.bytes = bytes;
    this.pos = offset;
    this.end = end;
    this.ok = true;
  }
  remaining() {
    return this.ok ? this.end - this.pos : 0;
  }
  take(n) {
    if (!this.ok || n > this.end - this.pos) {
      this.ok = false;
      return false;
    }
    return true;
  }
  u8() {
    if (!this.take(1)) return 0;
    return this.bytes[this.pos++];
  }
  u16() {
    if (!this.take(2)) return 0;
    const b = this.bytes, p = this.pos;
    this.pos += 2;
    return b[p] | (b[p + 1] << 8);
  }
  i16() {
    const v = this.u16();
    return v >= 0x8000 ? v - 0x10000 : v;
  }
  // Two u16 halves, each checked, as the native parsers read them.
  u32() {
    const lo = this.u16();
    const hi = this.u16();
    return (lo + hi * 0x10000) >>> 0;
  }
  i32() {
    return this.u32() | 0;
  }
  // u64 as a Number: exact below 2^53, which covers microsecond clocks for centuries.
  u64() {
    const lo = this.u32();
    const hi = this.u32();
    return hi * 0x100000000 + lo;
  }
  bytesView(n) {
    if (!this.take(n)) return new Uint8Array(0);
    const v = this.bytes.subarray(this.pos, this.pos + n);
    this.pos += n;
    return v;
  }
  rest() {
    return this.bytesView(this.remaining());
  }
}

export class ByteWriter {
  constructor(capacity = 64) {
    this.bytes = new Uint8Array(capacity);
    this.length = 0;
  }
  grow(n) {
    if (this.length + n <= this.bytes.length) return;
    let cap = this.bytes.length * 2;
    while (cap < this.length + n) cap *= 2;
    const b = new Uint8Array(cap);
    b.set(this.bytes.subarray(0, this.length));
    this.bytes = b;
  }
  u8(v) {
    this.grow(1);
    this.bytes[this.length++] = v & 0xff;
    return this;
  }
  u16(v) {
    this.grow(2);
    this.bytes[this.length++] = v & 0xff;
    this.bytes[this.length++] = (v >>> 8) & 0xff;
    return this;
  }
  u32(v) {
    v >>>= 0;
    this.u16(v & 0xffff);
    return this.u16(v >>> 16);
  }
  u64(v) {
    const hi = Math.floor(v / 0x100000000);
    this.u32(v - hi * 0x100000000);
    return this.u32(hi);
  }
  raw(bytes) {
    this.grow(bytes.length);
    this.bytes.set(bytes, this.length);
    this.length += bytes.length;
    return this;
  }
  // Overwrites a u32 written earlier (the framing's payload length).
  patchU32(at, v) {
    v >>>= 0;
    this.bytes[at] = v & 0xff;
    this.bytes[at + 1] = (v >>> 8) & 0xff;
    this.bytes[at + 2] = (v >>> 16) & 0xff;
    this.bytes[at + 3] = (v >>> 24) & 0xff;
  }
  finish() {
    return this.bytes.slice(0, this.length);
  }
}

// Signed 32-bit difference a - b, for sequence and frame numbers that wrap.
export function diff32(a, b) {
  return (a - b) | 0;
}
