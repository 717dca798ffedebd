#!/usr/bin/python3
"""orlith-signal against a client that is not ours (python3-websockets).

Usage: signal_server_test.py SERVER_BINARY [unittest arguments...]
Every case starts its own server on 127.0.0.1 (inside the test's network namespace).
"""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import selectors
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

SERVER_BIN = None
TIMEOUT = 10


class Server:
    def __init__(self, *extra, db=None):
        self.tmp = tempfile.TemporaryDirectory()
        self.db = db or os.path.join(self.tmp.name, "desks.db")
        self.proc = subprocess.Popen(
            [SERVER_BIN, "--listen", "127.0.0.1:0", "--db", self.db, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.tmp.name)
        self.port = None
        self.output = b""
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + TIMEOUT
        while self.port is None and time.monotonic() < deadline:
            if not sel.select(deadline - time.monotonic()):
                break
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                break
            self.output += chunk
            for line in self.output.decode(errors="replace").splitlines():
                if line.startswith("listening on 127.0.0.1:"):
                    self.port = int(line.rsplit(":", 1)[1])
        sel.close()
        if self.port is None:
            self.stop()
            raise RuntimeError("server did not start: " + self.output.decode(errors="replace"))
        self.url = "ws://127.0.0.1:%d/" % self.port

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The rest of the output: the log must never carry a PIN or a token.
        try:
            self.output += self.proc.stdout.read() or b""
        except ValueError:
            pass
        self.proc.stdout.close()

    def close(self):
        self.stop()
        self.tmp.cleanup()


async def recv(ws, timeout=TIMEOUT):
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


async def send(ws, obj):
    await ws.send(json.dumps(obj))


OPEN = []


async def connect(server, source="127.0.0.1", **options):
    ws = await websockets.connect(server.url, local_addr=(source, 0), open_timeout=TIMEOUT, close_timeout=2,
                                  max_size=None, ping_interval=None, **options)
    OPEN.append(ws)
    return ws


async def close_all():
    # Closed here, not left to the event loop's shutdown, which would wait out each close time-out.
    while OPEN:
        await OPEN.pop().close()


async def register(server, **extra):
    ws = await connect(server)
    await send(ws, {"type": "register", **extra})
    m = await recv(ws)
    assert m["type"] == "registered", m
    return ws, m


async def expect_silence(ws, seconds=0.3):
    """Nothing arrives within a short time (used only after a message that would come first)."""
    try:
        m = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return
    raise AssertionError("unexpected message: %s" % m)


class ServerCase(unittest.TestCase):
    server_args = ()

    def setUp(self):
        self.server = Server(*self.server_args)

    def tearDown(self):
        self.server.stop()
        log = self.server.output.decode(errors="replace")
        for secret in getattr(self, "secrets", []):
            self.assertNotIn(secret, log, "a PIN or token reached the log")
        self.server.close()

    def run_async(self, coro):
        async def wrapped():
            try:
                await coro
            finally:
                await close_all()
        asyncio.run(asyncio.wait_for(wrapped(), 60))

    def remember(self, registered):
        self.secrets = getattr(self, "secrets", []) + [registered["pin"], registered["token"]]


class MalformedInput(ServerCase):
    def test_every_malformed_message_gets_an_error_and_changes_nothing(self):
        async def body():
            host, reg = await register(self.server)
            self.remember(reg)
            self.assertRegex(reg["id"], r"^[1-9][0-9]{8}$")
            self.assertRegex(reg["pin"], r"^[0-9]{6}$")
            self.assertRegex(reg["token"], r"^[0-9a-f]{64}$")

            cases = [
                ("not json at all", "not valid JSON"),
                ('{"type": "register"', "not valid JSON"),
                ("[1, 2]", "expected a JSON object"),
                ('"register"', "expected a JSON object"),
                ("{}", '"type" must be a string'),
                ('{"type": 7}', '"type" must be a string'),
                ('{"type": "launch_missiles"}', "Unknown message type"),
                ('{"type": "join", "id": 123456789, "pin": "1"}', '"id" must be a string'),
                ('{"type": "register", "id": "123456789"}', 'needs both "id" and "token"'),
                ('{"type": "register", "token": "ab"}', 'needs both "id" and "token"'),
                ('{"type": "join", "id": "123456789"}', 'needs "id" and "pin"'),
                ('{"type": "answer", "sdp": "v=0"}', "Register or join first"),
                ('{"type": "accept"}', "Register or join first"),
                ('{"type": "offer", "sdp": null}', '"sdp" must be a string'),
            ]
            viewer = await connect(self.server)
            for text, expected in cases:
                await viewer.send(text)
                m = await recv(viewer)
                self.assertEqual(m["type"], "error", text)
                self.assertIn(expected, m["message"], text)
            await viewer.send(b"\x00\x01binary")
            m = await recv(viewer)
            self.assertIn("Binary messages are not supported", m["message"])
            await viewer.send(json.dumps({"type": "join", "id": reg["id"], "pin": "x" * 70000}))
            m = await recv(viewer)
            self.assertIn("Message too large", m["message"])

            # The host's own wrong moves are refused too, and leave its registration alone.
            for obj, expected in [({"type": "accept"}, "No connection request is pending"),
                                  ({"type": "offer", "sdp": "v=0"}, "No viewer is connected"),
                                  ({"type": "offer"}, 'needs "sdp"'),
                                  ({"type": "answer", "sdp": "v=0"}, "Only a viewer sends"),
                                  ({"type": "register"}, "already registered")]:
                await send(host, obj)
                m = await recv(host)
                self.assertEqual(m["type"], "error")
                self.assertIn(expected, m["message"])

            # Nothing changed: the same connection can still join with the real PIN.
            await send(viewer, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(viewer))["type"], "waiting_approval")
            req = await recv(host)
            self.assertEqual(req["type"], "request_connection")
            self.assertRegex(req["viewerSessionId"], r"^[0-9a-f]{32}$")
            self.assertNotIn("iceServers", req)
        self.run_async(body())

    def test_frame_over_the_hard_limit_closes_the_connection(self):
        async def body():
            ws = await connect(self.server)
            with self.assertRaises(websockets.ConnectionClosed) as cm:
                await ws.send("x" * (2 * 1024 * 1024))
                await recv(ws)
            self.assertEqual(cm.exception.rcvd.code, 1009)
        self.run_async(body())

    def test_plain_http_is_refused(self):
        # With --no-web every request that is no upgrade is refused; otherwise (the browser
        # viewer's page found beside the executable) only the page's GETs are answered.
        def status_of(port, request):
            with socket.create_connection(("127.0.0.1", port), TIMEOUT) as s:
                s.sendall(request)
                return s.recv(4096).split(b"\r\n", 1)[0]
        bare = Server("--no-web")
        try:
            self.assertRegex(status_of(bare.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"), rb"^HTTP/1.1 4\d\d ")
        finally:
            bare.stop()
        self.assertRegex(status_of(self.server.port, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"),
                         rb"^HTTP/1.1 4\d\d ")
        self.assertRegex(status_of(self.server.port, b"GET /desks.db HTTP/1.1\r\nHost: x\r\n\r\n"),
                         rb"^HTTP/1.1 4\d\d ")


class PinLimits(ServerCase):
    def test_unknown_desk_and_wrong_pin_look_the_same(self):
        async def body():
            host, reg = await register(self.server)
            self.remember(reg)
            ws = await connect(self.server)
            answers = set()
            wrong = "000000" if reg["pin"] != "000000" else "111111"
            for desk, pin in [("123456789" if reg["id"] != "123456789" else "987654321", reg["pin"]),
                              (reg["id"], wrong), ("not-a-desk", "1")]:
                await send(ws, {"type": "join", "id": desk, "pin": pin})
                answers.add(json.dumps(await recv(ws), sort_keys=True))
            self.assertEqual(answers, {json.dumps({"type": "error", "message": "Invalid Desk ID or PIN."},
                                                  sort_keys=True)})
        self.run_async(body())

    def test_wrong_pins_lock_the_desk_for_every_address(self):
        async def body():
            host, reg = await register(self.server)
            self.remember(reg)
            wrong = "000000" if reg["pin"] != "000000" else "111111"
            attacker = await connect(self.server, "127.0.0.2")
            for _ in range(5):
                await send(attacker, {"type": "join", "id": reg["id"], "pin": wrong})
                self.assertEqual((await recv(attacker))["message"], "Invalid Desk ID or PIN.")
            # Locked now, even with the right PIN and from another address.
            await send(attacker, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(attacker))["message"], "Too many wrong PINs. Try again later.")
            other = await connect(self.server, "127.0.0.3")
            await send(other, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(other))["message"], "Too many wrong PINs. Try again later.")
            await expect_silence(host)
        self.run_async(body())

    def test_wrong_pins_lock_the_address_for_every_desk(self):
        async def body():
            host, reg = await register(self.server)
            self.remember(reg)
            attacker = await connect(self.server, "127.0.0.4")
            for i in range(20):
                desk = "%09d" % (100000000 + i * 7919)
                if desk == reg["id"]:
                    desk = "999999999"
                await send(attacker, {"type": "join", "id": desk, "pin": "123456"})
                self.assertEqual((await recv(attacker))["message"], "Invalid Desk ID or PIN.")
            await send(attacker, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(attacker))["message"], "Too many wrong PINs. Try again later.")
            # A new connection from the same address is still locked; another address is not.
            again = await connect(self.server, "127.0.0.4")
            await send(again, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(again))["message"], "Too many wrong PINs. Try again later.")
            honest = await connect(self.server, "127.0.0.5")
            await send(honest, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(honest))["type"], "waiting_approval")
        self.run_async(body())


class Pairing(ServerCase):
    def test_relay_only_between_paired_peers_and_held_until_accepted(self):
        async def body():
            host_a, reg_a = await register(self.server)
            host_b, reg_b = await register(self.server)
            self.remember(reg_a)
            self.remember(reg_b)
            self.assertNotEqual(reg_a["id"], reg_b["id"])
            viewer = await connect(self.server)
            await send(viewer, {"type": "join", "id": reg_a["id"], "pin": reg_a["pin"]})
            self.assertEqual((await recv(viewer))["type"], "waiting_approval")
            self.assertEqual((await recv(host_a))["type"], "request_connection")

            # Early offer and candidates wait for the host's accept.
            await send(host_a, {"type": "offer", "sdp": "v=0 offer"})
            await send(host_a, {"type": "candidate", "candidate": "c1", "mid": "0"})
            await send(host_a, {"type": "candidate", "candidate": "c2", "mid": "0"})
            await send(viewer, {"type": "answer", "sdp": "too early"})
            self.assertIn("Not connected to a host yet", (await recv(viewer))["message"])
            busy = await connect(self.server)
            await send(busy, {"type": "join", "id": reg_a["id"], "pin": reg_a["pin"]})
            self.assertIn("busy", (await recv(busy))["message"])

            await send(host_a, {"type": "accept"})
            self.assertEqual(await recv(viewer), {"type": "accepted"})
            self.assertEqual(await recv(viewer), {"type": "offer", "sdp": "v=0 offer"})
            self.assertEqual(await recv(viewer), {"type": "candidate", "candidate": "c1", "mid": "0"})
            self.assertEqual(await recv(viewer), {"type": "candidate", "candidate": "c2", "mid": "0"})

            await send(viewer, {"type": "answer", "sdp": "v=0 answer", "extra": "dropped"})
            self.assertEqual(await recv(host_a), {"type": "answer", "sdp": "v=0 answer"})
            await send(viewer, {"type": "candidate", "candidate": "v1"})
            self.assertEqual(await recv(host_a), {"type": "candidate", "candidate": "v1", "mid": ""})
            # The other host hears nothing and cannot reach the viewer.
            await send(host_b, {"type": "offer", "sdp": "intruder"})
            self.assertIn("No viewer is connected", (await recv(host_b))["message"])

            # The PIN was used up by the accepted session.
            late = await connect(self.server)
            await send(late, {"type": "join", "id": reg_a["id"], "pin": reg_a["pin"]})
            self.assertEqual((await recv(late))["message"], "Invalid Desk ID or PIN.")

            await send(viewer, {"type": "disconnect"})
            self.assertEqual(await recv(host_a), {"type": "peer_disconnected", "reason": "Viewer disconnected."})
            await send(host_a, {"type": "offer", "sdp": "after"})
            self.assertIn("No viewer is connected", (await recv(host_a))["message"])
            await expect_silence(viewer)
            await expect_silence(host_b)
        self.run_async(body())

    def test_reject_and_closed_sockets(self):
        async def body():
            host, reg = await register(self.server)
            self.remember(reg)
            viewer = await connect(self.server)
            await send(viewer, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            await recv(viewer)
            await recv(host)
            await send(host, {"type": "offer", "sdp": "held"})
            await send(host, {"type": "reject", "reason": "Host declined connection request."})
            self.assertEqual(await recv(viewer),
                             {"type": "rejected", "reason": "Host declined connection request."})
            await expect_silence(viewer)  # the held offer is dropped with the request

            # A rejected request leaves the PIN valid; a closed host socket ends the viewer's wait.
            await send(viewer, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(viewer))["type"], "waiting_approval")
            await recv(host)
            await host.close()
            self.assertEqual(await recv(viewer), {"type": "peer_disconnected", "reason": "Host disconnected."})
        self.run_async(body())

    def test_registration_with_token_keeps_the_desk_and_displaces_the_old_socket(self):
        async def body():
            first, reg = await register(self.server)
            self.remember(reg)
            second, again = await register(self.server, id=reg["id"], token=reg["token"])
            self.remember(again)
            self.assertEqual(again["id"], reg["id"])
            self.assertEqual(again["token"], reg["token"])
            m = await recv(first)
            self.assertIn("registered again from another connection", m["message"])
            with self.assertRaises(websockets.ConnectionClosed):
                await recv(first)
            _, stranger = await register(self.server, id=reg["id"], token="0" * 64)
            self.remember(stranger)
            self.assertNotEqual(stranger["id"], reg["id"])
        self.run_async(body())


class IceServers(ServerCase):
    server_args = ("--ice-server", "stun:127.0.0.1:3478", "--ice-server", "turn:127.0.0.1:3479?transport=udp",
                   "--turn-secret", "s3cret")

    def test_time_limited_turn_credentials(self):
        async def body():
            host, reg = await register(self.server)
            self.remember(reg)
            viewer = await connect(self.server)
            await send(viewer, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            await recv(viewer)
            req = await recv(host)
            stun, turn = req["iceServers"]
            self.assertEqual(stun, {"urls": ["stun:127.0.0.1:3478"]})
            self.assertEqual(turn["urls"], ["turn:127.0.0.1:3479?transport=udp"])
            expiry, name = turn["username"].split(":")
            self.assertEqual(name, reg["id"])
            self.assertAlmostEqual(int(expiry), time.time() + 86400, delta=60)
            mac = hmac.new(b"s3cret", turn["username"].encode(), hashlib.sha1).digest()
            self.assertEqual(turn["credential"], base64.b64encode(mac).decode())
            await send(host, {"type": "offer", "sdp": "o"})
            await send(host, {"type": "accept"})
            await recv(viewer)
            offer = await recv(viewer)
            self.assertEqual(offer["iceServers"][0], stun)
        self.run_async(body())

    def test_secret_is_not_in_the_process_list(self):
        with open("/proc/%d/cmdline" % self.server.proc.pid, "rb") as f:
            self.assertNotIn(b"s3cret", f.read())


class TimeOuts(ServerCase):
    server_args = ("--register-timeout", "1", "--ping-interval", "1")

    def test_connection_that_never_registers_is_closed(self):
        async def body():
            ws = await connect(self.server)
            m = await recv(ws)
            self.assertEqual(m, {"type": "error", "message": "No register or join within 1 seconds; closing."})
            with self.assertRaises(websockets.ConnectionClosed):
                await recv(ws)
        self.run_async(body())

    def test_dead_peer_is_dropped_and_a_live_host_stays(self):
        async def body():
            host = await connect(self.server)
            await send(host, {"type": "register"})
            reg = await recv(host)
            self.remember(reg)

            # A raw peer that completes the handshake and registers, then never answers a ping.
            loop = asyncio.get_running_loop()
            raw = socket.create_connection(("127.0.0.1", self.server.port), TIMEOUT)
            raw.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            payload = b'{"type":"register"}'
            mask = b"\x01\x02\x03\x04"
            raw.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                        bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
            raw.setblocking(False)
            received = b""
            start = time.monotonic()
            while True:
                chunk = await asyncio.wait_for(loop.sock_recv(raw, 4096), TIMEOUT)
                if not chunk:
                    break
                received += chunk
            raw.close()
            self.assertIn(b"\x89", received)  # it was pinged before being dropped
            self.assertLess(time.monotonic() - start, TIMEOUT)

            # The host answered its pings all along and is still served.
            await send(host, {"type": "accept"})
            self.assertIn("No connection request is pending", (await recv(host))["message"])
        self.run_async(body())


def main():
    global SERVER_BIN
    SERVER_BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
