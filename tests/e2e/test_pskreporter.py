"""PSK Reporter: the callers the station hears reach a UDP receiver here on
127.0.0.1 as IPFIX, read by a decoder written from the format (RFC 7011:
the message header, template and options template sets, data sets read
field by field from the templates they name, variable-length fields,
padding): the templates and their fields, the receiver's and the senders'
records, the sequence number, the flush at 50 records and at the stop, and
nothing sent without a frequency, without a callsign, or when off."""

import os
import socket
import struct
import time
import unittest

import harness as h
from test_overs import CALL, make_signal

PSK = 30351
RECEIVER_FIELDS = [(PSK, 2, 0xFFFF), (PSK, 4, 0xFFFF), (PSK, 8, 0xFFFF)]
SENDER_FIELDS = [(PSK, 1, 0xFFFF), (PSK, 5, 5), (PSK, 6, 1), (PSK, 10, 0xFFFF), (PSK, 11, 1), (None, 150, 4)]
SIGNED = {(PSK, 6)}


def decode_ipfix(data, test):
    """One IPFIX message: its header fields, the templates it defines
    ({id: [(enterprise or None, element, length)]}) and its data records
    ({template id: [{(enterprise, element): value}]})."""
    version, length, export, sequence, domain = struct.unpack(">HHIII", data[:16])
    test.assertEqual(version, 10)
    test.assertEqual(length, len(data))
    templates, records, pos = {}, {}, 16
    while pos < length:
        set_id, set_length = struct.unpack(">HH", data[pos:pos + 4])
        test.assertTrue(set_length >= 4 and set_length % 4 == 0 and pos + set_length <= length,
                        (set_id, set_length))
        body, b = data[pos + 4:pos + set_length], 0
        if set_id in (2, 3):
            while len(body) - b >= 4:
                template, count = struct.unpack(">HH", body[b:b + 4])
                b += 4
                if set_id == 3:
                    b += 2  # the scope field count
                fields = []
                for _ in range(count):
                    element, field_length = struct.unpack(">HH", body[b:b + 4])
                    b += 4
                    enterprise = None
                    if element & 0x8000:
                        enterprise = struct.unpack(">I", body[b:b + 4])[0]
                        element &= 0x7FFF
                        b += 4
                    fields.append((enterprise, element, field_length))
                templates[template] = fields
        else:
            test.assertGreaterEqual(set_id, 256)
            test.assertIn(set_id, templates, "a data set before its template")
            while len(body) - b >= 4 or any(body[b:]):
                record = {}
                for enterprise, element, field_length in templates[set_id]:
                    if field_length == 0xFFFF:
                        n = body[b]
                        b += 1
                        if n == 255:
                            n = struct.unpack(">H", body[b:b + 2])[0]
                            b += 2
                        record[(enterprise, element)] = body[b:b + n].decode()
                        b += n
                    else:
                        record[(enterprise, element)] = int.from_bytes(
                            body[b:b + field_length], "big", signed=(enterprise, element) in SIGNED)
                        b += field_length
                records.setdefault(set_id, []).append(record)
        # whatever is left of a set is padding: zeros
        test.assertEqual(body[b:], bytes(len(body) - b), (set_id, body[b:]))
        pos += set_length
    return {"export": export, "sequence": sequence, "domain": domain, "templates": templates,
            "records": records}


class Receiver:
    """A UDP socket on 127.0.0.1 that keeps the datagrams sent to it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]

    def datagrams(self):
        got = []
        while True:
            try:
                got.append(self.sock.recv(65536))
            except OSError:
                return got

    def close(self):
        self.sock.close()


def station_args(receiver, *more):
    return ["--pskreporterhost", "127.0.0.1:%d" % receiver.port, "--gridsquare", "PF95ga"] + list(more)


def hear(test, audio, args, heard, overs=1, binary=None, env=None):
    """The station, with no rig, hears audio from a file (as fast as it
    reads it) until `heard` has shown `overs` times and the last over has
    ended; then Ctrl-C. Returns its stderr."""
    with h.SimRadio(rx_audio=audio, rx_tail_silence=60.0) as radio:
        with h.Station(["--dev", str(radio.device_index()), "-u", "0", "-v", "-i", "--callsign", CALL] + list(args),
                       radio=radio, env=radio.env(**(env or {})), port_lock=False, binary=binary) as st:
            pos = 0
            for _ in range(overs):
                pos = st.wait_stderr(heard, start=pos, timeout=120).end()
            st.wait_stderr("state: Rx Idle", start=pos, timeout=60)
            st.interrupt()
            test.assertEqual(st.wait(), 0, st.stderr_text[-2000:])
            return st.stderr_text


class PskReporterTest(unittest.TestCase):

    def setUp(self):
        self.receiver = Receiver()
        self.addCleanup(self.receiver.close)

    def check_message(self, message):
        self.assertEqual(message["templates"], {0x9992: RECEIVER_FIELDS, 0x9993: SENDER_FIELDS})
        receivers = message["records"][0x9992]
        self.assertEqual(len(receivers), 1)
        self.assertEqual({k: v for k, v in receivers[0].items() if k != (PSK, 8)},
                         {(PSK, 2): CALL, (PSK, 4): "PF95ga"})
        self.assertTrue(receivers[0][(PSK, 8)].startswith("Kestrel "), receivers[0])
        self.assertLess(abs(message["export"] - time.time()), 120)
        return message["records"].get(0x9993, [])

    def test_spots_are_sent_when_the_station_stops(self):
        """One caller with a callsign at 14.236 MHz: nothing goes out while
        fewer than 50 records wait; at the stop, one datagram with both
        templates, the receiver and each decode of the caller."""
        err = hear(self, make_signal("700D", callsign="VK5ABC", seconds=14),
                   station_args(self.receiver, "--frequency", "14236000"), "RX callsign: VK5ABC")
        datagrams = self.receiver.datagrams()
        self.assertEqual(len(datagrams), 1, err[-2000:])
        print("one datagram for %d spots: %s" % (len(decode_ipfix(datagrams[0], self)["records"][0x9993]),
                                                 datagrams[0].hex()))
        spots = self.check_message(decode_ipfix(datagrams[0], self))
        self.assertGreaterEqual(len(spots), 1)
        for spot in spots:
            self.assertEqual({k: v for k, v in spot.items() if k not in ((PSK, 6), (None, 150))},
                             {(PSK, 1): "VK5ABC", (PSK, 5): 14236000, (PSK, 10): "FREEDV", (PSK, 11): 1})
            self.assertTrue(-20 <= spot[(PSK, 6)] <= 40, spot)
            self.assertLess(abs(spot[(None, 150)] - time.time()), 120)

    def test_fifty_records_are_sent_at_once_and_numbered(self):
        """Enough decodes for more than 50 records: a datagram of 50 goes
        out as soon as they wait, the rest at the stop, the second numbered
        one more than the first, from the same observation domain."""
        audio = b""
        for _ in range(6):
            audio += make_signal("700D", callsign="VK5ABC", seconds=50) + h.silence(3.0)
        err = hear(self, audio, station_args(self.receiver, "--frequency", "7177000"), "RX callsign: VK5ABC", overs=6)
        messages = [decode_ipfix(d, self) for d in self.receiver.datagrams()]
        counts = [len(self.check_message(m)) for m in messages]
        print("records per datagram: %s" % counts)
        self.assertEqual(len(messages), 2, err[-2000:])
        self.assertEqual(counts[0], 50)
        self.assertGreaterEqual(counts[1], 1)
        self.assertEqual(messages[1]["sequence"], messages[0]["sequence"] + 1)
        self.assertEqual(messages[1]["domain"], messages[0]["domain"])

    def test_nothing_without_a_frequency_a_callsign_or_the_option(self):
        cases = [
            ("no frequency", station_args(self.receiver), dict(callsign="VK5ABC")),
            ("no callsign", station_args(self.receiver, "--frequency", "14236000"),
             dict(text=r"de G4ABC hello\r")),
            ("off", ["--frequency", "14236000", "--gridsquare", "PF95ga"], dict(callsign="VK5ABC")),
        ]
        for label, args, signal in cases:
            with self.subTest(label):
                heard = "RX callsign: VK5ABC" if "callsign" in signal else "RX txtMsg: "
                hear(self, make_signal("700D", seconds=14, **signal), args, heard)
                self.assertEqual(self.receiver.datagrams(), [])

    def test_the_sending_thread_race_free(self):
        """Under ThreadSanitizer: spots queued from the audio loop, sent by
        the client thread at the stop."""
        binary = h.sanitizer_station("thread", "KESTREL_TSAN")
        options = "halt_on_error=1 exitcode=66 report_signal_unsafe=0 suppressions=" + \
            os.path.join(h.HERE, "kestrel_tsan.supp")
        err = hear(self, make_signal("700D", callsign="VK5ABC", seconds=14),
                   station_args(self.receiver, "--frequency", "14236000"), "RX callsign: VK5ABC", binary=binary,
                   env={"TSAN_OPTIONS": options})
        self.assertNotIn("ThreadSanitizer", err, err[-6000:])
        self.assertEqual(len(self.receiver.datagrams()), 1)

    def test_a_receiver_without_a_callsign_does_not_start(self):
        rc, _, err = h.run_kestrel(["--pskreporter", "--callsign", "PARROT"])
        self.assertEqual(rc, 1)
        self.assertEqual(err.splitlines(), ["--pskreporter needs a callsign with letters and a digit "
                                            "(--callsign, not PARROT)"])


if __name__ == "__main__":
    unittest.main()
