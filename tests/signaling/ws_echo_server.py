#!/usr/bin/python3
"""A WebSocket echo server for the client tests (python3-websockets).

Echoes every text and binary message; "flood" sends 2000 text messages back; "bye" closes
normally; a JSON "reject" with reason "send-binary" (what SignalingClient::SendReject sends) is
answered by a "rejected" message as a binary frame and then another one as text. Prints
"listening on 127.0.0.1:PORT" once it accepts connections.
"""

import asyncio
import json

import websockets


async def handler(ws, path=None):
    async for message in ws:
        if message == "flood":
            for i in range(2000):
                await ws.send("m%d" % i)
        elif isinstance(message, str) and message.startswith("{") and '"send-binary"' in message:
            await ws.send(json.dumps({"type": "rejected", "reason": "as binary"}).encode())
            await ws.send(json.dumps({"type": "rejected", "reason": "as text"}))
        elif message == "bye":
            await ws.close(1000, "bye")
            return
        else:
            await ws.send(message)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("listening on 127.0.0.1:%d" % port, flush=True)
        await asyncio.Future()


asyncio.run(main())
