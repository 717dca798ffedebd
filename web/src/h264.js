// H.264 decoding through WebCodecs. The host sends Annex B access units; the decoder is configured
// from the first IDR's sequence parameter set and rebuilt after an error, when it needs an IDR
// again.

// The "avc1.PPCCLL" codec string of the first SPS in an Annex B access unit, or null.
export function codecStringOf(au) {
  for (let i = 0; i + 4 < au.length; i++) {
    if (au[i] === 0 && au[i + 1] === 0 && au[i + 2] === 1 && (au[i + 3] & 0x1f) === 7 && i + 6 < au.length) {
      const hex = (b) => b.toString(16).padStart(2, '0');
      return `avc1.${hex(au[i + 4])}${hex(au[i + 5])}${hex(au[i + 6])}`;
    }
  }
  return null;
}

export const kProbeCodecs = ['avc1.42e01f', 'avc1.42e033', 'avc1.640033'];

// Whether this browser can decode the host's H.264 layer.
export async function canDecodeH264() {
  if (typeof VideoDecoder === 'undefined' || typeof EncodedVideoChunk === 'undefined') return false;
  try {
    for (const codec of kProbeCodecs) {
      const r = await VideoDecoder.isConfigSupported({ codec, optimizeForLatency: true });
      if (!r.supported) return false;
    }
    return true;
  } catch {
    return false;
  }
}

export class H264Decoder {
  // onOutput(token, videoFrame); onError() after the decoder failed and was dropped.
  constructor(onOutput, onError) {
    this.onOutput = onOutput;
    this.onError = onError;
    this.decoder = null;
  }

  decode(au, key, token) {
    if (!this.decoder) {
      if (!key) return false;
      const codec = codecStringOf(au);
      if (!codec) return false;
      const d = new VideoDecoder({
        output: (frame) => this.onOutput(frame.timestamp, frame),
        error: () => {
          if (this.decoder === d) this.decoder = null;
          this.onError();
        },
      });
      try {
        d.configure({ codec, optimizeForLatency: true, hardwareAcceleration: 'no-preference' });
      } catch {
        return false;
      }
      this.decoder = d;
    }
    try {
      this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: token, data: au }));
      return true;
    } catch {
      this.reset();
      return false;
    }
  }

  reset() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
  }
}
