"""Headless Chromium driven over its DevTools protocol for the browser viewer's tests.

Usage: python3 page_driver.py <port> <profile-dir> <log-file>. The test listens on the TCP port and
speaks JSON lines: it sends commands, this script answers each with {"type": "result", "id": N,
"value": ...} or {"type": "result", "id": N, "error": "..."}; page console lines arrive as
{"type": "console", "text": ...}.

Commands: {"cmd": "open", "url"}; {"cmd": "eval", "expr"} (a promise is awaited, the value is
returned by value); {"cmd": "keys", "text"} (each character typed as a real key press);
{"cmd": "key", "code", "key", "vk", "type": "down"|"up"}; {"cmd": "mouse", "type", "x", "y", "button"};
{"cmd": "screenshot", "path"} (a PNG of the page as shown).
"""
import asyncio
import json
import os
import re
import shutil
import signal
import sys

import websockets


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 1
        self.pending = {}
        self.session = None
        self.events = asyncio.Queue()

    async def pump(self):
        async for raw in self.ws:
            m = json.loads(raw)
            if "id" in m and m["id"] in self.pending:
                self.pending.pop(m["id"]).set_result(m)
            else:
                await self.events.put(m)

    async def call(self, method, params=None, session=True):
        i = self.next_id
        self.next_id += 1
        msg = {"id": i, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        fut = asyncio.get_running_loop().create_future()
        self.pending[i] = fut
        await self.ws.send(json.dumps(msg))
        r = await asyncio.wait_for(fut, 120)
        if "error" in r:
            raise RuntimeError(r["error"].get("message", str(r["error"])))
        return r.get("result", {})


# Key codes of the characters a test types: (code, key, Windows virtual key, shifted).
def key_of(ch):
    if ch.isalpha():
        return ("Key" + ch.upper(), ch, ord(ch.upper()), ch.isupper())
    if ch.isdigit():
        return ("Digit" + ch, ch, ord(ch), False)
    if ch == " ":
        return ("Space", " ", 0x20, False)
    if ch == "\n":
        return ("Enter", "Enter", 0x0D, False)
    raise ValueError("cannot type %r" % ch)


async def main(port, profile, log_path):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)

    def reply(obj):
        writer.write((json.dumps(obj) + "\n").encode())

    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        reply({"type": "fatal", "text": "chromium not found"})
        await writer.drain()
        return
    args = [browser, "--headless", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run", "--no-default-browser-check",
            "--user-data-dir=" + profile, "--allow-loopback-in-peer-connection",
            "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
            "--window-size=1280,800", "--remote-debugging-port=0", "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    log = open(log_path, "wb")
    # Chromium stays in this script's process group, which the test ends as a whole: its helper
    # processes go with it even when this script is killed before it can clean up.
    proc = await asyncio.create_subprocess_exec(*args, stdout=log, stderr=asyncio.subprocess.PIPE)
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, asyncio.current_task().cancel)
    try:
        url = None
        while url is None:
            line = await asyncio.wait_for(proc.stderr.readline(), 60)
            if not line:
                raise RuntimeError("chromium exited before it listened")
            log.write(line)
            m = re.search(rb"DevTools listening on (ws://\S+)", line)
            if m:
                url = m.group(1).decode()

        async def drain():
            while True:
                line = await proc.stderr.readline()
                if not line:
                    return
                log.write(line)
        asyncio.ensure_future(drain())

        async with websockets.connect(url, max_size=None) as ws:
            dt = DevTools(ws)
            asyncio.ensure_future(dt.pump())
            targets = (await dt.call("Target.getTargets", session=False))["targetInfos"]
            page = next(t for t in targets if t["type"] == "page")
            dt.session = (await dt.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True},
                                        session=False))["sessionId"]
            await dt.call("Page.enable")
            await dt.call("Runtime.enable")
            # A media permission lets Chromium show its real host addresses instead of mDNS names.
            await dt.call("Browser.grantPermissions", {"permissions": ["audioCapture"]}, session=False)

            async def events():
                while True:
                    e = await dt.events.get()
                    if e.get("method") == "Runtime.consoleAPICalled":
                        text = " ".join(str(a.get("value", a.get("description", ""))) for a in e["params"]["args"])
                        reply({"type": "console", "text": text})
                    elif e.get("method") == "Runtime.exceptionThrown":
                        reply({"type": "console", "text": "exception: " + json.dumps(e["params"]["exceptionDetails"])[:2000]})
                    elif e.get("method") == "Page.loadEventFired":
                        reply({"type": "loaded"})
            asyncio.ensure_future(events())

            async def run(cmd):
                c = cmd["cmd"]
                if c == "open":
                    await dt.call("Page.navigate", {"url": cmd["url"]})
                    return True
                if c == "eval":
                    r = await dt.call("Runtime.evaluate", {"expression": cmd["expr"], "awaitPromise": True,
                                                           "returnByValue": True})
                    if "exceptionDetails" in r:
                        raise RuntimeError(json.dumps(r["exceptionDetails"])[:2000])
                    return r["result"].get("value")
                if c == "keys":
                    for ch in cmd["text"]:
                        code, key, vk, shifted = key_of(ch)
                        mods = 8 if shifted else 0
                        if shifted:
                            await dt.call("Input.dispatchKeyEvent", {"type": "rawKeyDown", "code": "ShiftLeft",
                                                                     "key": "Shift", "windowsVirtualKeyCode": 0x10,
                                                                     "modifiers": 8})
                        await dt.call("Input.dispatchKeyEvent", {"type": "keyDown", "code": code, "key": key,
                                                                 "text": key if len(key) == 1 else "\r",
                                                                 "windowsVirtualKeyCode": vk, "modifiers": mods})
                        await dt.call("Input.dispatchKeyEvent", {"type": "keyUp", "code": code, "key": key,
                                                                 "windowsVirtualKeyCode": vk, "modifiers": mods})
                        if shifted:
                            await dt.call("Input.dispatchKeyEvent", {"type": "keyUp", "code": "ShiftLeft",
                                                                     "key": "Shift", "windowsVirtualKeyCode": 0x10})
                    return True
                if c == "key":
                    await dt.call("Input.dispatchKeyEvent", {"type": "rawKeyDown" if cmd["type"] == "down" else "keyUp",
                                                             "code": cmd["code"], "key": cmd["key"],
                                                             "windowsVirtualKeyCode": cmd["vk"]})
                    return True
                if c == "mouse":
                    await dt.call("Input.dispatchMouseEvent", {"type": cmd["type"], "x": cmd["x"], "y": cmd["y"],
                                                               "button": cmd.get("button", "none"),
                                                               "clickCount": cmd.get("clickCount", 0),
                                                               "deltaX": cmd.get("deltaX", 0),
                                                               "deltaY": cmd.get("deltaY", 0)})
                    return True
                if c == "screenshot":
                    shot = await dt.call("Page.captureScreenshot", {"format": "png"})
                    import base64
                    with open(cmd["path"], "wb") as f:
                        f.write(base64.b64decode(shot["data"]))
                    return True
                raise RuntimeError("unknown command " + c)

            reply({"type": "ready"})
            while True:
                line = await reader.readline()
                if not line:
                    break
                cmd = json.loads(line)
                try:
                    reply({"type": "result", "id": cmd.get("id"), "value": await run(cmd)})
                except Exception as e:  # the test reads the failure from the reply
                    reply({"type": "result", "id": cmd.get("id"), "error": str(e)})
                await writer.drain()
    finally:
        proc.terminate()
        try:
            await asyncio.wait_for(proc.wait(), 10)
        except asyncio.TimeoutError:
            proc.kill()
            await proc.wait()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3]))
