"""Client of PanelHardeningProcessTest's spoofed DTLS records: two headless
Chromium panels on a line of the running engine (A, carol at 440 Hz, talks;
B, dave, listens). Datagrams forged with the address and port of each
browser's own WebRTC socket (a raw socket writes their IP and UDP headers)
carry DTLS records no browser sent: a 2-byte protected record, protected
records of a plausible size that do not authenticate, an unprotected fatal
alert, a record cut short. Both sessions live on: B still hears A, both peer
connections stay connected and both websockets open.
  SOCKET DATA_FOLDER PORT SPKI WAV_A WAV_B
Exits with 77 when no raw socket can be opened.
"""

import os
import socket
import struct
import sys
import time

from panel_page import Page
from panel_protocol_client import expect, fail, set_up
from panel_intercom_client import heard

# The browser side of the peer connection's selected candidate pair.
LOCAL_SCRIPT = r"""
const done = arguments[arguments.length - 1];
(async () => {
  const stats = await window.orvexPeer.getStats();
  let pair = null;
  stats.forEach(s => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
  if (!pair) stats.forEach(s => { if (s.type === 'candidate-pair' && s.state === 'succeeded' && s.nominated) pair = s; });
  const local = pair ? stats.get(pair.localCandidateId) : null;
  done({state: window.orvexPeer.connectionState, address: local && (local.address || local.ip), port: local && local.port,
        protocol: local && local.protocol});
})();
"""


def record(content_type, epoch, sequence, body):
    """One DTLS 1.2 record."""
    return struct.pack("!BHH", content_type, 0xfefd, epoch) + sequence.to_bytes(6, "big") + \
        struct.pack("!H", len(body)) + body


FORGED = [
    ("a 2-byte protected record", record(23, 1, 7, b"\x00\x01")),
    ("a protected record of a plausible size", record(23, 1, 1 << 20, os.urandom(40))),
    ("a protected alert that does not authenticate", record(21, 1, 1 << 21, os.urandom(26))),
    ("an unprotected fatal alert", record(21, 0, 99, b"\x02\x28")),
    ("a record cut short", record(23, 1, 8, os.urandom(40))[:20]),
    ("two records, the second bogus", record(23, 1, 9, os.urandom(40)) + record(22, 1, 10, b"\x01")),
]


def spoof(raw, source, destination, payload):
    """A UDP datagram from source to destination ((address, port) each)."""
    udp = struct.pack("!HHHH", source[1], destination[1], 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(source[0]), socket.inet_aton(destination[0]))
    raw.sendto(ip + udp, (destination[0], 0))


def main():
    socket_path, folder, port, spki, wav_a, wav_b = sys.argv[1:7]
    port = int(port)
    try:
        raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    except OSError as error:
        print("no raw socket: %s" % error, flush=True)
        sys.exit(77)
    engine = set_up(socket_path, port)
    pages = []
    try:
        a = Page(port, spki, wav_a, folder)
        b = Page(port, spki, wav_b, folder)
        pages += [a, b]
        a.call("carol", 1)
        b.call("dave", 2)
        for frame, page in (({"type": "orvex.join_party_line_talk", "id": 1}, a),
                            ({"type": "orvex.join_party_line_listen", "id": 1}, b)):
            expect(frame["type"], page.ask(frame), dict(frame, status="success"))
        deadline = time.monotonic() + 20
        while heard(b.spectrum(), 440) < 30:
            if time.monotonic() > deadline:
                fail("B never heard A: %s" % b.spectrum())
            time.sleep(0.2)
        for name, page in (("A", a), ("B", b)):
            local = page.driver.execute_async_script(LOCAL_SCRIPT)
            if local.get("protocol") != "udp" or not local.get("port"):
                fail("%s's selected candidate: %s" % (name, local))
            source = (local["address"], int(local["port"]))
            for what, payload in FORGED:
                for _ in range(3):
                    spoof(raw, source, ("127.0.0.1", port), payload)
            print("forged %d kinds of record from %s's %s:%d" % (len(FORGED), name, source[0], source[1]), flush=True)
        # The sessions live on: B still hears A some seconds later.
        time.sleep(2.0)
        for name, page in (("A", a), ("B", b)):
            state = page.driver.execute_async_script(LOCAL_SCRIPT)["state"]
            if state != "connected" or page.closed(timeout=0.1):
                fail("%s's session ended after the forged records: %s" % (name, state))
        level = heard(b.spectrum(), 440)
        if level < 30:
            fail("B no longer hears A after the forged records: %s" % b.spectrum())
        print("both sessions live on; B hears A %.0f dB above the floor" % level, flush=True)
    finally:
        for page in pages:
            page.quit()
    print("OK", flush=True)


if __name__ == "__main__":
    main()
