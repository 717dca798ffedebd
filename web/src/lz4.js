// LZ4 block decoding with the rules of the reference library's bounds-checked decoder: every
// literal run and match stays inside the input and the output, a match never reaches before the
// start of the output, the last five output bytes are literals and the block ends with a literal
// run that consumes the input exactly. A match offset of 0 (undefined in the format) fails.
// Returns the number of bytes written, or -1.

const kLastLiterals = 5;
const kMfLimit = 12;

export function lz4DecompressBlock(src, dst) {
  const iend = src.length;
  const oend = dst.length;
  if (iend === 0) return -1;
  if (oend === 0) return iend === 1 && src[0] === 0 ? 0 : -1;
  let ip = 0;
  let op = 0;
  for (;;) {
    if (ip >= iend) return -1;
    const token = src[ip++];
    let length = token >> 4;
    if (length === 15) {
      for (;;) {
        if (ip >= iend - 15) return -1;
        const s = src[ip++];
        length += s;
        if (s !== 255) break;
      }
    }
    if (op + length > oend - kMfLimit || ip + length > iend - (2 + 1 + kLastLiterals)) {
      // Only the last sequence may come this close to either end, and it is literals only.
      if (ip + length !== iend || op + length > oend) return -1;
      dst.set(src.subarray(ip, ip + length), op);
      op += length;
      return op;
    }
    dst.set(src.subarray(ip, ip + length), op);
    ip += length;
    op += length;

    const offset = src[ip] | (src[ip + 1] << 8);
    ip += 2;
    length = token & 15;
    if (length === 15) {
      for (;;) {
        if (ip >= iend - kLastLiterals + 1) return -1;
        const s = src[ip++];
        length += s;
        if (s !== 255) break;
      }
    }
    length += 4;
    if (offset === 0 || offset > op) return -1;
    const end = op + length;
    if (end > oend - kLastLiterals) return -1;
    let m = op - offset;
    if (offset >= length) {
      dst.copyWithin(op, m, m + length);
      op = end;
    } else {
      while (op < end) dst[op++] = dst[m++];
    }
  }
}
