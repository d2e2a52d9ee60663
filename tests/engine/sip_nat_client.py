"""Client of SipNatProcessTest: baresip behind NAT (scripted over ctrl_tcp)
and the engine (over gRPC), both registered at one kamailio.

  nat ENGINE_SOCKET DOMAIN BARESIP_CONTROL_PORT BARESIP_RECORDINGS
      a call from baresip cancelled while ringing ends once for automation;
      an answered call: two activators on one route into it give automation
      one "routed" and one "unrouted"; the engine echoes what it hears back
      into the call, so baresip's recording holds its own tone only when the
      engine heard it and reached it through the NAT; the call's statistics
      count packets and no drops; DTMF goes out.
"""

import sys
import time

from orvex_grpc import Engine, fail
from sip_calls_client import (AutomationEvents, Baresip, Stream, account, call_is_active, newest_recording,
                              registration, sip, status_of, tone_of, wav_channel, wait_for)

OK = 1
ENGINE_ID = 5
TONE_ID = 40
LINE_ID = 901
BARESIP_TONE_HZ = 700
RULE_ROUTED, RULE_UNROUTED, RULE_CONNECTED, RULE_ENDED = 81, 82, 83, 84


def sip_channel():
    return {"entityType": "ENTITYTYPE_SIP_CHANNEL", "sessionId": ENGINE_ID, "channelIndex": 0}


def tone_channel():
    return {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": TONE_ID, "channelIndex": 0}


def add_rules(engine):
    def rule(rule_id, condition):
        return {"ruleId": rule_id, "ruleName": "nat %d" % rule_id, "enabled": True, "condition": [condition]}

    routing = {"destinationChannel": sip_channel()}
    reply = engine.invoke("AutomationService", "AddAutomationRules", {"rules": [
        rule(RULE_ROUTED, {"type": "CONDITION_TYPE_CHANNEL_ROUTED", "channelRouting": routing}),
        rule(RULE_UNROUTED, {"type": "CONDITION_TYPE_CHANNEL_UNROUTED", "channelRouting": routing}),
        rule(RULE_CONNECTED, {"type": "CONDITION_TYPE_SIP_CALL_CONNECTED", "sipCall": {"sessionId": ENGINE_ID}}),
        rule(RULE_ENDED, {"type": "CONDITION_TYPE_SIP_CALL_DISCONNECTED", "sipCall": {"sessionId": ENGINE_ID}})]})
    if list(reply.status) != [OK] * 4:
        fail("AddAutomationRules: " + str(reply))


def expect_runs(events, what, wanted):
    """Waits for the wanted count of each rule's runs, then checks none comes late."""
    wait_for(what, lambda: all(events.count(r) >= n for r, n in wanted.items()), timeout=10)
    time.sleep(0.5)
    got = {r: events.count(r) for r in (RULE_ROUTED, RULE_UNROUTED, RULE_CONNECTED, RULE_ENDED)}
    expected = {r: wanted.get(r, 0) for r in got}
    if got != expected:
        fail("%s: automation ran %s, not %s" % (what, got, expected))


def cancelled_while_ringing(engine, bs, domain):
    events = AutomationEvents(engine)
    incoming = Stream(engine, "ListenForIncomingCalls", "ListenForIncomingCallsRequest", "IncomingCallNotification",
                      {}, opened=True)
    mark = bs.mark()
    bs.command("dial", "sip:engine@" + domain)
    wait_for("the ringing call at the engine", lambda: incoming.snapshot())
    bs.command("hangup")
    wait_for("baresip's end of the cancelled call", lambda: bs.event("CALL_CLOSED", mark))
    expect_runs(events, "a call cancelled while ringing", {RULE_ENDED: 1})
    incoming.close()
    events.close()
    print("cancelled while ringing: one \"call ended\", no \"connected\"", flush=True)


def route_events(engine, events):
    """A party line and the system hold one route into the call: one routed, one unrouted."""
    reply = engine.invoke("PartyLineService", "AddPartyLines", {"partylines": [
        {"partyLineId": LINE_ID, "partyLineName": "into the call"}]})
    if list(reply.status) != [OK]:
        fail("AddPartyLines: " + str(reply))
    for member in ({"talkChannel": tone_channel()}, {"listenChannel": sip_channel(), "listenDbLevel": 0}):
        fields = {"partyLineId": LINE_ID}
        fields.update(member)
        reply = engine.invoke("PartyLineService", "JoinPartyLine", fields)
        if reply.status != OK:
            fail("JoinPartyLine %s: %s" % (member, reply))
    expect_runs(events, "the party line's route into the call", {RULE_CONNECTED: 1, RULE_ROUTED: 1})
    association = {"associations": [{"sourceChannel": tone_channel(), "destinationChannel": sip_channel(),
                                     "gain": 0}]}
    reply = engine.invoke("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", association)
    if list(reply.status) != [OK]:
        fail("the system's route into the call: " + str(reply))
    reply = engine.invoke("OutboundAudioService", "RemoveSourceChannelsFromOutboundAudioStream", association)
    if list(reply.status) != [OK]:
        fail("removing the system's route: " + str(reply))
    expect_runs(events, "a second activator joining and leaving", {RULE_CONNECTED: 1, RULE_ROUTED: 1})
    reply = engine.invoke("PartyLineService", "LeavePartyLine", {"partyLineId": LINE_ID,
                                                                  "listenChannel": sip_channel()})
    if reply.status != OK:
        fail("LeavePartyLine: " + str(reply))
    expect_runs(events, "the last activator leaving", {RULE_CONNECTED: 1, RULE_ROUTED: 1, RULE_UNROUTED: 1})
    engine.invoke("PartyLineService", "RemovePartyLines", {"partyLineId": [LINE_ID]})
    print("route events: one routed and one unrouted for two activators on one route", flush=True)


def answered_call(engine, bs, domain, recordings, status):
    events = AutomationEvents(engine)
    incoming = Stream(engine, "ListenForIncomingCalls", "ListenForIncomingCallsRequest", "IncomingCallNotification",
                      {}, opened=True)
    mark = bs.mark()
    bs.command("dial", "sip:engine@" + domain)
    note = wait_for("the incoming call", lambda: incoming.snapshot())[0]
    if sip(engine, "AnswerCall", {"sessionId": ENGINE_ID, "callId": note.call_id}).status != OK:
        fail("AnswerCall")
    wait_for("baresip's established call", lambda: bs.event("CALL_ESTABLISHED", mark))
    wait_for("the established call at the engine", lambda: call_is_active(status))
    route_events(engine, events)

    # What the engine hears goes straight back into the call.
    reply = sip(engine, "AddChannelsToSipCall", {"associations": [{
        "sessionId": ENGINE_ID, "txChannelIndex": 0, "gain": 0, "sourceChannel": sip_channel()}]})
    if list(reply.status) != [OK]:
        fail("the echo into the call: " + str(reply))
    reply = sip(engine, "SendDTMF", {"sessionId": ENGINE_ID, "dtmfKey": "5"})
    if reply.status != OK or reply.message:
        fail("SendDTMF in a call that negotiated telephone-event: " + str(reply))
    time.sleep(3.0)
    call = status_of(status.snapshot()[-1], ENGINE_ID).active_call
    print("call statistics: %d received, %d lost, %d dropped" % (
        call.receive_statistics.packets_received, call.receive_statistics.packets_lost, call.packets_dropped),
        flush=True)
    if call.receive_statistics.packets_received < 100:
        fail("the engine heard nothing from the phone behind NAT: " + str(call))
    if call.packets_dropped != 0:
        fail("the engine dropped the phone's packets: " + str(call))
    keys = wait_for("baresip's DTMF key", lambda: [e.get("param") for e in bs.events[mark:]
                                                    if e.get("type") == "CALL_DTMF_START"])
    if keys[:1] != ["5"]:
        fail("baresip heard the keys " + str(keys))
    started = time.time() - 10
    bs.command("hangup")
    wait_for("the end of the call at the engine", lambda: not call_is_active(status))
    expect_runs(events, "the answered call's end", {RULE_CONNECTED: 1, RULE_ROUTED: 1, RULE_UNROUTED: 1,
                                                     RULE_ENDED: 1})
    time.sleep(0.5)
    heard, rate = wav_channel(newest_recording(recordings, "dec.wav", started))
    # The last seconds hold only the echo of baresip's own tone.
    stretch = heard[-int(2.0 * rate):-int(0.5 * rate)]
    frequency, level = tone_of(stretch, rate)
    print("baresip heard its own tone back: %.1f Hz at %.1f dBFS" % (frequency, level), flush=True)
    if abs(frequency - BARESIP_TONE_HZ) > BARESIP_TONE_HZ * 0.02 or level < -40:
        fail("baresip did not hear the engine's echo of its tone: %.1f Hz at %.1f dBFS" % (frequency, level))
    incoming.close()
    events.close()


def run_nat(socket_path, domain, control_port, recordings):
    engine = Engine(socket_path)
    bs = Baresip(int(control_port))
    status = Stream(engine, "ListenForSipStatus", "ListenForSipStatusRequest", "SipStatusUpdate", {})
    reply = sip(engine, "AddSipAccounts", {"accounts": [account(ENGINE_ID, "engine", "engine-secret", domain)]})
    if list(reply.status) != [OK]:
        fail("AddSipAccounts: " + str(reply))
    wait_for("REGISTERED", lambda: registration(status, ENGINE_ID) == 3)
    reply = engine.invoke("ToneChannelService", "AddToneChannels", {"channels": [{
        "sessionId": TONE_ID, "frequency": 1000, "gain": -12, "sampleRate": 48000,
        "shape": "TONE_SHAPE_SINE_WAVE"}]})
    if list(reply.status) != [OK]:
        fail("tone channel: " + str(reply))
    add_rules(engine)
    cancelled_while_ringing(engine, bs, domain)
    answered_call(engine, bs, domain, recordings, status)
    status.close()
    print("NAT: the phone was heard and heard the engine", flush=True)
    engine.close()


if __name__ == "__main__":
    if sys.argv[1] == "nat":
        run_nat(*sys.argv[2:6])
    else:
        fail("unknown mode " + sys.argv[1])
