"""A headless Chromium panel on a core of a mesh (run inside the core's
network namespace): a user listens to a party line that other cores share,
hears both remote talkers, sets one remote member's volume to 0.5 and finds
that talker 24 dB lower, the other unchanged.
  SOCKET DATA_FOLDER PORT SPKI WAV LINE MEMBER_KEY
Prints "drop <member's change in dB> <other's change in dB>" and both levels.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))

from panel_intercom_client import heard  # noqa: E402
from panel_page import Page  # noqa: E402
from panel_protocol_client import call, expect, fail, make_user  # noqa: E402

from orvex_grpc import Engine  # noqa: E402

QUIETER_HZ, OTHER_HZ = 440, 600


def level(spectrum, hz):
    """The analyser's level of the tone in dB (the floor moves with the mix)."""
    value = spectrum.get(str(hz)) if spectrum else None
    return -1000 if value is None else value


def levels(page, count=8):
    """The median over some spectra of each tone's level."""
    quieter, other = [], []
    for _ in range(count):
        spectrum = page.spectrum()
        quieter.append(level(spectrum, QUIETER_HZ))
        other.append(level(spectrum, OTHER_HZ))
        time.sleep(0.25)
    return sorted(quieter)[count // 2], sorted(other)[count // 2]


def main():
    socket_path, folder, port, spki, wav, line, member_key = sys.argv[1:8]
    port, line = int(port), int(line)
    engine = Engine(socket_path)
    call(engine, "WebUserService", "SetRoles", {"roles": [{"roleId": 1, "name": "Crew", "allPartyLines": True}]})
    make_user(engine, port, "carol", 1)
    page = None
    try:
        page = Page(port, spki, wav, folder)
        page.call("carol", 1)
        frame = {"type": "orvex.join_party_line_listen", "id": line}
        expect("the listen", page.ask(frame), dict(frame, status="success"))
        deadline = time.time() + 60
        while min(heard(page.spectrum(), hz) for hz in (QUIETER_HZ, OTHER_HZ)) < 30:
            if time.time() > deadline:
                fail("the remote talkers are not heard: %s" % page.spectrum())
            time.sleep(0.3)
        before = levels(page)
        reply = page.ask({"type": "orvex.set_member_volume", "memberKey": member_key, "volume": 0.5},
                         "orvex.member_volume")
        expect("the member volume", reply["status"], "success")
        deadline = time.time() + 20
        after = levels(page)
        while before[0] - after[0] < 18 and time.time() < deadline:
            after = levels(page)
        print("levels before %s, after %s" % (before, after), flush=True)
        print("drop %.1f %.1f" % (before[0] - after[0], before[1] - after[1]), flush=True)
    finally:
        if page:
            page.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
