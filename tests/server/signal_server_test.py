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
import resource
import selectors
import signal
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
    def __init__(self, *extra, db=None, preexec=None):
        self.tmp = tempfile.TemporaryDirectory()
        self.db = db or os.path.join(self.tmp.name, "desks.db")
        store = [] if "--redis" in extra else ["--db", self.db]
        self.proc = subprocess.Popen(
            [SERVER_BIN, "--listen", "127.0.0.1:0", *store, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.tmp.name, preexec_fn=preexec)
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

    def retire(self):
        """Replaces the server by a new one later; the old one's folder (and database) stays until the end."""
        self.server.stop()
        self.retired = getattr(self, "retired", []) + [self.server]

    def tearDown(self):
        self.server.stop()
        for server in [self.server] + getattr(self, "retired", []):
            self.assertIsNone(sanitizer_report(server.output))
        log = self.server.output.decode(errors="replace")
        for secret in getattr(self, "secrets", []):
            self.assertNotIn(secret, log, "a PIN or token reached the log")
        self.server.close()
        for old in getattr(self, "retired", []):
            for secret in getattr(self, "secrets", []):
                self.assertNotIn(secret, old.output.decode(errors="replace"), "a PIN or token reached the log")
            old.close()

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

            # The rejected address may not prompt the host again at once...
            await send(viewer, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(viewer))["message"],
                             "The host declined a request from here a moment ago. Try again later.")
            # ...but the PIN stays valid; a closed host socket ends the viewer's wait.
            other = await connect(self.server, "127.0.0.9")
            await send(other, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(other))["type"], "waiting_approval")
            await recv(host)
            await host.close()
            self.assertEqual(await recv(other), {"type": "peer_disconnected", "reason": "Host disconnected."})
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
    # A peer silent for one interval is pinged and dropped once silent for two: with 1 s, a client
    # on a loaded two-core machine had to answer within a second and was sometimes dropped.
    server_args = ("--register-timeout", "1", "--ping-interval", "2")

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


def server_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sanitized(binary):
    """An AddressSanitizer build keeps freed memory in quarantine: RSS says nothing there."""
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raw_upgrade(port, source="127.0.0.1"):
    """A TCP connection that sends the WebSocket upgrade and does nothing more."""
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    return s


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def sanitizer_report(output):
    text = output.decode(errors="replace")
    for mark in SANITIZER_MARKS:
        at = text.find(mark)
        if at >= 0:
            return text[at:at + 2000]
    return None


def log_lines(server, fragment):
    try:
        with open(os.path.join(server.tmp.name, "Orlith.log"), errors="replace") as f:
            return [line for line in f if fragment in line]
    except FileNotFoundError:  # nothing written yet
        return []


class Limits(ServerCase):
    def test_held_messages_are_bounded_and_accept_hands_them_all_on(self):
        async def body():
            host, reg = await register(self.server)
            self.remember(reg)
            viewer = await connect(self.server)
            await send(viewer, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            await recv(viewer)
            await recv(host)
            # 60 kB candidates until the server refuses one: four fit into the couple's 256 KiB.
            held = 0
            for _ in range(300):
                await send(host, {"type": "candidate", "candidate": "c" * 60000, "mid": "0"})
                try:
                    m = await recv(host, 0.5)
                except asyncio.TimeoutError:
                    held += 1
                    continue
                self.assertEqual(m["message"], "Too many messages before the viewer was accepted.")
                break
            self.assertEqual(held, 4)
            # Everything held goes out at once, and the viewer is not dropped for it.
            await send(host, {"type": "accept"})
            self.assertEqual(await recv(viewer), {"type": "accepted"})
            for _ in range(held):
                self.assertEqual(len((await recv(viewer))["candidate"]), 60000)
            await send(host, {"type": "candidate", "candidate": "after", "mid": "0"})
            self.assertEqual((await recv(viewer))["candidate"], "after")
        self.run_async(body())

    def test_answers_to_a_request_that_has_gone_do_not_reach_the_next_viewer(self):
        async def body():
            host, reg = await register(self.server)
            self.remember(reg)
            first = await connect(self.server)
            await send(first, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            await recv(first)
            request = await recv(host)
            await first.close()
            second = await connect(self.server, "127.0.0.6")
            await send(second, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(second))["type"], "waiting_approval")
            # The host has not read that V1 left: it answers V1's request.
            stale = request["viewerSessionId"]
            await send(host, {"type": "offer", "sdp": "for V1", "viewerSessionId": stale})
            await send(host, {"type": "accept", "viewerSessionId": stale})
            await expect_silence(second)
            self.assertEqual(await recv(host), {"type": "peer_disconnected", "reason": "Viewer disconnected."})
            fresh = (await recv(host))["viewerSessionId"]
            await send(host, {"type": "offer", "sdp": "for V2", "viewerSessionId": fresh})
            await send(host, {"type": "accept", "viewerSessionId": fresh})
            self.assertEqual(await recv(second), {"type": "accepted"})
            self.assertEqual(await recv(second), {"type": "offer", "sdp": "for V2"})
        self.run_async(body())

    def test_read_buffer_of_a_large_message_is_given_back(self):
        if sanitized(SERVER_BIN):
            self.skipTest("RSS of a sanitizer build includes its quarantine")

        async def body():
            sockets = [await connect(self.server) for _ in range(40)]
            await asyncio.sleep(0.2)  # let the server's memory settle before the baseline
            before = server_rss_kb(self.server.proc.pid)
            for ws in sockets:
                await ws.send("x" * 1000000)
            for ws in sockets:
                self.assertIn("Message too large", (await recv(ws))["message"])
            after = server_rss_kb(self.server.proc.pid)
            # 40 buffers of 1 MB would be 40 MB if each socket kept its own.
            self.assertLess(after - before, 10 * 1024, "RSS grew from %d to %d kB" % (before, after))
        self.run_async(body())

    def test_server_stops_taking_connections_near_its_open_file_limit(self):
        # The soft limit starts below the hard one: the server raises it and says so.
        self.server.close()
        self.server = Server(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (100, 160)))
        log = lambda f: log_lines(self.server, f)
        self.assertEqual(len(log("Open-file limit 160 (raised from 100)")), 1, self.server.output)
        port = self.server.port
        raw = [raw_upgrade(port, "127.0.0.%d" % (2 + i % 200)) for i in range(200)]
        answered = [False] * len(raw)
        sel = selectors.DefaultSelector()
        for i, s in enumerate(raw):
            sel.register(s, selectors.EVENT_READ, i)
        # The ones the server takes answer at once; the rest wait in its listen queue.
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            for key, _ in sel.select(max(0, deadline - time.monotonic())):
                answered[key.data] = key.fileobj.recv(4096).startswith(b"HTTP/1.1 101")
                sel.unregister(key.fileobj)
        sel.close()
        served = sum(answered)
        self.assertGreater(served, 50)
        self.assertLess(served, 160 - 50)
        # While connections wait in the queue, the server does not spin on its accept.
        cpu0 = server_cpu_seconds(self.server.proc.pid)
        time.sleep(1)  # measuring CPU time over a fixed second, not waiting for a condition
        self.assertLess(server_cpu_seconds(self.server.proc.pid) - cpu0, 0.3)
        self.assertLessEqual(len(log("Accept failed")) + len(log("Not taking new connections")), 3)
        # As connections close, waiting ones are taken.
        for s, ok in zip(raw, answered):
            if ok:
                s.close()
        waiting = [s for s, ok in zip(raw, answered) if not ok]
        for s in waiting[:20]:
            s.settimeout(TIMEOUT)
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 101"))
        for s in raw:
            s.close()

    def test_sockets_send_without_delay(self):
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        SYS_pidfd_open, SYS_pidfd_getfd = 434, 438

        async def body():
            ws = await connect(self.server)
            await send(ws, {"type": "register"})
            self.remember(await recv(ws))
            local = ws.transport.get_extra_info("sockname")
            pid = self.server.proc.pid
            pidfd = libc.syscall(SYS_pidfd_open, pid, 0)
            self.assertGreaterEqual(pidfd, 0)
            found = None
            try:
                for name in os.listdir("/proc/%d/fd" % pid):
                    if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                        continue
                    fd = libc.syscall(SYS_pidfd_getfd, pidfd, int(name), 0)
                    if fd < 0:
                        continue
                    with socket.socket(fileno=fd) as s:
                        try:
                            if s.type == socket.SOCK_STREAM and s.getpeername() == local:
                                found = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)
                        except OSError:
                            pass
            finally:
                os.close(pidfd)
            self.assertEqual(found, 1)
        self.run_async(body())


class Logging(ServerCase):
    def test_a_console_nobody_reads_never_stops_the_server(self):
        import fcntl
        self.server.close()
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ: the smallest pipe
        os.set_blocking(write_end, False)
        try:
            while True:
                os.write(write_end, b"x" * 4096)  # full before the server writes anything
        except BlockingIOError:
            pass
        os.set_blocking(write_end, True)
        port = free_port()
        tmp = tempfile.TemporaryDirectory()
        proc = subprocess.Popen([SERVER_BIN, "--listen", "127.0.0.1:%d" % port, "--db", tmp.name + "/d.db"],
                                stdout=write_end, stderr=write_end, cwd=tmp.name)
        os.close(write_end)
        try:
            async def body():
                deadline = time.monotonic() + TIMEOUT
                while True:
                    try:
                        ws = await websockets.connect("ws://127.0.0.1:%d/" % port, open_timeout=2,
                                                      ping_interval=None)
                        break
                    except OSError:
                        if time.monotonic() > deadline:
                            raise
                        await asyncio.sleep(0.05)  # the server is starting: retrying its port
                for _ in range(500):
                    ws2 = await websockets.connect("ws://127.0.0.1:%d/" % port, ping_interval=None)
                    await ws2.send(json.dumps({"type": "register"}))
                    self.assertEqual(json.loads(await asyncio.wait_for(ws2.recv(), TIMEOUT))["type"], "registered")
                    await ws2.close()
                await ws.close()
            asyncio.run(asyncio.wait_for(body(), 60))
            proc.terminate()
            self.assertEqual(proc.wait(TIMEOUT), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(read_end)
            tmp.cleanup()

    def test_lines_a_peer_causes_are_rate_limited(self):
        async def body():
            host, reg = await register(self.server)
            self.remember(reg)
            wrong = "000000" if reg["pin"] != "000000" else "111111"
            ws = await connect(self.server, "127.0.0.7")
            for _ in range(1000):
                await send(ws, {"type": "join", "id": reg["id"], "pin": wrong})
                await recv(ws)
        self.run_async(body())
        lines = log_lines(self.server, "127.0.0.7")
        self.assertLessEqual(len(lines), 12, "".join(lines[:20]))


class Storage(ServerCase):
    def test_a_locked_store_does_not_stall_relays(self):
        import sqlite3

        async def body():
            host, reg = await register(self.server)
            self.remember(reg)
            viewer = await connect(self.server)
            await send(viewer, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            await recv(viewer)
            await recv(host)
            await send(host, {"type": "accept"})
            await recv(viewer)
            locker = sqlite3.connect(self.server.db, isolation_level=None, timeout=10)
            locker.execute("BEGIN IMMEDIATE")
            try:
                late = await connect(self.server)
                await send(late, {"type": "register"})
                for i in range(10):
                    await send(host, {"type": "candidate", "candidate": "c%d" % i, "mid": "0"})
                    self.assertEqual((await recv(viewer))["candidate"], "c%d" % i)
                await expect_silence(late)  # still waiting for the store
            finally:
                locker.execute("COMMIT")
                locker.close()
            m = await recv(late)
            self.assertEqual(m["type"], "registered")
            self.remember(m)
        self.run_async(body())

    def test_a_host_told_its_desk_keeps_it_after_a_crash(self):
        async def body():
            sockets = [await connect(self.server) for _ in range(50)]
            for ws in sockets:
                await send(ws, {"type": "register"})
            regs = [await recv(ws) for ws in sockets]
            self.server.proc.kill()  # at once, as the last answer arrives
            return regs
        regs = []

        async def collect():
            regs.extend(await body())
        self.run_async(collect())
        for r in regs:
            self.remember(r)
        self.retire()
        self.server = Server(db=self.server.db)

        async def again():
            for r in regs:
                _, m = await register(self.server, id=r["id"], token=r["token"])
                self.remember(m)
                self.assertEqual(m["id"], r["id"])
        self.run_async(again())

    def test_desks_unseen_for_the_expiry_are_forgotten(self):
        async def body():
            _, reg = await register(self.server)
            self.remember(reg)
            return reg
        holder = []

        async def first():
            holder.append(await body())
        self.run_async(first())
        reg = holder[0]
        self.retire()
        import sqlite3
        con = sqlite3.connect(self.server.db)
        con.execute("UPDATE desks SET last_seen_at = last_seen_at - 31 * 86400")
        con.commit()
        con.close()
        self.server = Server("--desk-expiry-days", "30", db=self.server.db)

        async def again():
            deadline = time.monotonic() + TIMEOUT
            while not log_lines(self.server, "Removed 1 desks unseen for more than 30 days."):
                self.assertLess(time.monotonic(), deadline, "no sweep at start")
                await asyncio.sleep(0.05)  # the sweep runs on the store's thread
            _, m = await register(self.server, id=reg["id"], token=reg["token"])
            self.remember(m)
            self.assertNotEqual(m["id"], reg["id"])
        self.run_async(again())


class RedisServer:
    """A redis-server of the test's own: 127.0.0.1, a free port, its own folder, its own process group."""

    def __init__(self, port=None, folder=None, extra=()):
        self.tmp = None if folder else tempfile.TemporaryDirectory()
        self.folder = folder or self.tmp.name
        self.port = port or free_port()
        self.proc = subprocess.Popen(
            ["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--dir", self.folder, "--save", "",
             "--appendonly", "yes", "--appendfsync", "always", "--protected-mode", "no", "--daemonize", "no",
             *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + TIMEOUT
        seen = b""
        while b"Ready to accept connections" not in seen:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("redis-server did not start: " + seen.decode(errors="replace"))
            r, _, _ = selectors_select(self.proc.stdout, deadline - time.monotonic())
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                seen += chunk
        self.url = "redis://127.0.0.1:%d" % self.port

    def stop(self, sig=None):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, sig or signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(TIMEOUT)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc.stdout.close()

    def close(self):
        self.stop()
        if self.tmp:
            self.tmp.cleanup()

    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", str(self.port), *args],
                             capture_output=True, timeout=TIMEOUT, check=True)
        return out.stdout.decode().strip()


def selectors_select(f, timeout):
    import select
    return select.select([f], [], [], max(0, timeout))


class Redis(unittest.TestCase):
    """Several instances sharing one Redis."""

    def setUp(self):
        self.redis = RedisServer()
        self.instances = [Server("--redis", self.redis.url) for _ in range(3)]
        self.retired = []
        self.secrets = []

    def tearDown(self):
        for server in self.instances + self.retired:
            server.stop()
            self.assertIsNone(sanitizer_report(server.output))
            log = server.output.decode(errors="replace")
            for secret in self.secrets:
                self.assertNotIn(secret, log, "a PIN or token reached the log")
            server.close()
        self.redis.close()
        if getattr(self, "old_redis", None):
            self.old_redis.close()

    def run_async(self, coro):
        ServerCase.run_async(self, coro)

    def remember(self, registered):
        self.secrets += [registered["pin"], registered["token"]]

    def test_host_and_viewer_on_different_instances_meet_and_relay_in_order(self):
        a, b, c = self.instances

        async def body():
            host, reg = await register(a)
            self.remember(reg)
            viewer = await connect(b)
            await send(viewer, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual(await recv(viewer), {"type": "waiting_approval"})
            request = await recv(host)
            self.assertEqual(request["type"], "request_connection")
            session = request["viewerSessionId"]
            await send(host, {"type": "offer", "sdp": "v=0 held", "viewerSessionId": session})
            for i in range(3):
                await send(host, {"type": "candidate", "candidate": "held %d" % i, "mid": "0"})
            # Another viewer, on a third instance, finds the desk busy.
            busy = await connect(c)
            await send(busy, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertIn("busy", (await recv(busy))["message"])
            await send(host, {"type": "accept", "viewerSessionId": session})
            self.assertEqual(await recv(viewer), {"type": "accepted"})
            self.assertEqual(await recv(viewer), {"type": "offer", "sdp": "v=0 held"})
            for i in range(3):
                self.assertEqual((await recv(viewer))["candidate"], "held %d" % i)
            # Both ways at once, each side in order.
            for i in range(300):
                await send(host, {"type": "candidate", "candidate": "h%d" % i, "mid": "0"})
                await send(viewer, {"type": "candidate", "candidate": "v%d" % i, "mid": "0"})
            for i in range(300):
                self.assertEqual((await recv(viewer))["candidate"], "h%d" % i)
                self.assertEqual((await recv(host))["candidate"], "v%d" % i)
            await send(viewer, {"type": "answer", "sdp": "v=0 answer"})
            self.assertEqual(await recv(host), {"type": "answer", "sdp": "v=0 answer"})
            # The PIN was used up, for every instance.
            late = await connect(c)
            await send(late, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            self.assertEqual((await recv(late))["message"], "Invalid Desk ID or PIN.")
            await send(viewer, {"type": "disconnect"})
            self.assertEqual(await recv(host), {"type": "peer_disconnected", "reason": "Viewer disconnected."})
            await send(host, {"type": "candidate", "candidate": "after", "mid": "0"})
            self.assertIn("No viewer is connected", (await recv(host))["message"])
        self.run_async(body())

    def test_large_messages_cross_instances_whole_and_in_order(self):
        a, b, _ = self.instances

        async def body():
            host, reg = await register(a)
            self.remember(reg)
            viewer = await connect(b)
            await send(viewer, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
            await recv(viewer)
            await recv(host)
            for i in range(4):
                await send(host, {"type": "candidate", "candidate": ("%d" % i) * 60000, "mid": "0"})
            await send(host, {"type": "accept"})
            # Far more than one read of the bus connection, arriving at once.
            for i in range(40):
                await send(host, {"type": "candidate", "candidate": chr(97 + i % 26) * 20000, "mid": str(i)})
            self.assertEqual(await recv(viewer), {"type": "accepted"})
            for i in range(4):
                self.assertEqual((await recv(viewer))["candidate"], ("%d" % i) * 60000)
            for i in range(40):
                m = await recv(viewer)
                self.assertEqual((m["mid"], m["candidate"]), (str(i), chr(97 + i % 26) * 20000))
        self.run_async(body())

    def test_limits_hold_across_instances(self):
        a, b, c = self.instances

        async def body():
            host, reg = await register(a)
            self.remember(reg)
            wrong = "000000" if reg["pin"] != "000000" else "111111"
            # Wrong PINs for one desk, from several addresses, spread over the instances.
            for i in range(5):
                ws = await connect(self.instances[i % 3], "127.0.1.%d" % (i + 1))
                await send(ws, {"type": "join", "id": reg["id"], "pin": wrong})
                self.assertEqual((await recv(ws))["message"], "Invalid Desk ID or PIN.")
            for server in self.instances:
                ws = await connect(server, "127.0.2.1")
                await send(ws, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
                self.assertEqual((await recv(ws))["message"], "Too many wrong PINs. Try again later.")
            # An unknown desk and a wrong PIN look the same from every instance.
            other_host, other = await register(b)
            self.remember(other)
            answers = set()
            for server, desk in [(a, "123456789" if other["id"] != "123456789" else "987654321"), (c, other["id"])]:
                ws = await connect(server, "127.0.3.1")
                await send(ws, {"type": "join", "id": desk, "pin": wrong if desk == other["id"] else other["pin"]})
                answers.add(json.dumps(await recv(ws), sort_keys=True))
            self.assertEqual(len(answers), 1, answers)
            # A rejection on one instance holds its address back on the others too.
            viewer = await connect(c, "127.0.4.1")
            await send(viewer, {"type": "join", "id": other["id"], "pin": other["pin"]})
            await recv(viewer)
            await recv(other_host)
            await send(other_host, {"type": "reject", "reason": "Host declined connection request."})
            self.assertEqual((await recv(viewer))["type"], "rejected")
            again = await connect(a, "127.0.4.1")
            await send(again, {"type": "join", "id": other["id"], "pin": other["pin"]})
            self.assertEqual((await recv(again))["message"],
                             "The host declined a request from here a moment ago. Try again later.")
        self.run_async(body())

    def test_one_instance_restarting_keeps_the_others_sessions(self):
        a, b, c = self.instances

        async def body():
            # X: host on B, viewer on C. Y: host on A, viewer on B.
            async def couple(host_at, viewer_at):
                host, reg = await register(host_at)
                self.remember(reg)
                viewer = await connect(viewer_at)
                await send(viewer, {"type": "join", "id": reg["id"], "pin": reg["pin"]})
                await recv(viewer)
                await recv(host)
                await send(host, {"type": "accept"})
                self.assertEqual(await recv(viewer), {"type": "accepted"})
                return host, viewer, reg
            x_host, x_viewer, _ = await couple(b, c)
            y_host, y_viewer, y_reg = await couple(a, b)

            a.stop()  # SIGTERM: A says goodbye
            self.assertEqual(await recv(y_viewer), {"type": "peer_disconnected", "reason": "Host disconnected."})
            for i in range(50):
                await send(x_host, {"type": "candidate", "candidate": "x%d" % i, "mid": "0"})
                self.assertEqual((await recv(x_viewer))["candidate"], "x%d" % i)
            # A comes back; Y's host registers there again and keeps its Desk ID.
            self.retired.append(a)
            self.instances[0] = Server("--redis", self.redis.url)
            host2, again = await register(self.instances[0], id=y_reg["id"], token=y_reg["token"])
            self.remember(again)
            self.assertEqual(again["id"], y_reg["id"])
            viewer2 = await connect(c)
            await send(viewer2, {"type": "join", "id": again["id"], "pin": again["pin"]})
            self.assertEqual((await recv(viewer2))["type"], "waiting_approval")
            self.assertEqual((await recv(host2))["type"], "request_connection")

            # An instance that dies without a word: its sessions end once its heartbeat expires,
            # its waiting hosts are no longer online, and their entries do not stay in Redis for ever.
            z_host, z_viewer, _ = await couple(b, c)
            w_host, w_reg = await register(b)
            self.remember(w_reg)
            ttl_ms = int(self.redis.cli("PTTL", "orlith:online:" + w_reg["id"]))
            self.assertGreater(ttl_ms, 0)
            self.assertLessEqual(ttl_ms, 36 * 3600 * 1000)
            b.proc.kill()
            self.assertEqual(await recv(z_viewer, 15),
                             {"type": "peer_disconnected", "reason": "Host disconnected."})
            late = await connect(c)
            await send(late, {"type": "join", "id": w_reg["id"], "pin": w_reg["pin"]})
            self.assertEqual(await recv(late), {"type": "error", "message": "Invalid Desk ID or PIN."})
        self.run_async(body())

    def test_redis_unreachable_gives_a_clear_error_and_loses_no_registration(self):
        a = self.instances[0]
        # Nothing listens here: the instance does not start, and says why.
        port = free_port()
        proc = subprocess.run([SERVER_BIN, "--listen", "127.0.0.1:0", "--redis", "redis://127.0.0.1:%d" % port],
                              capture_output=True, timeout=30, cwd=a.tmp.name)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"cannot reach Redis at 127.0.0.1:%d/0: Connection refused" % port, proc.stderr)

        # A Redis that wants a password: the right one works, a wrong one stops the start.
        locked = RedisServer(extra=["--requirepass", "pass:word"])
        guarded = None
        try:
            proc = subprocess.run([SERVER_BIN, "--listen", "127.0.0.1:0", "--redis",
                                   "redis://:wrong@127.0.0.1:%d" % locked.port],
                                  capture_output=True, timeout=30, cwd=a.tmp.name)
            self.assertEqual(proc.returncode, 1)
            self.assertIn(b"refused the password", proc.stderr)
            guarded = Server("--redis", "redis://:pass:word@127.0.0.1:%d" % locked.port)
            self.retired.append(guarded)

            async def with_password():
                _, m = await register(guarded)
                self.remember(m)
            self.run_async(with_password())
            with open("/proc/%d/cmdline" % guarded.proc.pid, "rb") as f:
                self.assertNotIn(b"pass:word", f.read())
        finally:
            if guarded:
                guarded.stop()
            locked.close()

        async def body():
            _, first = await register(a)
            self.remember(first)
            self.redis.stop(signal.SIGKILL)
            # While Redis is away, registrations fail plainly; nothing is half-done.
            ws = await connect(a)
            await send(ws, {"type": "register"})
            self.assertEqual(await recv(ws), {"type": "error", "message": "Registration failed: server storage error."})
            ws2 = await connect(a)
            await send(ws2, {"type": "register", "id": first["id"], "token": first["token"]})
            self.assertEqual((await recv(ws2))["message"], "Registration failed: server storage error.")
            # Redis comes back with what it had written: the desk registered before is still there.
            self.old_redis = self.redis  # its folder (and the AOF in it) stays until the end
            self.redis = RedisServer(port=self.redis.port, folder=self.redis.folder)
            deadline = time.monotonic() + TIMEOUT
            while True:
                ws3 = await connect(a)
                await send(ws3, {"type": "register", "id": first["id"], "token": first["token"]})
                m = await recv(ws3)
                if m["type"] == "registered" or time.monotonic() > deadline:
                    break
                await asyncio.sleep(0.2)  # the instance reconnects with a back-off
            self.assertEqual(m["type"], "registered", m)
            self.remember(m)
            self.assertEqual(m["id"], first["id"])
        self.run_async(body())
        log = a.output.decode(errors="replace") + "".join(log_lines(a, "Redis"))
        self.assertIn("Redis command connection to 127.0.0.1:%d/0 failed" % self.redis.port, log)


def main():
    global SERVER_BIN
    SERVER_BIN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == "__main__":
    main()
