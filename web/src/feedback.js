// The viewer's record of host messages that arrived, reported in TransportFeedback after 30
// messages or 50 ms. The host's bandwidth estimate and loss repair run on these reports: a message
// not recorded here counts as lost.

export const kDueEntries = 30;
export const kDueIntervalUs = 50000;
export const kWindow = 4096;
export const kDeltaUnitUs = 250;

export class FeedbackRecorder {
  constructor() {
    this.entries = []; // { sequence, time }, arrival order
    this.base = 1;
    this.highest = 0;
    this.lastReport = 0;
    this.lastRecord = 0; // viewer time of the last record, 0 before any (the resync watchdog)
  }

  // Returns a report when one became due.
  recordReceived(sequence, now) {
    this.lastRecord = now;
    sequence >>>= 0;
    if (sequence === 0) return null;
    if (sequence < this.base) return null;
    this.entries.push({ sequence, time: now });
    if (sequence > this.highest) this.highest = sequence;
    return this.takeReportIfDue(now);
  }

  due(now) {
    if (this.entries.length === 0) return false;
    return this.entries.length >= kDueEntries || (now >= this.lastReport && now - this.lastReport >= kDueIntervalUs);
  }

  // { base, statusCount, received, referenceTime, deltas } or null.
  takeReportIfDue(now) {
    if (!this.due(now)) return null;
    // Stable, so a duplicate keeps its first arrival.
    this.entries.sort((a, b) => a.sequence - b.sequence);
    let start = this.base;
    if (this.highest - this.base + 1 > kWindow) start = this.highest - (kWindow - 1);
    const statusCount = this.highest - start + 1;
    const rep = { base: start, statusCount, received: new Uint8Array(statusCount), referenceTime: 0, deltas: [] };
    let first = true, prevSeq = 0, prevTime = 0;
    for (const a of this.entries) {
      if (a.sequence < start) continue;
      if (!first && a.sequence === prevSeq) continue;
      rep.received[a.sequence - start] = 1;
      if (first) {
        rep.referenceTime = a.time;
        rep.deltas.push(0);
        first = false;
      } else {
        const d = Math.trunc((a.time - prevTime) / kDeltaUnitUs);
        rep.deltas.push(Math.max(-32768, Math.min(32767, d)));
      }
      prevSeq = a.sequence;
      prevTime = a.time;
    }
    this.entries = [];
    this.base = this.highest + 1;
    this.lastReport = now;
    return rep;
  }
}

// Round trip and clock offset from Ping/Pong: the samples of the last 5 seconds, the offset of
// the one with the smallest round trip, and the smoothed and minimum round trip.
export class RoundTrip {
  constructor() {
    this.samples = [];
    this.clockOffset = 0;
    this.smoothedUs = 0;
    this.minUs = 0;
    this.lastMs = 0;
  }
  handlePong(pong, now) {
    const e = pong.echoedUs, h = pong.hostUs;
    if (now < e) return false;
    const rtt = now - e;
    this.samples.push({ time: now, rtt, offset: Math.floor(rtt / 2) + e - h });
    while (this.samples.length && now - this.samples[0].time > 5000000) this.samples.shift();
    let best = this.samples[0];
    for (const s of this.samples) if (s.rtt < best.rtt) best = s;
    this.clockOffset = best.offset;
    this.lastMs = rtt / 1000;
    this.smoothedUs = this.smoothedUs === 0 ? rtt : Math.floor((7 * this.smoothedUs + rtt) / 8);
    if (this.minUs === 0 || rtt < this.minUs) this.minUs = rtt;
    return true;
  }
}
