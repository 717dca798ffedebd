"""An aiortc peer driven by the interop test over a JSON-lines TCP connection.

Usage: python3 aiortc_peer.py <port>. aiortc gathers before it describes, so its descriptions
carry every candidate; candidates from the test are added as they come.
"""
import asyncio
import json
import os
import random
import sys

import aioice.ice

# aiortc leaves loopback out of its host candidates, and the test namespace has nothing else.
_original = aioice.ice.get_host_addresses
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402


async def main(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)

    def send(obj):
        writer.write((json.dumps(obj) + "\n").encode())

    pc = RTCPeerConnection()
    done = asyncio.Event()
    channels = []

    @pc.on("connectionstatechange")
    def on_state():
        send({"type": "state", "state": pc.connectionState})

    def wire(dc):
        label = dc.label
        channels.append(dc)

        def greet():
            send({"type": "open", "label": label, "ordered": dc.ordered,
                  "maxPacketLifeTime": dc.maxPacketLifeTime, "maxRetransmits": dc.maxRetransmits})
            dc.send("hello " + label)
            dc.send(bytes([1, 2, 3, len(label)]))

        if dc.readyState == "open":
            greet()
        else:
            dc.on("open", greet)

        @dc.on("message")
        def on_message(msg):
            if isinstance(msg, str):
                send({"type": "message", "label": label, "text": msg})
                if msg.startswith("ping"):
                    dc.send("pong" + msg[4:])
            else:
                send({"type": "message", "label": label, "binaryHex": msg.hex()})
                if msg and msg[0] == 0xAA:
                    dc.send(bytes([0xBB]) + msg[1:])

        @dc.on("close")
        def on_close():
            send({"type": "closed", "label": label})

    @pc.on("datachannel")
    def on_datachannel(dc):
        wire(dc)

    async def describe():
        d = pc.localDescription
        send({"type": "description", "sdp": d.sdp, "sdpType": d.type})

    send({"type": "ready"})
    while True:
        line = await reader.readline()
        if not line:
            break
        m = json.loads(line)
        t = m["type"]
        if t == "offer_channels":
            wire(pc.createDataChannel("video", ordered=False, maxPacketLifeTime=150))
            wire(pc.createDataChannel("input"))
            wire(pc.createDataChannel("pointer", ordered=False, maxRetransmits=0))
            await pc.setLocalDescription(await pc.createOffer())
            await describe()
        elif t == "description":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=m["sdp"], type=m["sdpType"]))
            if m["sdpType"] == "offer":
                await pc.setLocalDescription(await pc.createAnswer())
                await describe()
        elif t == "candidate":
            text = m["candidate"]
            if text.startswith("a="):
                text = text[2:]
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            try:
                c = candidate_from_sdp(text)
                c.sdpMid = m.get("mid") or "0"
                await pc.addIceCandidate(c)
            except Exception as e:  # a candidate aiortc cannot use is skipped
                send({"type": "log", "text": "candidate skipped: %s" % e})
        # Faults injected below the data channel layer, for the bad-input tests.
        elif t == "raw_dcep":
            await pc.sctp._send(m["stream"], 50, bytes.fromhex(m["hex"]))
        elif t == "garbage_sctp":
            for _ in range(m.get("count", 20)):
                await pc.sctp.transport._send_data(os.urandom(random.randint(1, 1200)))
            send({"type": "injected"})
        elif t == "garbage_udp":
            for _ in range(m.get("count", 20)):
                await pc.sctp.transport.transport._connection.send(os.urandom(random.randint(1, 1200)))
            send({"type": "injected"})
        elif t == "close_channels":
            # Closed in one go, aiortc resets all their streams in one request.
            for dc in channels:
                dc.close()
            send({"type": "channels_closing"})
        elif t == "sctp_abort":
            # An ABORT chunk with no DTLS close_notify: the association ends, the DTLS session stays.
            await pc.sctp._abort()
            send({"type": "aborted"})
        elif t == "close":
            await pc.close()
            send({"type": "peer_closed"})
        await writer.drain()
    await pc.close()
    done.set()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
