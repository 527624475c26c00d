#!/usr/bin/python3
"""A FreeDV Reporter service for the tests, on 127.0.0.1.

Default: Debian's python-socketio server (aiohttp), which greets every
station with connection_successful from its connect handler (so that event
may arrive before the connect acknowledgement) and records, one JSON object
per line in --log: "connect" with the auth object, "event" with its name and
data, "disconnect", and every Engine.IO packet as "frame" with the text on
the wire.

--garbage: a WebSocket server of aiohttp's own that speaks the framing by
hand and sends malformed frames among good ones: a binary frame, text that
is no Engine.IO packet, a socket.io event that is not JSON; then the
greeting, after which it records the events like the default server.

--silent: accepts TCP connections and never says a word.

Run with /usr/bin/python3: Debian's modules are not on every python3's path.
"""

import argparse
import asyncio
import json
import logging
import socket
import time


def recorder(path):
    log = open(path, "a", buffering=1)

    def record(kind, **fields):
        log.write(json.dumps(dict(t=time.time(), kind=kind, **fields)) + "\n")
    return record


class FrameLog(logging.Handler):
    """python-engineio's own log lines of each packet, as frames."""

    def __init__(self, record):
        super().__init__()
        self.record = record

    def emit(self, entry):
        text = entry.getMessage()
        for marker, way in (("Received packet ", "in"), ("Sending packet ", "out")):
            if marker in text:
                kind, _, data = text.split(marker, 1)[1].partition(" data ")
                self.record("frame", way=way, packet=kind, data=data)


def socketio_app(record):
    import socketio
    from aiohttp import web
    logger = logging.getLogger("engineio")
    logger.setLevel(logging.INFO)
    logger.addHandler(FrameLog(record))
    logger.propagate = False
    sio = socketio.AsyncServer(async_mode="aiohttp", engineio_logger=logger)
    app = web.Application()
    sio.attach(app)

    @sio.event
    async def connect(sid, environ, auth):
        record("connect", sid=sid, auth=auth)
        await sio.emit("connection_successful", {}, to=sid)

    @sio.event
    async def disconnect(sid):
        record("disconnect", sid=sid)

    @sio.on("*")
    async def any_event(name, sid, data):
        record("event", name=name, data=data)

    return app


def garbage_app(record):
    from aiohttp import web, WSMsgType

    async def handler(request):
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        await ws.send_str('0{"sid":"g1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000}')
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                break
            text = msg.data
            record("frame", way="in", data=text)
            if text.startswith("40"):
                record("connect", sid="g1", auth=json.loads(text[2:]))
                await ws.send_bytes(b"\x00\x01binary")
                await ws.send_str("hello, not a packet")
                await ws.send_str('42["new_connection", {broken')
                await ws.send_str('40{"sid":"g1s"}')
                await ws.send_str('42["connection_successful",{}]')
                await ws.send_str("2")
            elif text.startswith("42["):
                name, data = json.loads(text[2:])
                record("event", name=name, data=data)
        return ws

    app = web.Application()
    app.router.add_get("/socket.io/", handler)
    return app


def silent(port):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    held = []
    while True:
        conn, _ = server.accept()
        held.append(conn)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", default="/dev/null")
    parser.add_argument("--garbage", action="store_true")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    if args.silent:
        silent(args.port)
        return
    from aiohttp import web
    record = recorder(args.log)
    app = garbage_app(record) if args.garbage else socketio_app(record)
    asyncio.set_event_loop(asyncio.new_event_loop())
    web.run_app(app, host="127.0.0.1", port=args.port, print=None)


if __name__ == "__main__":
    main()
