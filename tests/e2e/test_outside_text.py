"""Text from outside the station on its console: a caller's text with an
ESC sequence and a line feed in it, and a FreeDV Reporter server that
refuses the station with a text made to look like one of the station's own
lines.  Each is printed on one line, its control characters as escapes,
and nothing raw reaches the terminal."""

import os
import subprocess
import tempfile
import unittest

import harness as h
from test_overs import run_over, make_signal

PYTHON = "/usr/bin/python3"
FORGED = "Kestrel: Setting rig PTT OFF."
# The refusing server: the Engine.IO open packet, then the Socket.IO
# refusal of the station's connect packet.
REFUSER = r'''
import asyncio, sys
from aiohttp import web, WSMsgType
async def handler(request):
    ws = web.WebSocketResponse()
    await ws.prepare(request)
    await ws.send_str('0{"sid":"r1","upgrades":[],"pingInterval":25000,"pingTimeout":20000}')
    async for msg in ws:
        if msg.type == WSMsgType.TEXT and msg.data.startswith("40"):
            await ws.send_str('44{"message":"no\r\n%s\n\x1b[31mred"}')
    return ws
app = web.Application()
app.router.add_get("/socket.io/", handler)
asyncio.set_event_loop(asyncio.new_event_loop())
web.run_app(app, host="127.0.0.1", port=int(sys.argv[1]), print=None)
''' % FORGED


class OutsideTextTest(unittest.TestCase):
    def test_outside_text_is_one_visible_line(self):
        port = h.free_port()
        server = subprocess.Popen([PYTHON, "-c", REFUSER, str(port)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (server.kill(), server.wait(10)))
        h.wait_listening(port, "the refusing server", proc=server)
        caller = "\x1b[31mRED\\n" + FORGED[:12] + "\\r"
        over = run_over(make_signal("700D", text=caller, seconds=16),
                        ["--freedvreporter", "127.0.0.1:%d" % port, "--freedvplain", "--gridsquare", "PF95ga"],
                        until=("RX txtMsg:", "state: Rx Idle"))
        err = over.stderr
        rx = [l for l in err.split("\n") if "RX txtMsg:" in l]
        refused = [l for l in err.split("\n") if "the server refused the station" in l]
        print("caller's lines: %r\nserver's: %r" % (rx[:2], refused))
        self.assertTrue(rx)
        for line in rx:
            self.assertRegex(line, r"^  RX txtMsg: (\\x1b\[31mRED\\n)?[^\\]*(\\r\\r)?:$")
        self.assertIn("  RX txtMsg: \\x1b[31mRED\\nKestrel: Set\\r\\r:", rx)
        self.assertEqual(len(refused), 1, err[-3000:])
        self.assertIn('the server refused the station: {"message":"no\\r\\n%s\\n\\x1b[31mred"}' % FORGED,
                      refused[0])
        self.assertNotIn("\x1b", err)
        self.assertNotIn("\n" + FORGED, err)


if __name__ == "__main__":
    unittest.main()
