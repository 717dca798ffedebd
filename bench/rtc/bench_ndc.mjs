// The same two throughput runs as bench_rtc, between two node-datachannel (libdatachannel)
// peers in one process: node bench_ndc.mjs <seconds>. Prints one JSON object per run.
import { createRequire } from 'module';

const require = createRequire(process.env.NDC_PREFIX + '/node_modules/');
const ndc = require('node-datachannel');
const seconds = Number(process.argv[2] || 10);
// libdatachannel's callbacks do not keep the event loop alive on their own.
const keepAlive = setInterval(() => {}, 1000);

// libjuice leaves loopback out of its host candidates, and the benchmark's namespace has nothing
// else: each peer gets a fixed port and is told the other's loopback candidate.
let nextPort = 50000;
const loopbackCandidate = (port) => 'a=candidate:1 1 UDP 2122317823 127.0.0.1 ' + port + ' typ host';

function connect() {
  const portA = nextPort++, portB = nextPort++;
  const a = new ndc.PeerConnection('a', { iceServers: [], portRangeBegin: portA, portRangeEnd: portA });
  const b = new ndc.PeerConnection('b', { iceServers: [], portRangeBegin: portB, portRangeEnd: portB });
  let bRemote = false;
  const pending = [];
  a.onLocalDescription((sdp, type) => {
    b.setRemoteDescription(sdp, type);
    bRemote = true;
    b.addRemoteCandidate(loopbackCandidate(portA), '0');
    for (const c of pending.splice(0)) b.addRemoteCandidate(c[0], c[1]);
  });
  b.onLocalDescription((sdp, type) => {
    a.setRemoteDescription(sdp, type);
    a.addRemoteCandidate(loopbackCandidate(portB), '0');
  });
  a.onLocalCandidate((c, mid) => (bRemote ? b.addRemoteCandidate(c, mid) : pending.push([c, mid])));
  b.onLocalCandidate((c, mid) => a.addRemoteCandidate(c, mid));
  return { a, b };
}

async function run(name, size, init) {
  const { a, b } = connect();
  let received = 0, receivedBytes = 0, sent = 0;
  const remoteOpen = new Promise((resolve) => {
    b.onDataChannel((dc) => {
      dc.onMessage((m) => { received++; receivedBytes += m.length ?? m.byteLength; });
      resolve(dc);
    });
  });
  const dc = a.createDataChannel(name, init);
  await new Promise((resolve) => dc.onOpen(resolve));
  await remoteOpen;
  const high = 1024 * 1024;
  dc.setBufferedAmountLowThreshold(256 * 1024);
  let lowResolve = null;
  dc.onBufferedAmountLow(() => { if (lowResolve) { const r = lowResolve; lowResolve = null; r(); } });
  const payload = Buffer.alloc(size, 7);
  const start = process.hrtime.bigint();
  const end = start + BigInt(seconds * 1e9);
  while (process.hrtime.bigint() < end) {
    let burst = 0;
    while (dc.bufferedAmount() < high && burst < 256) {
      dc.sendMessageBinary(payload);
      sent++;
      burst++;
    }
    if (dc.bufferedAmount() >= high) {
      await Promise.race([new Promise((r) => { lowResolve = r; }), new Promise((r) => setTimeout(r, 20))]);
    } else {
      await new Promise((r) => setImmediate(r));
    }
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  // Let what is in flight arrive (a lifetime-limited message is dropped after 150 ms anyway).
  await new Promise((r) => setTimeout(r, 1000));
  const result = { stack: 'node-datachannel', run: name, messageBytes: size, seconds: elapsed,
                   sent, received, mbPerSecond: receivedBytes / elapsed / 1e6,
                   loss: sent ? 1 - received / sent : 0 };
  dc.close();
  a.close();
  b.close();
  return result;
}

const results = [];
results.push(await run('video', 1096, { unordered: true, maxPacketLifeTime: 150 }));
results.push(await run('reliable', 65536, {}));
for (const r of results) console.log(JSON.stringify(r));
clearInterval(keepAlive);
ndc.cleanup();
process.exit(0);
