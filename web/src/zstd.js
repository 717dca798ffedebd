// Zstandard decompression through the reference library built for WebAssembly (zstddec), loaded
// once per realm. decompress() never returns more than the capacity: a frame that would exceed it,
// and every malformed frame, yields null.

import { ZSTDDecoder } from 'zstddec';

let decoder = null;
let ready = null;

export function zstdReady() {
  if (!ready) {
    const d = new ZSTDDecoder();
    ready = d.init().then(() => {
      decoder = d;
    });
  }
  return ready;
}

export function zstdDecompress(src, capacity) {
  if (!decoder) throw new Error('zstd not initialised');
  if (capacity <= 0 || src.length === 0) return null;
  let out;
  try {
    // The library returns the error codes as negative sizes, which yield an empty result here.
    out = decoder.decode(src, capacity);
  } catch {
    return null;
  }
  if (out.length === 0 || out.length > capacity) return null;
  return out;
}
