"""Client of SipTakeoverProcessTest: the SIP desk of a failover group's core,
on the active and then on the standby that took the core over, judged
through the engine's API and baresip (scripted over ctrl_tcp), both at one
kamailio.

  active ENGINE_SOCKET DOMAIN
      a 1 kHz tone channel and the desk account (auto-answer for far) on the
      active; waits until the account is registered.
  taken ENGINE_SOCKET DOMAIN BARESIP_CONTROL_PORT BARESIP_RECORDINGS
      on the new active: the tone and the desk account as the only account,
      registered; baresip calls the desk, the engine answers by itself, the
      tone goes into the call; baresip's recording holds the tone and the
      engine counts baresip's packets; baresip hangs up, then registers an
      account of its own, the marker of kamailio's log.
"""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))

from orvex_grpc import Engine, fail  # noqa: E402
from sip_calls_client import (ENGINE_ID, ENGINE_TONE_DB, ENGINE_TONE_HZ, OK, TONE_ID, Baresip,  # noqa: E402
                              Stream, account, call_is_active, judge, newest_recording, registration, sip,
                              status_of, tone_association, wait_for, wav_channel)

DESK = "desk"
DESK_SECRET = "desk-secret"
# The phone's second account, registered last as the registrar log's marker.
MARKER = "marker"
MARKER_SECRET = "marker-secret"
# Opus packets of 20 ms from baresip: three seconds of them.
HEARD_PACKETS = 150


def run_active(socket_path, domain):
    engine = Engine(socket_path)
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    reply = engine.invoke("ToneChannelService", "AddToneChannels", {"channels": [{
        "sessionId": TONE_ID, "frequency": ENGINE_TONE_HZ, "gain": ENGINE_TONE_DB, "sampleRate": 48000,
        "shape": "TONE_SHAPE_SINE_WAVE"}]})
    if list(reply.status) != [OK]:
        fail("AddToneChannels: " + str(reply))
    reply = sip(engine, "AddSipAccounts", {"accounts": [
        account(ENGINE_ID, DESK, DESK_SECRET, domain, autoAnswer=True, allowList=["sip:far@" + domain])]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    wait_for("the desk REGISTERED on the active", lambda: registration(status, ENGINE_ID) == 3, timeout=30)
    status.close()
    print("active: the desk is registered", flush=True)
    engine.close()


def packets_received(status):
    items = status.snapshot()
    s = status_of(items[-1], ENGINE_ID) if items else None
    return s.active_call.receive_statistics.packets_received if s is not None else 0


def run_taken(socket_path, domain, control_port, recordings):
    engine = Engine(socket_path)
    bs = Baresip(int(control_port))
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    # Generous: the account is added once the new active's SIP stack is up.
    wait_for("the desk REGISTERED on the new active", lambda: registration(status, ENGINE_ID) == 3, timeout=60)
    accounts = sip(engine, "GetSipAccounts").accounts
    if [(a.session_id, a.username, a.auto_answer) for a in accounts] != [(ENGINE_ID, DESK, True)]:
        fail("GetSipAccounts on the new active: " + str(accounts))
    tones = [t.session_id for t in engine.invoke("ToneChannelService", "GetToneChannels").streams]
    if tones != [TONE_ID]:
        fail("the new active's tone channels: " + str(tones))

    mark = bs.mark()
    started = time.time()
    bs.command("dial", "sip:%s@%s" % (DESK, domain))
    wait_for("baresip's established call to the desk", lambda: bs.event("CALL_ESTABLISHED", mark), timeout=30)
    wait_for("the established call at the new active", lambda: call_is_active(status))
    active = status_of(status.snapshot()[-1], ENGINE_ID).active_call
    if not active.is_incoming or "far" not in active.from_uri:
        fail("the call's status: " + str(active))
    reply = sip(engine, "AddChannelsToSipCall", {"associations": [tone_association()]})
    if list(reply.status) != [OK]:
        fail("AddChannelsToSipCall: " + str(reply))
    base = packets_received(status)
    wait_for("%d packets of baresip's audio at the new active" % HEARD_PACKETS,
             lambda: packets_received(status) >= base + HEARD_PACKETS, timeout=30)
    heard_packets = packets_received(status)
    bs.command("hangup")
    wait_for("baresip's end of the call", lambda: bs.event("CALL_CLOSED", mark))
    wait_for("the end of the call at the new active", lambda: not call_is_active(status))
    # Baresip's recordings are whole once its call is closed.
    heard, rate = wav_channel(newest_recording(recordings, "dec.wav", started))
    judge("the new active's tone in baresip's recording", heard, rate, ENGINE_TONE_HZ, ENGINE_TONE_DB)
    print("taken: baresip called the desk on the new active; %d packets of baresip's audio arrived"
          % heard_packets, flush=True)
    # A registration of the phone's own after everything above: once kamailio
    # logged it, it has logged every registration the engines made before.
    bs.command("uanew", "<sip:%s@%s>;auth_pass=%s;regint=600" % (MARKER, domain, MARKER_SECRET))
    status.close()
    engine.close()


if __name__ == "__main__":
    if sys.argv[1] == "active":
        run_active(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "taken":
        run_taken(*sys.argv[2:6])
    else:
        fail("unknown mode " + sys.argv[1])
