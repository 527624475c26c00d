#!/usr/bin/python3
"""A FreeDV Reporter service for the tests, on 127.0.0.1.

Default: Debian's python-socketio server (aiohttp), which greets every
station with connection_successful from its connect handler (so that event
may arrive before the connect acknowledgement) and records, one JSON object
per line in --log: "connect" with the auth object and the Host and Origin
headers, "event" with its name and data, "disconnect", and every Engine.IO
packet as "frame" with the text on the wire.

It applies the service's rules: a reporting role (report, report_wo) needs
a callsign with a digit and a grid square, else the connection is refused
("refused" recorded); an rx_report within 2 s of the station's last one is
dropped ("dropped"); a station with the role report is sent the roster, a
bulk_update of --roster stations (150: some 110 kB). --tls CERT KEY serves
over TLS.

--garbage: a WebSocket server of aiohttp's own that speaks the framing by
hand and sends malformed frames among good ones: a binary frame, text that
is no Engine.IO packet, a socket.io event that is not JSON; then the
greeting, after which it records the events like the default server.

--silent: accepts TCP connections and never says a word.

--huge-ping: the garbage server's open packet gives pingInterval and
pingTimeout of INT64_MAX.

Servers that fail each connection in their own way, recording "accept" for
every connection they take: --close accepts the station (connect
acknowledged, connection_successful sent) and closes the connection at
once; --hangup closes each TCP connection as soon as it is made (with
--tls, once the TLS handshake is done); --mute completes the WebSocket handshake
and then says nothing; --refuse sends the open packet and refuses the
station's connect packet (44); --flood sends the open packet and, once the
station has connected, tiny frames as fast as the connection takes them.

Run with /usr/bin/python3: Debian's modules are not on every python3's path.
"""

import argparse
import asyncio
import json
import logging
import re
import socket
import ssl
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


def roster(count):
    """The bulk_update the service sends a station with the role report: the
    state of every other station, as [event, args] pairs."""
    pairs = []
    for i in range(count):
        sid = "sid%05d" % i
        pairs.append(["new_connection", {"sid": sid, "callsign": "ZZ%dAB" % i, "grid_square": "JN58td",
                                         "version": "FreeDV 1.9.9", "rx_only": False, "connect_time": time.time(),
                                         "last_update": time.time()}])
        pairs.append(["freq_change", {"sid": sid, "freq": 14236000 + i, "last_update": time.time()}])
        pairs.append(["tx_report", {"sid": sid, "mode": "700D", "transmitting": False,
                                    "last_tx": None, "last_update": time.time()}])
        pairs.append(["message_update", {"sid": sid, "message": "station %d" % i, "last_update": time.time()}])
    return pairs


def refusal(auth):
    """Why the service refuses this auth object, or None."""
    auth = auth or {}
    role = auth.get("role")
    if role == "view":
        return None
    if role not in ("report", "report_wo"):
        return "unknown role"
    if not re.search(r"\d", auth.get("callsign") or ""):
        return "invalid callsign"
    if not auth.get("grid_square"):
        return "invalid grid square"
    return None


def socketio_app(record, stations):
    import socketio
    from aiohttp import web
    logger = logging.getLogger("engineio")
    logger.setLevel(logging.INFO)
    logger.addHandler(FrameLog(record))
    logger.propagate = False
    sio = socketio.AsyncServer(async_mode="aiohttp", engineio_logger=logger, max_http_buffer_size=10**7)
    app = web.Application()
    sio.attach(app)
    last_rx = {}

    @sio.event
    async def connect(sid, environ, auth):
        why = refusal(auth)
        if why:
            record("refused", sid=sid, auth=auth, why=why)
            raise socketio.exceptions.ConnectionRefusedError(why)
        record("connect", sid=sid, auth=auth, host=environ.get("HTTP_HOST"), origin=environ.get("HTTP_ORIGIN"))
        await sio.emit("connection_successful", {}, to=sid)
        if auth.get("role") == "report":
            await sio.emit("bulk_update", roster(stations), to=sid)

    @sio.event
    async def disconnect(sid):
        record("disconnect", sid=sid)

    @sio.on("*")
    async def any_event(name, sid, data):
        if name == "rx_report":
            now = time.monotonic()
            if now - last_rx.get(sid, -10.0) < 2.0:
                record("dropped", name=name, data=data)
                return
            last_rx[sid] = now
        record("event", name=name, data=data)

    return app


def garbage_app(record, huge_ping, stations):
    from aiohttp import web, WSMsgType
    ping = 2**63 - 1 if huge_ping else None

    async def handler(request):
        ws = web.WebSocketResponse(max_msg_size=0)
        await ws.prepare(request)
        await ws.send_str('0{"sid":"g1","upgrades":[],"pingInterval":%d,"pingTimeout":%d,"maxPayload":1000000}'
                          % (ping or 25000, ping or 20000))
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                break
            text = msg.data
            record("frame", way="in", data=text)
            if text.startswith("40"):
                record("connect", sid="g1", auth=json.loads(text[2:]))
                # the roster, as the service sends it to the role report:
                # a frame of some 110 kB that is no fault of the server's
                await ws.send_str("42" + json.dumps(["bulk_update", roster(stations)]))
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


def failing_app(record, kind):
    from aiohttp import web, WSMsgType

    async def handler(request):
        record("accept")
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        if kind == "mute":
            await asyncio.sleep(3600)
            return ws
        await ws.send_str('0{"sid":"f1","upgrades":[],"pingInterval":25000,"pingTimeout":20000}')
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                break
            if not msg.data.startswith("40"):
                continue
            if kind == "refuse":
                await ws.send_str('44{"message":"not today"}')
            elif kind == "close":
                await ws.send_str('40{"sid":"f1s"}')
                await ws.send_str('42["connection_successful",{}]')
                await ws.close()
                break
            else:
                await ws.send_str('40{"sid":"f1s"}')
                await ws.send_str('42["connection_successful",{}]')
                try:
                    while True:
                        for _ in range(64):
                            await ws.send_str("6")
                        await asyncio.sleep(0)
                except (ConnectionError, RuntimeError):
                    break
        return ws

    app = web.Application()
    app.router.add_get("/socket.io/", handler)
    return app


def hangup(port, record, context):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    while True:
        conn, _ = server.accept()
        record("accept")
        if context is not None:
            try:
                conn.settimeout(5)
                conn = context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                pass
        conn.close()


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
    parser.add_argument("--huge-ping", action="store_true")
    parser.add_argument("--close", action="store_true")
    parser.add_argument("--hangup", action="store_true")
    parser.add_argument("--mute", action="store_true")
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--flood", action="store_true")
    parser.add_argument("--roster", type=int, default=150)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    if args.silent:
        silent(args.port)
        return
    record = recorder(args.log)
    context = None
    if args.tls:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(*args.tls)
    if args.hangup:
        hangup(args.port, record, context)
        return
    from aiohttp import web
    failing = [kind for kind in ("close", "mute", "refuse", "flood") if getattr(args, kind)]
    if failing:
        app = failing_app(record, failing[0])
    elif args.garbage:
        app = garbage_app(record, args.huge_ping, args.roster)
    else:
        app = socketio_app(record, args.roster)
    asyncio.set_event_loop(asyncio.new_event_loop())
    web.run_app(app, host="127.0.0.1", port=args.port, print=None, ssl_context=context)


if __name__ == "__main__":
    main()
