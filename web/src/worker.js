// The decode worker: the receive path and the compositor, off the page's main thread. The page
// forwards every binary message of "video" and "input" here and sends what this worker asks it to.

import { Compositor } from './compositor.js';
import { H264Decoder } from './h264.js';
import { ReceivePath, kTickUs } from './receive.js';
import { zstdReady } from './zstd.js';

const clock = () => Math.round(performance.now() * 1000);
let path = null;
let compositor = null;
let ticker = null;
const open = { video: false, input: false, pointer: false };
let presentsThisSecond = 0, composeUs = 0, framesSeen = 0, firstFull = false;
const queue = [];

class CanvasSurface {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { alpha: false, desynchronized: true });
    this.image = null;
  }
  resize(w, h) {
    this.canvas.width = w;
    this.canvas.height = h;
    this.ctx.fillStyle = '#000';
    this.ctx.fillRect(0, 0, w, h);
    this.image = null;
  }
  showPicture(picture, x, y, w, h) {
    if (!this.image || this.image.data !== picture.pixels) this.image = new ImageData(picture.pixels, picture.width, picture.height);
    this.ctx.putImageData(this.image, 0, 0, x, y, w, h);
  }
  showVideo(frame, rects) {
    const ctx = this.ctx;
    ctx.save();
    ctx.beginPath();
    for (const [x, y, w, h] of rects) ctx.rect(x, y, w, h);
    ctx.clip();
    ctx.drawImage(frame, 0, 0);
    ctx.restore();
  }
}

function post(msg, transfer) {
  self.postMessage(msg, transfer ?? []);
}

function log(level, tag, text) {
  post({ type: 'log', level, tag, text });
}

function start(msg) {
  compositor = new Compositor(new CanvasSurface(msg.canvas));
  const decoder = msg.videoEnabled ? new H264Decoder((token, frame) => path.video.decoded(token, frame), () => path.video.failed(clock())) : null;
  path = new ReceivePath({
    send(channel, bytes) {
      if (!open[channel]) return false;
      post({ type: 'send', channel, bytes }, [bytes.buffer]);
      return true;
    },
    log,
    state: (text) => post({ type: 'state', text }),
    resize(w, h) {
      compositor.resize(w, h);
      post({ type: 'size', width: w, height: h });
    },
    tile: (x, y, w, h, rgba) => compositor.tile(x, y, w, h, rgba),
    move: (m) => compositor.move(m),
    mask: (owners, columns, rows) => compositor.mask(owners, columns, rows),
    video: (picture) => compositor.video(picture),
    endOfFrame(frameNumber, headerPresent) {
      const t0 = performance.now();
      compositor.endOfFrame();
      composeUs += (performance.now() - t0) * 1000;
      presentsThisSecond++;
      framesSeen++;
      if (!firstFull && headerPresent && path.grid.cellCount > 0 && lastFrameCells >= path.grid.cellCount) {
        firstFull = true;
        post({ type: 'firstFull', frameNumber });
      }
      post({ type: 'frame', frameNumber });
    },
  }, { now: clock, videoEnabled: msg.videoEnabled, decoder });
  // The cell count of each delivered frame's header, for the first-full-picture figure.
  const deliver = path.sequencer.onDeliver;
  path.sequencer.onDeliver = (f) => {
    lastFrameCells = f.headerPresent ? f.header.cellCount : 0;
    deliver(f);
  };
  zstdReady().then(() => {
    for (const b of queue.splice(0)) path.handleMessage(b);
    ready = true;
  });
  setInterval(() => {
    post({ type: 'stats', fps: presentsThisSecond, composeMsPerFrame: presentsThisSecond ? composeUs / presentsThisSecond / 1000 : 0, frames: framesSeen, tiles: path.stats.tiles, decodeMsPerCell: path.stats.decodes ? path.stats.decodeUs / path.stats.decodes / 1000 : 0, rttMs: path.rtt.smoothedUs / 1000, videoFrames: path.stats.videoFrames });
    presentsThisSecond = 0;
    composeUs = 0;
  }, 1000);
}
let ready = false;
let lastFrameCells = 0;

self.onmessage = (e) => {
  const msg = e.data;
  switch (msg.type) {
    case 'start':
      start(msg);
      break;
    case 'message': {
      const bytes = new Uint8Array(msg.bytes);
      if (ready) path.handleMessage(bytes);
      else queue.push(bytes);
      break;
    }
    case 'channel':
      open[msg.label] = msg.open;
      if (msg.label === 'video' && msg.open && path && !ticker) {
        path.videoChannelOpened();
        ticker = setInterval(() => path.tick(), kTickUs / 1000);
      }
      break;
    case 'snapshot': {
      const c = compositor.surface.canvas;
      const data = compositor.surface.ctx.getImageData(0, 0, c.width, c.height).data;
      post({ type: 'snapshot', id: msg.id, width: c.width, height: c.height, pixels: data.buffer }, [data.buffer]);
      break;
    }
    case 'stop':
      if (ticker) clearInterval(ticker);
      ticker = null;
      self.close();
      break;
  }
};
