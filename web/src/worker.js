// The decode worker: the receive path and the compositor, off the page's main thread. The page
// forwards every binary message of "video" and "input" here and sends what this worker asks it to.

import { Compositor } from './compositor.js';
import { H264Decoder } from './h264.js';
import { ReceivePath, kTickUs } from './receive.js';
import { zstdReady } from './zstd.js';

const realClock = () => Math.round(performance.now() * 1000);
// The receive path runs on arrival times: a message is timed when the page received it, not when
// this worker got to it, so a frame whose pieces all came in time never times out in this queue,
// and the host's delay estimate sees the network, not the decoder. Between messages the clock
// runs on from the last arrival.
let currentArrival = null, lastArrival = 0, lastHandledAt = 0;
function clock() {
  if (currentArrival !== null) return currentArrival;
  if (!lastArrival) return realClock();
  return Math.min(realClock(), lastArrival + (realClock() - lastHandledAt));
}
function handle(bytes, t) {
  const arrival = Math.min(realClock(), Math.round((t - performance.timeOrigin) * 1000));
  currentArrival = Math.max(arrival, lastArrival);
  lastArrival = currentArrival;
  try {
    path.handleMessage(bytes);
  } finally {
    currentArrival = null;
    lastHandledAt = realClock();
  }
}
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
      painted = new Uint8Array(Math.ceil(w / 64) * Math.ceil(h / 64));
      paintedCount = 0;
      post({ type: 'size', width: w, height: h });
    },
    tile(x, y, w, h, rgba) {
      compositor.tile(x, y, w, h, rgba);
      const c = Math.floor(y / 64) * compositor.columns + Math.floor(x / 64);
      if (painted && !painted[c]) {
        painted[c] = 1;
        paintedCount++;
      }
    },
    move: (m) => compositor.move(m),
    mask: (owners, columns, rows) => compositor.mask(owners, columns, rows),
    video: (picture) => compositor.video(picture),
    endOfFrame(frameNumber, headerPresent) {
      const t0 = performance.now();
      compositor.endOfFrame();
      composeUs += (performance.now() - t0) * 1000;
      presentsThisSecond++;
      framesSeen++;
      if (!firstFull && painted && paintedCount >= painted.length) {
        firstFull = true;
        post({ type: 'firstFull', frameNumber });
      }
      post({ type: 'frame', frameNumber });
    },
  }, { now: clock, realNow: realClock, videoEnabled: msg.videoEnabled, decoder });
  zstdReady().then(() => {
    for (const [b, t] of queue.splice(0)) handle(b, t);
    ready = true;
  });
  setInterval(() => {
    post({ type: 'stats', fps: presentsThisSecond, composeMsPerFrame: presentsThisSecond ? composeUs / presentsThisSecond / 1000 : 0, frames: framesSeen, tiles: path.stats.tiles, decodeMsPerCell: path.stats.decodes ? path.stats.decodeUs / path.stats.decodes / 1000 : 0, rttMs: path.rtt.smoothedUs / 1000, videoFrames: path.stats.videoFrames, staleCells: path.stats.staleCells, failedCells: path.stats.failedCells, timedOutFrames: path.stats.timedOutFrames });
    presentsThisSecond = 0;
    composeUs = 0;
  }, 1000);
}
let ready = false;
// Cells drawn at least once since the desktop size was known: the first full picture.
let painted = null;
let paintedCount = 0;

self.onmessage = (e) => {
  const msg = e.data;
  switch (msg.type) {
    case 'start':
      start(msg);
      break;
    case 'message': {
      const bytes = new Uint8Array(msg.bytes);
      if (ready) handle(bytes, msg.t);
      else queue.push([bytes, msg.t]);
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
