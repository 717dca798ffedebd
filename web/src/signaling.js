// The viewer's signaling client: one WebSocket to the server that served this page, the JSON
// messages of the viewer role, and the ICE server list the server hands out.

export function parseIceServerUrl(url) {
  let kind, rest;
  if (url.startsWith('stun:')) {
    kind = 'stun';
    rest = url.slice(5);
  } else if (url.startsWith('turn:')) {
    kind = 'turn';
    rest = url.slice(5);
  } else if (url.startsWith('turns:')) {
    return { error: 'turns: (TLS) is not supported by the libjuice backend' };
  } else {
    return { error: 'unknown scheme' };
  }
  const q = rest.indexOf('?');
  if (q >= 0) {
    const query = rest.slice(q + 1);
    rest = rest.slice(0, q);
    if (query !== '' && query !== 'transport=udp')
      return { error: query.startsWith('transport=') ? 'TCP TURN is not supported by the libjuice backend' : 'unknown URL parameter' };
  }
  let host = rest, port = 3478;
  const colon = rest.lastIndexOf(':');
  if (colon >= 0 && !rest.includes(']')) {
    host = rest.slice(0, colon);
    const p = rest.slice(colon + 1);
    if (!/^[0-9]{1,5}$/.test(p) || +p < 1 || +p > 65535) return { error: 'bad port' };
    port = +p;
  }
  if (!host) return { error: 'empty host' };
  return { kind, host, port };
}

// The "iceServers" array of a message as RTCIceServer entries; undefined when absent (the list is
// kept), which differs from an empty array (the list is emptied). The entries go to the browser in
// the form it takes, limited to what the native viewer accepts (STUN and TURN over UDP).
export function iceServersOf(message, log) {
  const list = message.iceServers;
  if (!Array.isArray(list)) return undefined;
  const out = [];
  for (const e of list) {
    if (!e || typeof e !== 'object' || !('urls' in e)) continue;
    const urls = typeof e.urls === 'string' ? [e.urls] : Array.isArray(e.urls) ? e.urls.filter((u) => typeof u === 'string') : [];
    for (const url of urls) {
      const parsed = parseIceServerUrl(url);
      if (parsed.error) {
        log('warn', 'SignalingClient', `Skipping ICE server (${parsed.error})`);
        continue;
      }
      const hostPort = `${parsed.host}:${parsed.port}`;
      if (parsed.kind === 'stun') {
        out.push({ urls: `stun:${hostPort}` });
      } else {
        const username = typeof e.username === 'string' ? e.username : '';
        const credential = typeof e.credential === 'string' ? e.credential : '';
        if (!username || !credential) continue;
        out.push({ urls: `turn:${hostPort}?transport=udp`, username, credential });
      }
    }
  }
  return out;
}

export class SignalingClient {
  constructor(url, handlers, log) {
    this.url = url;
    this.h = handlers;
    this.log = log;
    this.ws = null;
    this.iceServers = [];
  }

  connect() {
    this.close();
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch (e) {
      this.log('error', 'SignalingClient', `Exception opening WebSocket: ${e.message}`);
      return false;
    }
    this.ws = ws;
    this.log('info', 'SignalingClient', `Opening connection to ${this.url}...`);
    const current = () => this.ws === ws;
    ws.onopen = () => {
      if (!current()) return;
      this.log('info', 'SignalingClient', 'Connected to signaling server.');
      this.h.onConnected?.();
    };
    ws.onclose = () => {
      if (!current()) return;
      this.log('warn', 'SignalingClient', 'Disconnected from signaling server.');
      this.h.onDisconnected?.();
    };
    ws.onerror = () => {
      if (!current()) return;
      this.log('error', 'SignalingClient', 'WebSocket error: connection failed');
      this.h.onError?.('connection failed');
    };
    ws.onmessage = (e) => {
      if (current() && typeof e.data === 'string') this.handle(e.data);
    };
    return true;
  }

  close() {
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      try {
        ws.close();
      } catch {
        /* already closed */
      }
    }
  }

  send(obj) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) {
      this.log('warn', 'SignalingClient', 'Cannot send message, WebSocket is not open.');
      return;
    }
    this.ws.send(JSON.stringify(obj));
  }

  sendJoin(id, pin) {
    this.send({ id, pin, type: 'join' });
  }
  sendAnswer(sdp) {
    this.send({ sdp, type: 'answer' });
  }
  sendCandidate(candidate, mid) {
    this.send({ candidate, mid, type: 'candidate' });
  }
  sendDisconnect() {
    this.send({ type: 'disconnect' });
  }

  handle(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch (e) {
      this.log('error', 'SignalingClient', `Failed to parse signaling message: ${e.message}`);
      return;
    }
    if (!m || typeof m !== 'object' || Array.isArray(m) || !('type' in m)) return;
    const str = (key, def) => {
      if (!(key in m)) return def;
      if (typeof m[key] !== 'string') throw new TypeError(`"${key}" is not a string`);
      return m[key];
    };
    try {
      const type = str('type', '');
      switch (type) {
        case 'waiting_approval':
          this.h.onWaitingApproval?.();
          break;
        case 'accepted':
          this.h.onAccepted?.();
          break;
        case 'rejected':
          this.h.onRejected?.(str('reason', 'Connection rejected.'));
          break;
        case 'offer': {
          const sdp = str('sdp', '');
          const ice = iceServersOf(m, this.log);
          if (ice !== undefined) this.iceServers = ice;
          this.h.onOffer?.(sdp);
          break;
        }
        case 'candidate':
          this.h.onCandidate?.(str('candidate', ''), str('mid', ''));
          break;
        case 'peer_disconnected':
          this.h.onPeerDisconnected?.(str('reason', 'Remote peer disconnected.'));
          break;
        case 'error': {
          const message = str('message', 'Unknown error from signaling server.');
          this.log('error', 'SignalingClient', `Server error message: ${message}`);
          this.h.onError?.(message);
          break;
        }
        default:
          break;
      }
    } catch (e) {
      this.log('error', 'SignalingClient', `Failed to parse signaling message: ${e.message}`);
    }
  }
}
