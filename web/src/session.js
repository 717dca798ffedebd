// The page's end of one connection to a host: the browser's RTCPeerConnection answering the host's
// offer, the three channels the host opens, the viewer's Hello and input senders. Everything the
// host sends goes to the decode worker, except pointer updates, which the page shows itself.

import { buildHello, buildInputEvent, buildPointerMove, kViewerCapabilitiesWithVideo, kViewerCapabilitiesWithoutVideo, MessageType, parseCursorUpdate } from './wire.js';

export class ViewerSession {
  // callbacks: onLocalDescription(type, sdp), onLocalCandidate(candidate, mid), onStateChange(name),
  // onCursor(packet, shape), onWorker(message). canvas: an OffscreenCanvas for the worker.
  constructor({ iceServers, videoEnabled, canvas, callbacks, log, workerUrl }) {
    this.cb = callbacks;
    this.log = log;
    this.videoEnabled = videoEnabled;
    this.channels = {};
    this.pointerSequence = 0;
    this.localDescriptionSent = false;
    this.pendingCandidates = [];
    this.mainThreadUs = 0; // time spent in this page's message handlers, for the figures
    this.mainThreadUsTotal = 0;
    this.worker = new Worker(workerUrl, { type: 'module' });
    this.worker.onmessage = (e) => this.onWorkerMessage(e.data);
    this.worker.postMessage({ type: 'start', canvas, videoEnabled }, [canvas]);
    this.pc = new RTCPeerConnection({ iceServers });
    this.pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) {
        this.log('debug', 'ViewerSession', `Local ICE candidate: ${e.candidate.candidate}`);
        this.cb.onLocalCandidate(e.candidate.candidate, e.candidate.sdpMid ?? '0');
      }
    };
    this.pc.onicegatheringstatechange = () => {
      const names = { new: 'New', gathering: 'InProgress', complete: 'Complete' };
      this.log('info', 'ViewerSession', `ICE gathering state: ${names[this.pc.iceGatheringState] ?? this.pc.iceGatheringState}`);
    };
    this.pc.onconnectionstatechange = () => {
      const names = { new: 'New', connecting: 'Connecting', connected: 'Connected', disconnected: 'Disconnected', failed: 'Failed', closed: 'Closed' };
      const name = names[this.pc.connectionState] ?? this.pc.connectionState;
      this.log('info', 'ViewerSession', `PeerConnection state changed: ${name}`);
      this.cb.onStateChange(name);
    };
    this.pc.ondatachannel = (e) => this.handleDataChannel(e.channel);
  }

  handleDataChannel(dc) {
    const label = dc.label;
    const known = { video: 'Video', pointer: 'Pointer', input: 'Input' };
    if (!(label in known)) return;
    this.log('info', 'ViewerSession', `${known[label]} DataChannel received from Host.`);
    dc.binaryType = 'arraybuffer';
    this.channels[label] = dc;
    const opened = () => {
      this.worker.postMessage({ type: 'channel', label, open: true });
      if (label === 'video') this.log('info', 'ViewerSession', 'Video DataChannel opened. Ready to receive stream!');
      if (label === 'pointer') this.log('info', 'ViewerSession', 'Pointer DataChannel opened.');
      if (label === 'input') {
        this.log('info', 'ViewerSession', 'Input DataChannel opened. Ready to send input events!');
        this.sendHello();
      }
    };
    if (dc.readyState === 'open') opened();
    else dc.onopen = opened;
    dc.onclose = () => {
      this.worker.postMessage({ type: 'channel', label, open: false });
      this.log('warn', 'ViewerSession', `${known[label]} DataChannel closed.`);
    };
    if (label === 'pointer') return;
    // Chromium announces a channel that the host opened as open before its own end has
    // acknowledged the open, and under load drops what is sent in that window without an error
    // the page can see. The host's first message on "input" comes after the acknowledgement, so
    // the Hello is sent once more then; the host takes a repeated Hello as the same capabilities.
    let helloRepeated = label !== 'input';
    dc.onmessage = (e) => {
      if (!helloRepeated) {
        helloRepeated = true;
        this.sendHello();
      }
      if (typeof e.data === 'string') return;
      const t0 = performance.now();
      const bytes = new Uint8Array(e.data);
      if (bytes.length >= 39 && bytes[0] === MessageType.CursorUpdatePacket) {
        const c = parseCursorUpdate(bytes.subarray(5));
        if (c) this.cb.onCursor(c.packet, c.shape);
      } else if (bytes.length > 4) {
        this.worker.postMessage({ type: 'message', bytes: e.data, t: performance.timeOrigin + performance.now() }, [e.data]);
      }
      const spent = (performance.now() - t0) * 1000;
      this.mainThreadUs += spent;
      this.mainThreadUsTotal += spent;
    };
  }

  onWorkerMessage(m) {
    if (m.type === 'send') {
      this.sendOn(m.channel, new Uint8Array(m.bytes));
      return;
    }
    if (m.type === 'log') {
      this.log(m.level, m.tag, m.text);
      return;
    }
    if (m.type === 'state') {
      this.cb.onStateChange(m.text);
      return;
    }
    this.cb.onWorker(m);
  }

  sendHello() {
    return this.sendOn('input', buildHello({ capabilities: this.videoEnabled ? kViewerCapabilitiesWithVideo : kViewerCapabilitiesWithoutVideo }));
  }

  sendOn(label, bytes) {
    const dc = this.channels[label];
    if (!dc || dc.readyState !== 'open') return false;
    try {
      dc.send(bytes);
      return true;
    } catch {
      return false;
    }
  }

  async setRemoteDescription(sdp, type) {
    try {
      await this.pc.setRemoteDescription({ type, sdp });
      for (const c of this.pendingCandidates.splice(0)) await this.addRemoteCandidate(c.candidate, c.mid);
      if (type === 'offer') {
        await this.pc.setLocalDescription(await this.pc.createAnswer());
        if (!this.localDescriptionSent) {
          this.localDescriptionSent = true;
          this.log('info', 'ViewerSession', `Local description generated (${this.pc.localDescription.type})`);
          this.cb.onLocalDescription(this.pc.localDescription.type, this.pc.localDescription.sdp);
        }
      }
    } catch (e) {
      this.log('warn', 'ViewerSession', `SetRemoteDescription exception: ${e.message}`);
    }
  }

  async addRemoteCandidate(candidate, mid) {
    if (!this.pc.remoteDescription) {
      this.pendingCandidates.push({ candidate, mid });
      return;
    }
    try {
      await this.pc.addIceCandidate({ candidate, sdpMid: mid || '0' });
    } catch (e) {
      this.log('debug', 'ViewerSession', `AddRemoteCandidate exception: ${e.message}`);
    }
  }

  sendInputEvent(event) {
    return this.sendOn('input', buildInputEvent(event));
  }

  sendPointerMove(x, y) {
    const dc = this.channels.pointer;
    if (!dc || dc.readyState !== 'open') return false;
    this.pointerSequence = (this.pointerSequence + 1) >>> 0;
    if (this.pointerSequence === 0) this.pointerSequence = 1;
    return this.sendOn('pointer', buildPointerMove(this.pointerSequence, x, y));
  }

  snapshot() {
    return new Promise((resolve) => {
      const id = Math.random();
      const prev = this.cb.onWorker;
      this.cb.onWorker = (m) => {
        if (m.type === 'snapshot' && m.id === id) {
          this.cb.onWorker = prev;
          resolve(m);
        } else prev(m);
      };
      this.worker.postMessage({ type: 'snapshot', id });
    });
  }

  shutdown() {
    for (const label of ['input', 'pointer', 'video']) {
      try {
        this.channels[label]?.close();
      } catch {
        /* closing anyway */
      }
    }
    this.channels = {};
    try {
      this.pc.close();
    } catch {
      /* closing anyway */
    }
    this.worker.postMessage({ type: 'stop' });
  }
}
