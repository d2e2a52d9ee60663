"""Client of PanelProtocolProcessTest's Chromium intercom: two headless
Chromium panels with WAV tones as microphones against the running engine,
set up over gRPC (lines, roles, users). Panel A (carol, 440 Hz) talks and
listens on line 1, panel B (dave, 300 Hz) listens, a GStreamer AES67 sender
(600 Hz, "Studio feed") talks: B's analyser finds 440 and 600 Hz, A's only
600 Hz; B's member list shows carol talking, online, audio "ok" and the
stream by name; level frames move; a role change without the line makes B
leave it and pushes B's new list.
  SOCKET DATA_FOLDER PORT SPKI WAV_A WAV_B
"""

import json
import sys
import time

from panel_page import Page
from panel_protocol_client import call, expect, fail, set_up, start_feed

def heard(spectrum, hz):
    """How far above the median bin the analyser finds the tone; silence
    (bins of -Infinity, null in JSON) hears nothing."""
    if not spectrum or spectrum.get(str(hz)) is None or spectrum.get("median") is None:
        return -1000
    return spectrum[str(hz)] - spectrum["median"]


def main():
    socket_path, folder, port, spki, wav_a, wav_b = sys.argv[1:7]
    port = int(port)
    engine = set_up(socket_path, port)
    sender = start_feed(engine)
    a = b = None
    try:
        a = Page(port, spki, wav_a, folder)
        b = Page(port, spki, wav_b, folder)
        a.call("carol", 1)
        b.call("dave", 2)
        for frame, page in (({"type": "orvex.join_party_line_talk", "id": 1}, a),
                            ({"type": "orvex.join_party_line_listen", "id": 1}, a),
                            ({"type": "orvex.join_party_line_listen", "id": 1}, b)):
            expect(frame["type"], page.ask(frame), dict(frame, status="success"))
        call(engine, "PartyLineService", "JoinPartyLine", {"partyLineId": 1, "talkChannel": {
            "entityType": "ENTITYTYPE_INBOUND_CHANNEL", "sessionId": 61, "channelIndex": 0}})
        b.driver.execute_script("window.orvexSocket.send(arguments[0]);", json.dumps({"type": "orvex.party_line_levels"}))
        # Until both panels hear the stream (its receiver settles on the sender's clock first).
        deadline = time.time() + 20
        while time.time() < deadline:
            sa, sb = a.spectrum(), b.spectrum()
            if heard(sa, 600) > 30 and heard(sb, 600) > 30 and heard(sb, 440) > 30:
                break
            time.sleep(0.5)
        time.sleep(1.0)
        sa, sb = a.spectrum(), b.spectrum()
        print("A hears %s, B hears %s" % (sa, sb), flush=True)
        if heard(sb, 440) < 30 or heard(sb, 600) < 30:
            fail("B's analyser does not find both tones: %s" % sb)
        if heard(sa, 600) < 30 or heard(sa, 440) > heard(sa, 600) - 30:
            fail("A's analyser should find the stream's tone only: %s" % sa)

        members = b.ask({"type": "orvex.get_party_line_members", "id": 1})
        print("members: %s" % json.dumps(members), flush=True)
        rows = {row["name"]: row for row in members["members"]}
        carol = rows.get("carol") or fail("carol is not listed")
        expect("carol's row", {k: carol.get(k) for k in ("talking", "online", "audio")},
               {"talking": True, "online": True, "audio": "ok"})
        feed = rows.get("Studio feed") or fail("the stream is not listed by name")
        expect("the stream's row", (feed["kind"], feed["talking"]), ("stream", True))

        level = b.wait("a level above silence", lambda f: f.get("type") == "orvex.party_line_levels" and any(
            r["id"] == 1 and r["db"] > -72 for r in f["levels"]))
        print("levels: %s" % json.dumps(level), flush=True)

        start = b.count()
        call(engine, "WebUserService", "SetRoles", {"roles": [{"roleId": 2, "name": "Guest", "partyLineIds": [2]}]})
        pushed = b.wait("the new list", lambda f: f.get("type") == "orvex.get_party_lines", start)
        expect("dave's new list", [line["id"] for line in pushed["party_lines"]], [2])
        time.sleep(1.0)
        names = {row["name"]: row for row in a.ask({"type": "orvex.get_party_line_members", "id": 1})["members"]}
        if names.get("dave", {}).get("listening"):
            fail("dave still listens on line 1: %s" % names)
        after = b.spectrum()
        print("after the role change B hears %s" % after, flush=True)
        if heard(after, 600) > 20:
            fail("B still hears line 1: %s" % after)
    finally:
        for page in (a, b):
            if page:
                page.quit()
        sender.kill()
        sender.wait()
    print("chromium intercom: ok", flush=True)


if __name__ == "__main__":
    main()
