"""Runs headless Chromium on chromium_peer.html and relays its WebSocket to the interop test.

Usage: python3 chromium_peer.py <port> <profile-dir> <log-file>. The test speaks JSON lines on
the TCP port; the page speaks the same messages over a WebSocket served here on 127.0.0.1.
"""
import asyncio
import os
import shutil
import signal
import sys

import websockets


async def main(port, profile, log_path):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    page_ws = asyncio.get_running_loop().create_future()

    async def handler(ws, *args):
        if not page_ws.done():
            page_ws.set_result(ws)
        async for message in ws:
            writer.write(message.encode() + b"\n")
            await writer.drain()

    server = await websockets.serve(handler, "127.0.0.1", 0)
    ws_port = server.sockets[0].getsockname()[1]
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser:
        writer.write(b'{"type":"log","text":"chromium not found"}\n')
        await writer.drain()
        return
    page = "file://" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "chromium_peer.html")
    args = [browser, "--headless", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run",
            "--user-data-dir=" + profile, "--allow-loopback-in-peer-connection",
            "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
            "--remote-debugging-port=0", page + "#" + str(ws_port)]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    log = open(log_path, "wb")
    proc = await asyncio.create_subprocess_exec(*args, stdout=log, stderr=log, start_new_session=True)
    try:
        ws = await asyncio.wait_for(page_ws, 60)
        while True:
            line = await reader.readline()
            if not line:
                break
            await ws.send(line.decode().strip())
    finally:
        # /usr/bin/chromium is a wrapper script: end the browser's whole session, not just its pid.
        end_group(proc.pid, signal.SIGTERM)
        try:
            await asyncio.wait_for(proc.wait(), 10)
        except asyncio.TimeoutError:
            pass
        end_group(proc.pid, signal.SIGKILL)
        await proc.wait()
        server.close()


def end_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], sys.argv[3]))
