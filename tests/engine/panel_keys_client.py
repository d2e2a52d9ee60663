"""Client of PanelKeysProcessTest: browser key panels of the running engine.
Party line 1, an AES67 outbound stream (L24, received by GStreamer), roles
with keys and the users carol (A), dave (B) and erin (C) are made over gRPC;
three headless Chromium pages, each with its own tone as microphone, sign in
("/login", "/ws", POST "/connect") and press keys with their websocket:
  - A's talk key on line 1 is heard by B's listen key while it is held or
    latched, and not after its release; B's listen key to erin hears erin;
  - A's latched talk key to the stream's channel is decoded by GStreamer as
    A's tone;
  - carol's second browser on the same role receives "orvex.key_sync", her
    browser on another role nothing; GetPanelKeyStates lists the live panels,
    then the stored role;
  - A reconnects: one "orvex.key_restore" with the latched key;
  - bad key frames get their errors and the engine serves on.
  SOCKET DATA_FOLDER PORT SPKI WAV_A WAV_B WAV_C
"""

import json
import os
import sys
import time

from panel_page import Page
from panel_protocol_client import Panel, call, expect, fail, make_user
from panel_intercom_client import heard
from sip_calls_client import Gst, tone_of

from orvex_grpc import Engine

A_HZ, B_HZ, C_HZ = 440, 300, 600
STREAM_ID = 71


def add_stream(engine, stream_id, gst_port):
    """A mono L24 AES67 outbound stream to GStreamer; the key target of its channel."""
    call(engine, "OutboundAudioService", "AddOutboundAudioStreams", {"streams": [{
        "sessionId": stream_id, "numberOfChannels": 1, "sampleRate": 48000, "codec": "CODEC_L24",
        "packetTime": "PACKETTIME_1MS", "sessionVersion": 1,
        "destinationAddresses": [{"ipAddress": "127.0.0.1", "port": gst_port}]}]})
    return {"channel": {"entityType": "ENTITYTYPE_OUTBOUND_CHANNEL", "sessionId": stream_id, "channelIndex": 0},
            "label": "Studio out"}


def set_up(engine, port, gst_port):
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Alpha"}]})
    stream_channel = add_stream(engine, STREAM_ID, gst_port)
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Talker", "allPartyLines": True, "hasKeys": True,
         "pages": [{"pageId": 1, "name": "Main", "position": 0}],
         "keys": [{"keyId": 1, "label": "Alpha", "pageId": 1, "position": 0,
                   "talkTargets": [{"partyLineId": 1}], "listenTargets": [{"partyLineId": 1}]},
                  {"keyId": 2, "label": "Studio", "pageId": 1, "position": 1, "talkTargets": [stream_channel]}]},
        {"roleId": 2, "name": "Listener", "allPartyLines": True, "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Alpha", "listenTargets": [{"partyLineId": 1}]},
                  {"keyId": 2, "label": "Erin", "position": 1, "listenTargets": [{"webUserId": "erin"}]},
                  {"keyId": 3, "label": "Carol", "position": 2, "listenTargets": [{"webUserId": "carol"}]}]},
        {"roleId": 3, "name": "Lines", "allPartyLines": True}]})
    make_user(engine, port, "carol", 1)
    call(engine, "WebUserService", "UpdateUser", {"userId": "carol", "roleIds": [1, 3], "defaultRoleId": 1})
    make_user(engine, port, "dave", 2)
    make_user(engine, port, "erin", 2)


def key_state(page, frame):
    state = page.ask(frame, "orvex.key_state")
    print("%s -> %s" % (json.dumps(frame), json.dumps(state)), flush=True)
    return state


def microphones(engine):
    """The browsers' microphone channels and their levels, for a failure's report."""
    reply = engine.invoke("DiagnosticService", "GetAudioChannels", {})
    return ["%d: %.1f dBFS" % (p.audio_channel.session_id, p.audio_channel.current_volume)
            for p in reply.audio_channel_params if p.audio_channel.entity_type == 14]


def hears(page, hz, wanted, engine, timeout=25.0):
    """Waits until the page's analyser finds (or no longer finds) the tone."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        level = heard(page.spectrum(), hz)
        if (level > 30) == wanted and (wanted or level < 15):
            return level
        time.sleep(0.3)
    fail("%d Hz %s: %s; microphones %s" % (hz, "not heard" if wanted else "still heard", page.spectrum(),
                                          microphones(engine)))


def stream_bytes(gst):
    return os.path.getsize(gst.file) if os.path.exists(gst.file) else 0


def wait_for_stream(gst, size, timeout=60.0):
    """Waits until GStreamer has written the stream up to size bytes."""
    deadline = time.time() + timeout
    while stream_bytes(gst) < size:
        if time.time() > deadline:
            fail("GStreamer wrote %d of %d bytes of the stream" % (stream_bytes(gst), size))
        time.sleep(0.2)


def loud_since(gst, start):
    """Samples above -40 dBFS that GStreamer wrote from byte start on."""
    with open(gst.file, "rb") as f:
        f.seek(start)
        data = f.read()
    loud = 0
    for i in range(0, len(data) - 2, 3):
        v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2]
        if v & 0x800000:
            v -= 1 << 24
        loud += abs(v) > 83886
    return loud


def wait_for_loud(gst, start, count, timeout=60.0):
    """Waits until the stream carried count loud samples from byte start on:
    the talk path's own latency, long on a busy host, does not count."""
    deadline = time.time() + timeout
    while stream_bytes(gst) <= start or loud_since(gst, start) < count:
        if time.time() > deadline:
            fail("GStreamer heard %d of %d loud samples of the stream" % (loud_since(gst, start), count))
        time.sleep(0.2)


def main():
    socket_path, folder, port, spki, wav_a, wav_b, wav_c = sys.argv[1:8]
    port = int(port)
    engine = Engine(socket_path)
    gst = Gst()
    set_up(engine, port, gst.port)
    a = b = c = again = None
    try:
        a, b, c = Page(port, spki, wav_a, folder), Page(port, spki, wav_b, folder), Page(port, spki, wav_c, folder)
        a.call("carol", 1)
        b.call("dave", 2)
        c.call("erin", 2)
        keys = a.ask({"type": "orvex.get_keys"}, "orvex.keys")
        expect("A's keys", [(k["id"], k["label"], [t["kind"] for t in k["talk"]]) for k in keys["keys"]],
               [(1, "Alpha", ["partyLine"]), (2, "Studio", ["channel"])])
        expect("A's stream target", keys["keys"][1]["talk"][0]["id"], "8:%d:0@0" % STREAM_ID)
        expect("B's keys", [k["id"] for k in b.ask({"type": "orvex.get_keys"}, "orvex.keys")["keys"]], [1, 2, 3])
        c.ask({"type": "orvex.get_keys"}, "orvex.keys")
        # carol's second browser on the same role and one on another role (websocket only).
        same = Panel(port, "carol", role=1, folder=folder)
        same.connect()
        same.ask({"type": "orvex.get_keys"}, "orvex.keys")
        other = Panel(port, "carol", role=3, folder=folder)
        other.connect()
        other.ask({"type": "orvex.get_keys"}, "orvex.keys")

        expect("B listens", key_state(b, {"type": "orvex.key_listen", "keyId": 1, "active": True}),
               {"type": "orvex.key_state", "status": "success", "keyId": 1, "talking": False, "listening": True,
                "talkLatched": False, "listenLatched": True})
        hears(b, A_HZ, False, engine)
        # Held (momentary): heard; released: not heard.
        key_state(a, {"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": False})
        print("held: B hears A %.1f dB over the floor" % hears(b, A_HZ, True, engine), flush=True)
        key_state(a, {"type": "orvex.key_talk", "keyId": 1, "active": False, "latched": False})
        hears(b, A_HZ, False, engine)
        # Latched: heard; the second browser on the role is told, the other not.
        start_same, start_other = same.count(), other.count()
        expect("A latched", key_state(a, {"type": "orvex.key_talk", "keyId": 1, "active": True, "latched": True})[
            "talkLatched"], True)
        sync = same.wait("the key sync", lambda f: f.get("type") == "orvex.key_sync", start=start_same)
        expect("the key sync", sync, {"type": "orvex.key_sync", "status": "success", "roleId": 1, "keyId": 1,
                                      "talkLatched": True, "listening": False, "volume": 1.0,
                                      "talkLatchedElsewhere": True, "listeningElsewhere": False,
                                      "talkingOn": [""]})
        print("latched: B hears A %.1f dB over the floor" % hears(b, A_HZ, True, engine), flush=True)
        key_state(a, {"type": "orvex.key_talk", "keyId": 1, "active": False, "latched": True})
        hears(b, A_HZ, False, engine)
        if any(f.get("type") == "orvex.key_sync" for f in other.frames[start_other:]):
            fail("carol's browser on another role was synced: %s" % other.frames[start_other:])

        key_state(b, {"type": "orvex.key_listen", "keyId": 3, "active": True})
        print("B hears A by user key %.1f dB over the floor" % hears(b, A_HZ, True, engine), flush=True)
        # B's listen key to erin hears erin.
        key_state(b, {"type": "orvex.key_listen", "keyId": 2, "active": True})
        print("B hears C %.1f dB over the floor" % hears(b, C_HZ, True, engine), flush=True)

        # A's latched talk key into the stream's channel.
        heard_from = stream_bytes(gst)
        key_state(a, {"type": "orvex.key_talk", "keyId": 2, "active": True, "latched": True})
        wait_for_loud(gst, heard_from, 2 * 48000)

        view = engine.invoke("WebUserService", "GetPanelKeyStates", {"web_user_id": "carol"})
        print("key states: %s" % str(view).replace("\n", " "), flush=True)
        panels = [(p.live, p.role_id) for p in view.panels]
        if [p.live for p in view.panels] != [True, True, True, False] or panels[3] != (False, 1):
            fail("live panels, then the stored role: %s" % panels)
        ids = [p.connection_id for p in view.panels[:3]]
        expect("live panels in connection order", ids, sorted(ids))
        stored = {k.key_id: k for k in view.panels[3].keys}
        expect("the stored stream key", (stored[2].talk_latched, stored[1].talk_latched), (True, False))

        # A closes with its stream key latched: carol's second browser is told
        # that no other browser has it latched now (the store still has it).
        start_same = same.count()
        a.quit()
        a = None
        gone = same.wait("the closed browser's key", lambda f: f.get("type") == "orvex.key_sync" and
                         f.get("keyId") == 2, start=start_same)
        expect("the closed browser's key", (gone["talkLatched"], gone["talkLatchedElsewhere"]), (True, False))
        # A reconnects: one restore with the latched stream key.
        again = Page(port, spki, wav_a, folder)
        again.call("carol", 1)
        start = again.count()
        again.ask({"type": "orvex.get_keys"}, "orvex.keys")
        restore = again.wait("the restore", lambda f: f.get("type") == "orvex.key_restore", start)
        expect("the restore", restore, {"type": "orvex.key_restore", "status": "success", "roleId": 1,
                                        "keys": [{"keyId": 2, "talkLatched": True, "listening": False}],
                                        "memberVolumes": []})
        # A restore would follow its keys frame: the third keys frame comes after it.
        again.ask({"type": "orvex.get_keys"}, "orvex.keys")
        again.ask({"type": "orvex.get_keys"}, "orvex.keys")
        count = again.driver.execute_script(
            "return window.orvexFrames.filter(f => f.type === 'orvex.key_restore').length;")
        expect("restores received", count, 1)

        # Bad key frames: their errors, nothing changes, the engine serves on.
        for frame, error in (
                ({"type": "orvex.key_talk", "keyId": -1, "active": True},
                 "Web message 'orvex.key_talk' expected integer field 'keyId'"),
                ({"type": "orvex.key_talk", "keyId": 4294967296, "active": True},
                 "Web message 'orvex.key_talk' expected integer field 'keyId'"),
                ({"type": "orvex.key_listen", "keyId": 1.5, "active": True},
                 "Web message 'orvex.key_listen' expected integer field 'keyId'"),
                ({"type": "orvex.key_talk", "keyId": 1},
                 "Web message 'orvex.key_talk' expected boolean field 'active'")):
            reply = again.ask(frame)
            expect(json.dumps(frame), (reply["status"], reply["error"]), ("error", error))
        expect("keys after bad frames", again.ask({"type": "orvex.get_keys"}, "orvex.keys")["status"], "success")
    finally:
        for page in (a, b, c, again):
            if page:
                page.quit()
    samples = gst.samples()
    loud = [i for i, s in enumerate(samples) if abs(s) > 0.01]
    if len(loud) < 48000:
        fail("GStreamer heard only %d loud samples of the stream" % len(loud))
    stretch = samples[loud[-1] - 48000 - 24000:loud[-1] - 24000]
    frequency, level = tone_of(stretch, 48000)
    print("stream: %.1f Hz at %.1f dBFS" % (frequency, level), flush=True)
    if abs(frequency - A_HZ) > A_HZ * 0.02:
        fail("the stream carries %.1f Hz, not A's %d Hz" % (frequency, A_HZ))
    print("panel keys: ok", flush=True)


if __name__ == "__main__":
    main()
