"""Client of PanelRmkProcessTest: remote mic kill, crosspoint unlatch, key
refresh and call signals of the running engine's browser panels. Party lines
1 and 3, an AES67 outbound stream (L24, received by GStreamer), roles and the
users carol (A, may kill dave), dave (B) and erin (C) are made over gRPC;
three headless Chromium pages, each with its own tone as microphone, send the
messages with their websocket:
  - C's listen key hears B on line 1 until A sends "orvex.rmk" for dave: C's
    analyser goes silent, B gets "orvex.rmk_killed" and its key state, A the
    counts; A's role may not ask for scope all; an automation rule follows
    the kill of dave with one of erin;
  - a role edit adds line 3 to B's latched talk key: within a tick B gets the
    key's state, the new keys frame and one "orvex.key_sync"; a label edit
    only the keys frame;
  - A's latched talk key into the stream, then the source channel removed over
    OutboundAudioService: A's key goes off and GStreamer hears silence;
  - WebUserService.RemoteMicKill with scope all silences B and answers the counts;
  - A's call on its key that talks to line 3 reaches B's and C's listening keys,
    ends on release, a role edit drops C with "You no longer receive this
    call", and closing A's browser ends it for B.
  SOCKET DATA_FOLDER PORT SPKI WAV_A WAV_B WAV_C
"""

import json
import os
import sys
import time

from panel_page import Page
from panel_protocol_client import OK, call, expect, fail, make_user
from panel_intercom_client import heard
from panel_keys_client import add_stream, hears, key_state, stream_bytes, wait_for_stream
from sip_calls_client import Gst, tone_of

from orvex_grpc import Engine

A_HZ, B_HZ, C_HZ = 300, 440, 600
STREAM_ID = 72
RATE = 48000


def crew_keys(talk_lines=(1,), label="Alpha", gamma_listens=True):
    return [{"keyId": 1, "label": label, "talkTargets": [{"partyLineId": line} for line in talk_lines],
             "listenTargets": [{"partyLineId": 1}]},
            {"keyId": 3, "label": "Gamma", "position": 1,
             "listenTargets": [{"partyLineId": 3}] if gamma_listens else []}]


def crew_role(role_id, name, **keys):
    return {"roleId": role_id, "name": name, "allPartyLines": True, "hasKeys": True, "keys": crew_keys(**keys)}


def set_up(engine, port, gst_port):
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [
        {"partyLineId": 1, "partyLineName": "Alpha"}, {"partyLineId": 3, "partyLineName": "Gamma"}]})
    stream_channel = add_stream(engine, STREAM_ID, gst_port)
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Desk", "allPartyLines": True, "hasKeys": True,
         "rmk": {"permission": "ROLE_RMK_PERMISSION_USERS", "webUserIds": ["dave"]},
         "keys": [{"keyId": 1, "label": "Studio", "talkTargets": [stream_channel]},
                  {"keyId": 3, "label": "Call Gamma", "position": 1, "allowCallSignal": True,
                   "talkTargets": [{"partyLineId": 3}]}]},
        crew_role(2, "Crew"), crew_role(3, "Crew too")]})
    make_user(engine, port, "carol", 1)
    make_user(engine, port, "dave", 2)
    make_user(engine, port, "erin", 3)
    # Automation follows a kill of dave with one of erin.
    reply = engine.invoke("AutomationService", "AddAutomationRules", {"rules": [{
        "ruleId": 81, "ruleName": "follow dave", "enabled": True,
        "condition": [{"type": "CONDITION_TYPE_REMOTE_MIC_KILL",
                       "remoteMicKill": {"scope": "RMK_SCOPE_KIND_USER", "webUserId": "dave"}}],
        "actions": [{"type": "ACTION_TYPE_REMOTE_MIC_KILL",
                     "remoteMicKill": {"scope": "RMK_SCOPE_KIND_USER", "webUserId": "erin"}}]}]})
    expect("the automation rule", list(reply.status), [OK])


def frames_since(page, start, kind):
    return [f for f in page.frames()[start:] if f.get("type") == kind]


def wait_frames(page, start, kinds, timeout=10.0):
    """The frames of these types since start, once each type has come."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = [f for f in page.frames()[start:] if f.get("type") in kinds]
        if all(any(f["type"] == kind for f in got) for kind in kinds):
            return got
        time.sleep(0.05)
    fail("%s not all received: %s" % (kinds, page.frames()[start:]))


def set_crew(engine, role_id, name, **keys):
    call(engine, "WebUserService", "SetRoles", {"roles": [crew_role(role_id, name, **keys)]})


def refresh(engine, b):
    """A line added to B's latched talk key, then a label edit: what B is sent."""
    key_state(b, {"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": True})
    start = b.count()
    edited = time.time()
    set_crew(engine, 2, "Crew", talk_lines=(1, 3))
    got = [f for f in wait_frames(b, start, ["orvex.key_state", "orvex.keys", "orvex.key_sync"])
           if f["type"] != "orvex.roles_changed"]
    print("refresh after a line edit in %.2f s: %s" % (time.time() - edited, [f["type"] for f in got]), flush=True)
    expect("the refresh's frames", [f["type"] for f in got], ["orvex.key_state", "orvex.keys", "orvex.key_sync"])
    expect("the released key", (got[0]["keyId"], got[0]["talking"]), (1, False))
    expect("the new key", [t["id"] for t in got[1]["keys"][0]["talk"]], ["1", "3"])
    # The sync gives B its own stored latch back: no other browser has it.
    expect("the sync", (got[2]["keyId"], got[2]["talkLatched"], got[2]["talkLatchedElsewhere"]), (1, True, False))
    start = b.count()
    set_crew(engine, 2, "Crew", talk_lines=(1, 3), label="Alpha B")
    keys = wait_frames(b, start, ["orvex.keys"])
    expect("the label", keys[0]["keys"][0]["label"], "Alpha B")
    time.sleep(0.5)  # a few ticks: nothing else follows
    others = [f["type"] for f in b.frames()[start:] if f["type"] not in ("orvex.keys", "orvex.roles_changed",
                                                                         "orvex.key_levels", "orvex.party_line_levels",
                                                                         "orvex.get_party_lines")]
    expect("frames of a label edit", others, [])


def unlatch(engine, a, gst):
    """A's latched stream key, then the crosspoint removed over the API; the stream byte where it went."""
    key_state(a, {"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": True})
    wait_for_stream(gst, stream_bytes(gst) + 2 * RATE * 3)
    view = engine.invoke("WebUserService", "GetPanelKeyStates", {"web_user_id": "carol"})
    connection = [p.connection_id for p in view.panels if p.live][0]
    start = a.count()
    removed_at = stream_bytes(gst)
    call(engine, "OutboundAudioService", "RemoveSourceChannelsFromOutboundAudioStream", {"associations": [{
        "sourceChannel": {"entityType": "ENTITYTYPE_WEBRTC_CHANNEL", "sessionId": connection, "channelIndex": 0},
        "destinationChannel": {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": STREAM_ID,
                               "channelIndex": 0}}]})
    got = wait_frames(a, start, ["orvex.rmk_killed", "orvex.key_state"])
    killed = [f for f in got if f["type"] == "orvex.rmk_killed"][0]
    expect("the unlatch", (killed["keyIds"], killed["scope"], killed["byName"]), ([1], "routing", "Routing"))
    expect("A's stream key", [(f["keyId"], f["talking"]) for f in got if f["type"] == "orvex.key_state"], [(1, False)])
    wait_for_stream(gst, removed_at + 3 * RATE * 3)
    return removed_at // 3


def calls(engine, a, b, c):
    def signal(active):
        a.driver.execute_script("window.orvexSocket.send(arguments[0]);", json.dumps(
            {"type": "orvex.call_signal", "keyId": 3, "active": active}))

    start_b, start_c = b.count(), c.count()
    signal(True)
    incoming = b.wait("the call", lambda f: f.get("type") == "orvex.call_signal", start_b)
    expect("B's call", {k: incoming[k] for k in ("active", "direct", "fromUserId", "fromName", "keyIds")},
           {"active": True, "direct": False, "fromUserId": "carol", "fromName": "carol", "keyIds": [3]})
    expect("C's call", c.wait("the call", lambda f: f.get("type") == "orvex.call_signal", start_c)["callId"],
           incoming["callId"])
    start_b = b.count()
    signal(False)
    ended = b.wait("the end", lambda f: f.get("type") == "orvex.call_signal", start_b)
    expect("the release", (ended["callId"], ended["active"], "reason" in ended), (incoming["callId"], False, False))

    start_b, start_c = b.count(), c.count()
    signal(True)
    second = b.wait("the second call", lambda f: f.get("type") == "orvex.call_signal", start_b)
    c.wait("the second call", lambda f: f.get("type") == "orvex.call_signal", start_c)
    if second["callId"] == incoming["callId"]:
        fail("a new press made no new call id")
    start_b, start_c = b.count(), c.count()
    set_crew(engine, 3, "Crew too", gamma_listens=False)
    dropped = c.wait("the drop", lambda f: f.get("type") == "orvex.call_signal", start_c)
    expect("C dropped", (dropped["active"], dropped.get("reason")), (False, "You no longer receive this call"))
    if frames_since(b, start_b, "orvex.call_signal"):
        fail("B was told of C's drop: %s" % frames_since(b, start_b, "orvex.call_signal"))
    a.quit()
    gone = b.wait("the caller's close", lambda f: f.get("type") == "orvex.call_signal", start_b)
    expect("the caller closed", (gone["callId"], gone["active"], "reason" in gone), (second["callId"], False, False))


def main():
    socket_path, folder, port, spki, wav_a, wav_b, wav_c = sys.argv[1:8]
    port = int(port)
    engine = Engine(socket_path)
    gst = Gst()
    set_up(engine, port, gst.port)
    a = b = c = None
    try:
        a, b, c = Page(port, spki, wav_a, folder), Page(port, spki, wav_b, folder), Page(port, spki, wav_c, folder)
        a.call("carol", 1)
        b.call("dave", 2)
        c.call("erin", 3)
        for page in (a, b, c):
            page.ask({"type": "orvex.get_keys"}, "orvex.keys")

        # C hears B until A kills dave's microphone.
        key_state(c, {"type": "orvex.key_listen", "keyId": 1, "active": True})
        key_state(b, {"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": True})
        key_state(c, {"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": True})
        start_c = c.count()
        print("C hears B %.1f dB over the floor" % hears(c, B_HZ, True, engine), flush=True)
        refused = a.ask({"type": "orvex.rmk", "scope": "all", "requestId": "all"}, "orvex.rmk_result")
        expect("A's kill of all", refused, {"type": "orvex.rmk_result", "status": "error", "requestId": "all",
                                            "error": "Your role can only turn off the microphones of its users"})
        start_b = b.count()
        result = a.ask({"type": "orvex.rmk", "scope": "user", "userId": "dave", "requestId": "kill-dave"},
                       "orvex.rmk_result")
        expect("A's result", result, {"type": "orvex.rmk_result", "status": "success", "killedUsers": 1,
                                      "killedKeys": 1, "scope": "user", "requestId": "kill-dave"})
        got = wait_frames(b, start_b, ["orvex.rmk_killed", "orvex.key_state"])
        killed = [f for f in got if f["type"] == "orvex.rmk_killed"][0]
        expect("B's notice", killed, {"type": "orvex.rmk_killed", "status": "success", "keyIds": [1],
                                      "byUserId": "carol", "byName": "carol", "scope": "user"})
        expect("B's key", [(f["keyId"], f["talking"]) for f in got if f["type"] == "orvex.key_state"], [(1, False)])
        hears(c, B_HZ, False, engine)
        print("C no longer hears B", flush=True)
        followed = c.wait("automation's kill", lambda f: f.get("type") == "orvex.rmk_killed", start_c)
        expect("automation's kill", (followed["byName"], followed["scope"], followed["keyIds"]),
               ("Automation: follow dave", "user", [1]))

        refresh(engine, b)

        removed_at = unlatch(engine, a, gst)

        # The API's kill of everyone.
        key_state(b, {"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": True})
        print("C hears B again %.1f dB over the floor" % hears(c, B_HZ, True, engine), flush=True)
        start_b = b.count()
        reply = engine.invoke("WebUserService", "RemoteMicKill", {"scope": "RMK_SCOPE_KIND_ALL", "byName": "desk"})
        expect("the API's kill", (reply.killed_users, reply.killed_keys, list(reply.unreachable_cores)), (1, 1, []))
        notice = b.wait("the API's notice", lambda f: f.get("type") == "orvex.rmk_killed", start_b)
        expect("the API's notice", (notice["byName"], notice["byUserId"], notice["scope"]), ("Admin: desk", "", "all"))
        hears(c, B_HZ, False, engine)

        calls(engine, a, b, c)
        a = None
    finally:
        for page in (a, b, c):
            if page:
                page.quit()
    samples = gst.samples()
    before = samples[removed_at - 3 * RATE // 2:removed_at - RATE // 2]
    after = samples[removed_at + RATE // 2:removed_at + 2 * RATE]
    frequency, level = tone_of(before, RATE)
    print("stream before the removal: %.1f Hz at %.1f dBFS" % (frequency, level), flush=True)
    if abs(frequency - A_HZ) > A_HZ * 0.02:
        fail("the stream carried %.1f Hz, not A's %d Hz, before the removal" % (frequency, A_HZ))
    loudest = max(abs(s) for s in after) if after else 1.0
    print("stream after the removal: loudest sample %.5f" % loudest, flush=True)
    if len(after) < RATE or loudest > 0.001:
        fail("the stream is not silent after the removal (%d samples, loudest %.5f)" % (len(after), loudest))
    print("panel rmk: ok", flush=True)


if __name__ == "__main__":
    main()
