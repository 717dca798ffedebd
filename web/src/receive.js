// Everything the viewer does with what the host sends on "video" and "input": cells decoded into
// frames in order, the ownership map of lossless and video cells, the video layer, transport
// feedback, round trip and the 50 ms ticker with its resync watchdog. It draws nothing itself:
// results leave through the sink (a compositor in the worker, a recorder in tests).

import { diff32 } from './bytes.js';
import { FeedbackRecorder, RoundTrip } from './feedback.js';
import { FrameSequencer } from './sequencer.js';
import { CellGrid, Codec, parseTavrelBatch, parseTavrelCell } from './tavrel.js';
import { ViewerTileCache } from './tilecache.js';
import { TavrelDecoder } from './tiledecoder.js';
import { VideoReceiver } from './videolayer.js';
import {
  MessageType, buildKeyframeRequest, buildPing, buildResyncRequest, buildTransportFeedback, kProtocolVersion,
  parseHello, parsePong,
} from './wire.js';

export const kTickUs = 50000;
const kWatchdogUs = 3000000;

// sink: send(channel, bytes) -> bool, log(level, tag, text), state(text), resize(w, h),
// tile(x, y, w, h, rgba), move(m), mask(owners, columns, rows, w, h), video(picture, info),
// endOfFrame(frameNumber, headerPresent, captureUs), latency(stats)
export class ReceivePath {
  // now(): the arrival time of the message being handled (the ticker: the time it runs); realNow():
  // the clock, for the time spent decoding.
  constructor(sink, { now, realNow, videoEnabled, decoder }) {
    this.sink = sink;
    this.now = now;
    this.realNow = realNow ?? now;
    this.width = 0;
    this.height = 0;
    this.grid = new CellGrid();
    this.decoder = new TavrelDecoder((l, t, m) => sink.log(l, t, m));
    this.cache = new ViewerTileCache();
    this.sequencer = new FrameSequencer((f) => this.deliver(f));
    this.feedback = new FeedbackRecorder();
    this.rtt = new RoundTrip();
    this.map = { owner: new Uint8Array(0), lossless: new Int32Array(0), video: new Int32Array(0), touched: new Uint8Array(0), columns: 0, rows: 0, width: 0, height: 0, dirty: false };
    this.videoShown = false;
    this.videoEnabled = !!videoEnabled;
    this.video = this.videoEnabled ? new VideoReceiver({
      decoder,
      log: (l, t, m) => sink.log(l, t, m),
      sendKeyframeRequest: (last) => sink.send('input', buildKeyframeRequest(last)),
      smoothedRttUs: () => this.rtt.smoothedUs,
      onOutput: (info, picture) => this.videoOutput(info, picture),
    }) : null;
    this.videoOpenUs = 0;
    this.lastResyncUs = 0;
    this.ticks = 0;
    this.rxBytes = new Float64Array(16);
    this.stats = { tiles: 0, frames: 0, decodeUs: 0, decodes: 0, videoFrames: 0, staleCells: 0, failedCells: 0, timedOutFrames: 0 };
  }

  // ---- Dispatch ---------------------------------------------------------------------------------

  handleMessage(bytes) {
    if (bytes.length <= 4) return;
    const type = bytes[0];
    this.rxBytes[type & 0x0f] += bytes.length;
    const p = bytes.subarray(5);
    switch (type) {
      case MessageType.Pong:
        if (bytes.length >= 21) this.handlePong(p);
        break;
      case MessageType.Hello:
        this.handleHello(p);
        break;
      case MessageType.TavrelCell:
        this.handleCell(p);
        break;
      case MessageType.TavrelBatch:
        this.handleBatch(p);
        break;
      case MessageType.VideoFragment:
      case MessageType.XorParity:
      case MessageType.RsParity:
        this.handleVideo(type, p);
        break;
      default:
        break; // VideoFrame is never sent by this system's hosts; cursor updates go to the page
    }
  }

  handleHello(p) {
    if (p.length < 16) {
      this.sink.log('warn', 'ViewerSession', `Dropped malformed Hello (${p.length} bytes).`);
      return;
    }
    const h = parseHello(p);
    if (h.version !== kProtocolVersion) {
      this.sink.log('error', 'ViewerSession', `Host protocol version ${h.version} != viewer ${kProtocolVersion}.`);
      this.sink.state('VersionMismatch');
      return;
    }
    const oldW = this.width, oldH = this.height;
    this.width = h.screenWidth;
    this.height = h.screenHeight;
    if (oldW !== 0 && (oldW !== this.width || oldH !== this.height))
      this.sink.log('info', 'ViewerSession', `Host desktop resized ${oldW}x${oldH} -> ${this.width}x${this.height}; waiting for the full repaint.`);
    this.sink.log('info', 'ViewerSession', `Host Hello: protocol v${h.version}, caps=0x${h.capabilities.toString(16)}, screen ${this.width}x${this.height}`);
    if (this.width !== oldW || this.height !== oldH) this.sink.resize(this.width, this.height);
  }

  refreshGrid() {
    if (this.grid.width !== this.width || this.grid.height !== this.height) this.grid.reset(this.width, this.height);
  }

  handleBatch(p) {
    const h = parseTavrelBatch(p);
    if (!h) return;
    if (this.sequencer.isStale(h.frameNumber)) return;
    this.sequencer.addHeader(h, this.now());
    this.record(h.sequence);
  }

  handleCell(p) {
    const c = parseTavrelCell(p);
    if (!c || this.width === 0 || this.height === 0) return;
    this.refreshGrid();
    const rect = this.grid.rect(c.cellIndex);
    if (!rect) return;
    if (this.sequencer.isStale(c.frameNumber)) {
      this.stats.staleCells++;
      return;
    }
    const tile = new Uint8Array(rect.width * rect.height * 4);
    const t0 = this.realNow();
    const ok = this.decoder.decodeCell(c, rect, this.cache, tile);
    this.stats.decodeUs += this.realNow() - t0;
    this.stats.decodes++;
    if (!ok) {
      this.stats.failedCells++;
      return;
    }
    if (this.sequencer.isStale(c.frameNumber)) {
      this.stats.staleCells++;
      return;
    }
    this.sequencer.addTile(c.frameNumber, { x: rect.x, y: rect.y, width: rect.width, height: rect.height, pixels: tile }, this.now());
    this.stats.tiles++;
    this.record(c.sequence);
  }

  record(sequence) {
    const rep = this.feedback.recordReceived(sequence, this.now());
    if (rep) this.sink.send('input', buildTransportFeedback(rep));
  }

  // ---- Ownership map and delivery ---------------------------------------------------------------

  sizeMap() {
    const m = this.map;
    if (this.width === 0 || this.height === 0) return;
    if (m.width === this.width && m.height === this.height && m.columns) return;
    m.width = this.width;
    m.height = this.height;
    m.columns = Math.ceil(this.width / 64);
    m.rows = Math.ceil(this.height / 64);
    const n = m.columns * m.rows;
    m.owner = new Uint8Array(n).fill(1);
    m.lossless = new Int32Array(n);
    m.video = new Int32Array(n);
    m.touched = new Uint8Array(n);
    m.dirty = true;
  }

  handMap() {
    const m = this.map;
    if (!this.videoEnabled || !m.dirty) return;
    m.dirty = false;
    this.sink.mask(m.owner, m.columns, m.rows, m.width, m.height);
  }

  deliver(f) {
    const W = this.width, H = this.height;
    if (this.videoEnabled && W && H) this.sizeMap();
    if (f.headerPresent) for (const mv of f.header.moves) this.sink.move(mv);
    const m = this.map;
    const F = f.frameNumber | 0;
    for (const t of f.tiles) {
      if (t.x + t.width > W || t.y + t.height > H) continue;
      if (m.columns) {
        const c = Math.floor(t.y / 64) * m.columns + Math.floor(t.x / 64);
        if (c < m.owner.length) {
          if (m.touched[c] && diff32(F, m.video[c]) <= 0) continue;
          m.lossless[c] = F;
          if (m.owner[c] !== 1) {
            m.owner[c] = 1;
            m.dirty = true;
          }
        }
      }
      this.sink.tile(t.x, t.y, t.width, t.height, t.pixels);
    }
    if (this.videoShown) this.handMap();
    this.stats.frames++;
    if (!f.headerPresent || f.tiles.length < f.header.cellCount) this.stats.timedOutFrames++;
    this.sink.endOfFrame(f.frameNumber, f.headerPresent, f.headerPresent ? f.header.captureTimeUs : 0);
  }

  // ---- Video layer ------------------------------------------------------------------------------

  handleVideo(type, p) {
    if (!this.video) return;
    this.refreshGrid();
    const ctx = { ready: true, screenKnown: this.width > 0 && this.height > 0, now: this.now() };
    const deliver = () => this.video.emission(ctx.now, this.grid);
    const s = this.video.store;
    const seq = type === MessageType.VideoFragment ? s.onFragment(p, ctx, deliver)
      : type === MessageType.XorParity ? s.onXorParity(p, ctx, deliver) : s.onRsParity(p, ctx, deliver);
    if (seq !== null) this.record(seq);
  }

  videoOutput(info, picture) {
    this.stats.videoFrames++;
    this.sink.video(picture, info);
    this.sizeMap();
    this.videoShown = true;
    const m = this.map;
    const L = info.tavrelFrame | 0;
    const n = Math.min(m.owner.length, info.covered.length);
    for (let c = 0; c < n; c++) {
      if (!info.covered[c]) continue;
      if (m.lossless[c] !== 0 && diff32(m.lossless[c], L) > 0) continue;
      m.video[c] = L;
      m.touched[c] = 1;
      if (m.owner[c] !== 0) {
        m.owner[c] = 0;
        m.dirty = true;
      }
    }
    this.handMap();
  }

  // ---- Round trip, ticker, watchdog -------------------------------------------------------------

  handlePong(p) {
    const pong = parsePong(p);
    if (pong) this.rtt.handlePong(pong, this.now());
  }

  sendPing() {
    this.sink.send('input', buildPing(this.now(), this.rtt.smoothedUs));
  }

  // The "video" channel opened: one Ping at once, and the ticker starts (driven by the owner).
  videoChannelOpened() {
    this.videoOpenUs = this.now();
    this.sendPing();
  }

  sendResyncRequest() {
    if (this.sink.send('input', buildResyncRequest())) this.sink.log('info', 'ViewerSession', 'Sent ResyncRequest to host.');
    else this.sink.log('warn', 'ViewerSession', 'SendResyncRequest: input channel not open.');
  }

  tick() {
    const now = this.now();
    const rep = this.feedback.takeReportIfDue(now);
    if (rep) this.sink.send('input', buildTransportFeedback(rep));
    this.sequencer.flush(now);
    if (this.video) this.video.emission(now, this.grid);
    if (++this.ticks % 5 === 0) this.sendPing();
    if (this.videoOpenUs && this.feedback.lastRecord === 0 && now - this.videoOpenUs > kWatchdogUs && now - this.lastResyncUs > kWatchdogUs) {
      this.lastResyncUs = now;
      this.sendResyncRequest();
    }
  }
}
