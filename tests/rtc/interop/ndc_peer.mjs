// A node-datachannel (libdatachannel) peer driven by the interop test over a JSON-lines TCP
// connection: node ndc_peer.mjs <port>. NDC_PREFIX names the npm prefix holding the package.
import { createRequire } from 'module';
import net from 'net';

const require = createRequire(process.env.NDC_PREFIX + '/node_modules/');
const ndc = require('node-datachannel');

const port = Number(process.argv[2]);
const sock = net.connect(port, '127.0.0.1');
const send = (obj) => sock.write(JSON.stringify(obj) + '\n');

let pc = null;
let remoteSet = false;
const pendingCandidates = [];  // node-datachannel aborts on a candidate before the description
const channels = [];

function makePc() {
  pc = new ndc.PeerConnection('interop', { iceServers: [] });
  pc.onLocalDescription((sdp, type) => send({ type: 'description', sdp, sdpType: type }));
  pc.onLocalCandidate((candidate, mid) => send({ type: 'candidate', candidate, mid }));
  pc.onStateChange((state) => send({ type: 'state', state }));
  pc.onDataChannel((dc) => wire(dc));
}

function wire(dc) {
  channels.push(dc);
  const label = dc.getLabel();
  const report = () => send({ type: 'open', label, ordered: dc.isOrdered?.() ?? null,
                              maxPacketLifeTime: dc.maxPacketLifeTime?.() ?? null,
                              maxRetransmits: dc.maxRetransmits?.() ?? null });
  const greet = () => {
    report();
    dc.sendMessage('hello ' + label);
    dc.sendMessageBinary(Buffer.from([1, 2, 3, label.length]));
  };
  if (dc.isOpen()) greet(); else dc.onOpen(greet);
  dc.onMessage((msg) => {
    if (typeof msg === 'string') {
      send({ type: 'message', label, text: msg });
      if (msg.startsWith('ping')) dc.sendMessage('pong' + msg.slice(4));
    } else {
      const b = Buffer.from(msg);
      send({ type: 'message', label, binaryHex: b.toString('hex') });
      if (b[0] === 0xaa) { const r = Buffer.from(b); r[0] = 0xbb; dc.sendMessageBinary(r); }
    }
  });
  dc.onClosed(() => send({ type: 'closed', label }));
}

let buf = '';
sock.on('data', (d) => {
  buf += d.toString();
  let i;
  while ((i = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, i);
    buf = buf.slice(i + 1);
    if (line.trim()) handle(JSON.parse(line));
  }
});
sock.on('close', () => finish());

function handle(m) {
  if (m.type === 'offer_channels') {
    makePc();
    wire(pc.createDataChannel('video', { unordered: true, maxPacketLifeTime: 150 }));
    wire(pc.createDataChannel('input'));
    wire(pc.createDataChannel('pointer', { unordered: true, maxRetransmits: 0 }));
    pc.setLocalDescription();
  } else if (m.type === 'description') {
    if (!pc) makePc();
    pc.setRemoteDescription(m.sdp, m.sdpType);
    remoteSet = true;
    for (const c of pendingCandidates.splice(0)) pc.addRemoteCandidate(c.candidate, c.mid);
  } else if (m.type === 'candidate') {
    if (remoteSet) pc.addRemoteCandidate(m.candidate, m.mid);
    else pendingCandidates.push(m);
  } else if (m.type === 'close') {
    pc.close();
    send({ type: 'peer_closed' });
  }
}

let finished = false;
function finish() {
  if (finished) return;
  finished = true;
  try { if (pc) pc.close(); } catch (e) {}
  ndc.cleanup();
  process.exit(0);
}
send({ type: 'ready' });
