// The page's protocol side against the native one: the keyboard table, video fragments and
// parity cut by the native host code, and the receive path turning a host's stream into the
// picture, the acknowledgements and the requests the host relies on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { kKeyTable, windowsKeyOf } from '../../web/src/keyboard.js';
import { VideoReassemblyStore } from '../../web/src/fec.js';
import { VideoReceiver, decodeCellMask, parseVideoFramePayload } from '../../web/src/videolayer.js';
import { FeedbackRecorder } from '../../web/src/feedback.js';
import { FrameSequencer } from '../../web/src/sequencer.js';
import { ReceivePath } from '../../web/src/receive.js';
import { Compositor } from '../../web/src/compositor.js';
import { CellGrid } from '../../web/src/tavrel.js';
import { mapPoint } from '../../web/src/input.js';
import { ByteReader } from '../../web/src/bytes.js';
import { MessageType, buildHello } from '../../web/src/wire.js';
import { zstdReady } from '../../web/src/zstd.js';

const dir = process.env.WEB_VECTORS;
assert.ok(dir, 'WEB_VECTORS names the folder web_vectors wrote');
const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
await zstdReady();

test('the keyboard table agrees with the native one, key for key', () => {
  const native = JSON.parse(fs.readFileSync(path.join(dir, 'keyboard.json'), 'utf8'));
  const codeOf = (name) => (/^[A-Z]$/.test(name) ? `Key${name}` : /^[0-9]$/.test(name) ? `Digit${name}` : name);
  const seen = new Set();
  for (const k of native) {
    const code = codeOf(k.name);
    seen.add(code);
    assert.deepEqual(kKeyTable[code], [k.scanCode, k.extended ? 1 : 0, k.virtualKey, k.virtualKeyNumLockOff], code);
  }
  assert.deepEqual(Object.keys(kKeyTable).filter((c) => !seen.has(c)), []);
  assert.deepEqual(windowsKeyOf('Numpad7', false), { virtualKey: 0x24, scanCode: 0x47, extended: false });
  assert.deepEqual(windowsKeyOf('ArrowUp', true), { virtualKey: 0x26, scanCode: 0x48, extended: true });
});

function readVideo() {
  const bin = new Uint8Array(fs.readFileSync(path.join(dir, 'video.bin')));
  const r = new ByteReader(bin);
  const frames = [];
  while (r.remaining() > 0) {
    const payload = r.bytesView(r.u32());
    const flags = r.u8();
    const count = r.u32();
    const messages = [];
    for (let i = 0; i < count; i++) messages.push(r.bytesView(r.u32()));
    frames.push({ payload, flags, messages });
  }
  return frames;
}

const ctx = (now = 0) => ({ ready: true, screenKnown: true, now });
function feed(store, m, now = 0) {
  const p = m.subarray(5);
  if (m[0] === MessageType.VideoFragment) return store.onFragment(p, ctx(now));
  if (m[0] === MessageType.XorParity) return store.onXorParity(p, ctx(now));
  return store.onRsParity(p, ctx(now));
}

test('video frames cut by the host are rebuilt from parity after the losses it can repair', () => {
  const frames = readVideo();
  assert.equal(frames.length, manifest.video.length);
  frames.forEach((f, i) => {
    const info = manifest.video[i];
    const fragments = f.messages.slice(0, info.fragments);
    const parity = f.messages.slice(info.fragments);
    const k = info.k, lose = info.scheme === 'xor' ? 1 : info.m;
    // Lose the first `lose` fragments of every group: what the parity can give back.
    const dropped = new Set();
    for (let g = 0; g < fragments.length; g += k) for (let j = 0; j < lose && g + j < fragments.length; j++) dropped.add(g + j);
    const store = new VideoReassemblyStore();
    for (const m of parity) feed(store, m);
    fragments.forEach((m, j) => dropped.has(j) || feed(store, m));
    const out = store.handOn(info.frame);
    assert.ok(out, `frame ${info.frame} (${info.scheme} k=${k}) is complete after losing ${dropped.size} fragments`);
    assert.deepEqual(Buffer.from(out.payload), Buffer.from(f.payload));
    assert.equal(store.rebuilt, dropped.size);

    // One loss more in the first group is beyond repair.
    const store2 = new VideoReassemblyStore();
    for (const m of parity) feed(store2, m);
    fragments.forEach((m, j) => (dropped.has(j) || j === lose) || feed(store2, m));
    if (fragments.length > lose) assert.equal(store2.handOn(info.frame), null);

    const v = parseVideoFramePayload(f.payload, f.flags);
    assert.deepEqual([...decodeCellMask(v.mask, 510)], info.cells);
  });
});

test('video emission starts with an IDR, gives up on a frame 600 ms after a later one completed, and asks for a key frame', () => {
  const frames = readVideo();
  const requests = [];
  const decoded = [];
  const rx = new VideoReceiver({
    decoder: { decode: (au, key, token) => (decoded.push(token), true) },
    log: () => {},
    sendKeyframeRequest: (last) => (requests.push(last), true),
    smoothedRttUs: () => 50000,
    onOutput: () => {},
  });
  const grid = new CellGrid(1920, 1080);
  const s = rx.store;
  const deliver = (now) => () => rx.emission(now, grid);
  const feedFrame = (f, now) => {
    for (const m of f.messages) if (m[0] === MessageType.VideoFragment) s.onFragment(m.subarray(5), ctx(now), deliver(now));
  };
  // Frame 2 (predicted) alone: nothing may be decoded before an IDR.
  feedFrame(frames[1], 0);
  assert.equal(decoded.length, 0);
  // The IDR frame 1 goes first, then frame 2 and frame 3 (stored as a long-term reference) in order.
  feedFrame(frames[0], 10);
  feedFrame(frames[2], 15);
  assert.equal(decoded.length, 3);
  assert.equal(rx.lastGood, 3);
  assert.deepEqual(rx.ltr, [3]);
  // Frame 6 completes while 4 and 5 never do: 600 ms after its completion it is emitted with the
  // gap flag, the chain is broken and a key frame is asked for.
  feedFrame(frames[5], 20);
  rx.emission(20 + 599999, grid);
  assert.equal(requests.length, 0);
  rx.emission(20 + 600000, grid);
  assert.deepEqual(requests, [3]);
  assert.ok(rx.broken);
  assert.equal(decoded.length, 3);
  // A second request within the rate limit (at least 200 ms) is suppressed.
  rx.sendKeyframeRequest(20 + 700000);
  assert.equal(requests.length, 1);
  rx.sendKeyframeRequest(20 + 800001);
  assert.equal(requests.length, 2);
});

test('transport feedback reports what arrived as the host reads it', () => {
  const f = new FeedbackRecorder();
  assert.equal(f.recordReceived(2, 1000), null);
  f.recordReceived(1, 1500);
  f.recordReceived(3, 2600);
  const rep = f.takeReportIfDue(60000);
  assert.equal(rep.base, 1);
  assert.equal(rep.statusCount, 3);
  // In sequence order: 1 at 1500, 2 at 1000, 3 at 2600; deltas in 250 us units, toward zero.
  assert.deepEqual(rep.deltas, [0, -2, 6]);
  assert.equal(rep.referenceTime, 1500);

  const g = new FeedbackRecorder();
  g.recordReceived(1, 0);
  g.recordReceived(5000, 10);
  const r2 = g.takeReportIfDue(100000);
  assert.equal(r2.base, 905);
  assert.equal(r2.statusCount, 4096);
  assert.equal(r2.received.reduce((a, b) => a + b, 0), 1);
  assert.equal(g.base, 5001);
  assert.equal(g.recordReceived(17, 200000), null); // below the base: ignored
  assert.equal(g.entries.length, 0);

  const h = new FeedbackRecorder();
  h.lastReport = 1;
  for (let i = 1; i <= 29; i++) assert.equal(h.recordReceived(i, 49000), null);
  assert.ok(h.recordReceived(30, 49000));
});

test('a frame waits 25 ms for a missing predecessor, then both go in order', () => {
  const out = [];
  const s = new FrameSequencer((f) => out.push(f.frameNumber));
  s.lastDelivered = 4;
  s.addHeader({ frameNumber: 6, previousFrame: 5, cellCount: 0 }, 0);
  s.addHeader({ frameNumber: 5, previousFrame: 4, cellCount: 1 }, 100);
  assert.deepEqual(out, []);
  s.flush(25099);
  assert.deepEqual(out, []);
  s.flush(25100);
  assert.deepEqual(out, [5, 6]);
  s.addTile(5, {}, 26000);
  assert.equal(s.pending.size, 0);
});

test('a click at the far right of a letterboxed picture maps to the last column', () => {
  // 1366 x 768 in 2000 x 1000: scale 1000/768, bars of 111 pixels left and right.
  assert.equal(mapPoint(1999, 500, 2000, 1000, 1366, 768)[0], 1365);
  assert.deepEqual(mapPoint(111, 0, 2000, 1000, 1366, 768), [0, 0]);
  assert.deepEqual(mapPoint(0, 0, 0, 100, 10, 10), [0, 0]);
  assert.deepEqual(mapPoint(5000, 5000, 800, 600, 1920, 1080), [1919, 1079]);
});

// A surface that keeps the composed picture in memory; video cells are painted magenta.
class MemorySurface {
  resize(w, h) {
    this.w = w;
    this.h = h;
    this.px = new Uint8Array(w * h * 4);
  }
  showPicture(p, x, y, w, h) {
    for (let r = y; r < y + h; r++) this.px.set(p.pixels.subarray((r * p.width + x) * 4, (r * p.width + x + w) * 4), (r * this.w + x) * 4);
  }
  showVideo(frame, rects) {
    for (const [x, y, w, h] of rects) for (let r = y; r < y + h; r++) for (let c = x; c < x + w; c++) this.px.set([255, 0, 255, 255], (r * this.w + c) * 4);
  }
}

function messagesOf(stream) {
  const out = [];
  for (let at = 0; at < stream.length;) {
    const len = stream[at + 1] | (stream[at + 2] << 8) | (stream[at + 3] << 16) | (stream[at + 4] << 24);
    out.push(stream.subarray(at, at + 5 + len));
    at += 5 + len;
  }
  return out;
}

test('the receive path shows the host picture, acknowledges every message and pings', () => {
  const s = manifest.streams.find((x) => x.name.startsWith('corpus_')) ?? manifest.streams[0];
  const stream = new Uint8Array(fs.readFileSync(path.join(dir, 'streams', s.name + '.tvl')));
  const expected = new Uint8Array(fs.readFileSync(path.join(dir, 'streams', s.name + '.bgra'))).subarray(8);
  let clock = 1000;
  const sent = [];
  const logs = [];
  const surface = new MemorySurface();
  const comp = new Compositor(surface);
  const rp = new ReceivePath({
    send: (channel, bytes) => (sent.push({ channel, bytes }), true),
    log: (l, t, m) => logs.push(`${l}|${t}|${m}`),
    state: (t) => logs.push(`state|${t}`),
    resize: (w, h) => comp.resize(w, h),
    tile: (x, y, w, h, px) => comp.tile(x, y, w, h, px),
    move: (m) => comp.move(m),
    mask: (o, c, r) => comp.mask(o, c, r),
    video: (p) => comp.video(p),
    endOfFrame: () => comp.endOfFrame(),
  }, { now: () => clock, videoEnabled: false });
  // Cells before the Hello are dropped and not acknowledged.
  const msgs = messagesOf(stream);
  rp.handleMessage(msgs[2]);
  rp.videoChannelOpened();
  for (const m of msgs) {
    clock += 10;
    rp.handleMessage(m);
  }
  clock += 60000;
  rp.tick();
  assert.equal(comp.presents, s.frames);
  const got = surface.px;
  let same = true;
  for (let i = 0; i < got.length && same; i += 4) same = got[i] === expected[i + 2] && got[i + 1] === expected[i + 1] && got[i + 2] === expected[i];
  assert.ok(same, 'the composed picture equals the host picture');

  // Every sequence number of the stream (batches and cells) acknowledged exactly once.
  const acked = new Set();
  let feedbacks = 0;
  for (const { channel, bytes } of sent) {
    assert.equal(channel, 'input');
    if (bytes[0] !== MessageType.TransportFeedback) continue;
    feedbacks++;
    const r = new ByteReader(bytes.subarray(5));
    const base = r.u32(), n = r.u16(), d = r.u16();
    r.u64();
    const status = r.bytesView((n + 7) >> 3);
    let set = 0;
    for (let i = 0; i < n; i++) if (status[i >> 3] & (1 << (i & 7))) {
      assert.ok(!acked.has(base + i));
      acked.add(base + i);
      set++;
    }
    assert.equal(set, d);
    assert.equal(bytes.length, 5 + 16 + ((n + 7) >> 3) + 2 * d);
  }
  const expectedCount = msgs.filter((m) => m[0] === MessageType.TavrelBatch || m[0] === MessageType.TavrelCell).length;
  assert.equal(acked.size, expectedCount);
  assert.ok(feedbacks >= Math.floor(expectedCount / 30));
  assert.ok(sent.some((x) => x.bytes[0] === MessageType.Ping));

  // A Hello of another version ends the session; a short one is dropped with a warning.
  rp.handleMessage(buildHello({ version: 2, capabilities: 7, screenWidth: 10, screenHeight: 10 }));
  rp.handleMessage(new Uint8Array([MessageType.Hello, 12, 0, 0, 0, ...new Uint8Array(12)]));
  assert.ok(logs.includes('state|VersionMismatch'));
  assert.ok(logs.includes('warn|ViewerSession|Dropped malformed Hello (12 bytes).'));
  assert.equal(rp.width, s.width);
});

test('the resync watchdog asks once 3 s after the video channel opened with nothing received, then every 3 s', () => {
  let clock = 1000;
  const sent = [];
  const rp = new ReceivePath({ send: (c, b) => (sent.push(b[0]), true), log: () => {}, state: () => {}, resize() {}, tile() {}, move() {}, mask() {}, video() {}, endOfFrame() {} },
    { now: () => clock, videoEnabled: false });
  rp.videoChannelOpened();
  const resyncs = () => sent.filter((t) => t === MessageType.ResyncRequest).length;
  for (clock = 51000; clock <= 3001000; clock += 50000) rp.tick();
  assert.equal(resyncs(), 0);
  clock = 3051000;
  rp.tick();
  assert.equal(resyncs(), 1);
  for (clock = 3101000; clock <= 6051000; clock += 50000) rp.tick();
  assert.equal(resyncs(), 1);
  clock = 6101000;
  rp.tick();
  assert.equal(resyncs(), 2);
  // Once anything arrived the watchdog is quiet.
  rp.record(0);
  for (clock = 6151000; clock <= 12001000; clock += 50000) rp.tick();
  assert.equal(resyncs(), 2);
});

test('a recovery frame is decoded when its long-term reference was, and asks for an IDR when not', () => {
  const logs = [], requests = [], decoded = [];
  const rx = new VideoReceiver({
    decoder: { decode: (au, key, token) => (decoded.push(token), true) },
    log: (l, t, m) => logs.push(m),
    sendKeyframeRequest: (last) => (requests.push(last), true),
    smoothedRttUs: () => 0,
    onOutput: () => {},
  });
  const grid = new CellGrid(1920, 1080);
  // capture u64, Tavrel frame u32, 1920 x 1080, a mask of one run of 510 uncovered cells, the
  // reference, one byte of access unit.
  const payload = (ref) => new Uint8Array([0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0x80, 0x07, 0x38, 0x04, 2, 0, 0xfe, 0x03,
    ref & 0xff, ref >> 8, 0, 0, 0x65]);
  rx.decodeFrame({ frameNumber: 1, flags: 0x01 | 0x04, payload: payload(0).filter((_, i) => i < 20 || i === 24) }, false, 0, grid);
  assert.deepEqual(rx.ltr, [1]);
  rx.decodeFrame({ frameNumber: 5, flags: 0x02, payload: payload(1) }, true, 10, grid);
  assert.equal(decoded.length, 2);
  assert.ok(!rx.broken);
  assert.ok(logs.includes('Recovery frame #5 from LTR frame #1.'));
  rx.decodeFrame({ frameNumber: 9, flags: 0x02, payload: payload(7) }, true, 20, grid);
  assert.equal(decoded.length, 2);
  assert.ok(rx.broken);
  assert.ok(logs.includes('Recovery frame #9 references frame #7, which was not decoded; asking for an IDR.'));
  assert.deepEqual(requests, [5]);
});

test('signaling messages reach the handlers with the defaults the native client uses', async () => {
  const { SignalingClient, parseIceServerUrl } = await import('../../web/src/signaling.js');
  const seen = [], logs = [];
  const c = new SignalingClient('ws://x/', {
    onRejected: (r) => seen.push(['rejected', r]),
    onOffer: (sdp) => seen.push(['offer', sdp]),
    onCandidate: (cand, mid) => seen.push(['candidate', cand, mid]),
    onPeerDisconnected: (r) => seen.push(['peer', r]),
    onError: (m) => seen.push(['error', m]),
    onWaitingApproval: () => seen.push(['waiting']),
  }, (l, t, m) => logs.push(`${l}|${m}`));
  c.handle('{"type":"rejected"}');
  c.handle('{"type":"peer_disconnected"}');
  c.handle('{"type":"error"}');
  c.handle('{"type":"waiting_approval"}');
  c.handle('{"type":"candidate","candidate":"a=1"}');
  c.handle('{"type":"offer","sdp":"v=0","iceServers":[{"urls":["stun:127.0.0.1:3478","turn:127.0.0.1?transport=tcp"]},{"urls":"turn:t:3479","username":"u","credential":"p"},{"urls":"turn:nocred"}]}');
  assert.deepEqual(c.iceServers, [{ urls: 'stun:127.0.0.1:3478' }, { urls: 'turn:t:3479?transport=udp', username: 'u', credential: 'p' }]);
  c.handle('{"type":"offer","sdp":"v=1"}');
  assert.equal(c.iceServers.length, 2, 'an offer without iceServers keeps the list');
  c.handle('{"type":"offer","sdp":"v=2","iceServers":[]}');
  assert.equal(c.iceServers.length, 0, 'an empty array empties it');
  c.handle('{"type":"rejected","reason":5}');
  c.handle('not json');
  c.handle('[1,2]');
  c.handle('{"type":"unknown"}');
  assert.deepEqual(seen, [
    ['rejected', 'Connection rejected.'], ['peer', 'Remote peer disconnected.'], ['error', 'Unknown error from signaling server.'],
    ['waiting'], ['candidate', 'a=1', ''], ['offer', 'v=0'], ['offer', 'v=1'], ['offer', 'v=2'],
  ]);
  assert.ok(logs.includes('warn|Skipping ICE server (TCP TURN is not supported by the libjuice backend)'));
  assert.equal(logs.filter((l) => l.startsWith('error|Failed to parse signaling message: ')).length, 2);
  assert.ok(logs.includes('error|Server error message: Unknown error from signaling server.'));
  const table = [['stun:h', 'stun', 'h', 3478], ['stun:h:80', 'stun', 'h', 80], ['stun:[::1]:3478', 'stun', '[::1]:3478', 3478]];
  for (const [url, kind, host, port] of table) assert.deepEqual(parseIceServerUrl(url), { kind, host, port });
  for (const [url, err] of [['STUN:h', 'unknown scheme'], ['turns:h', 'turns: (TLS) is not supported by the libjuice backend'],
    ['stun:h?foo=1', 'unknown URL parameter'], ['stun:h:0', 'bad port'], ['stun:h:65536', 'bad port'], ['stun:h:12a', 'bad port'],
    ['stun:h:', 'bad port'], ['stun:', 'empty host'], ['stun::3478', 'empty host']])
    assert.equal(parseIceServerUrl(url).error, err, url);
});
