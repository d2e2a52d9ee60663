"""Client of PanelKeysProcessTest's removal case: a route held by a browser's
latched listen key is removed as the engine lists it.
A tone and a role whose key listens to the tone's channel are made over gRPC;
a headless Chromium page signs in as frank, makes its call and latches the
key over its websocket. The route from the tone into the browser's listen
stream is then read with GetOutboundStreamChannelAssociations and that same
association, destination as listed (ENTITYTYPE_OUTBOUND_CHANNEL), is given
to RemoveSourceChannelsFromOutboundAudioStream: the answer is SUCCESS, the
key is released on the page and the route is gone. The key is latched
again and the tone channel itself removed, which takes its routes: the key
is released on the page and in the user's key states, and stays released
(nothing routed) once the tone is made again.
  SOCKET DATA_FOLDER PORT SPKI WAV
"""

import sys

from browser_audio_client import listen_stream_of, microphone_of, wait_for
from orvex_grpc import Engine
from panel_keys_client import key_state
from panel_page import Page
from panel_protocol_client import call, expect, fail, make_user

TONE_ID = 7
SUCCESS = 1


def associations(engine, stream):
    reply = engine.invoke("OutboundAudioService", "GetOutboundStreamChannelAssociations", {"sessionId": stream})
    return list(reply.outbound_channel_associations)


def main():
    socket_path, folder, port, spki, wav = sys.argv[1:6]
    port = int(port)
    engine = Engine(socket_path)
    call(engine, "ToneChannelService", "AddToneChannels", {"channels": [{
        "sessionId": TONE_ID, "frequency": 500, "gain": -20, "sampleRate": 48000, "shape": "TONE_SHAPE_SINE_WAVE"}]})
    tone = {"entityType": "ENTITYTYPE_TONE_CHANNEL", "sessionId": TONE_ID, "channelIndex": 0}
    call(engine, "WebUserService", "SetRoles", {"roles": [
        {"roleId": 1, "name": "Monitor", "hasKeys": True,
         "keys": [{"keyId": 1, "label": "Tone", "listenTargets": [{"channel": tone, "label": "Tone"}]}]}]})
    make_user(engine, port, "frank", 1)
    page = None
    try:
        page = Page(port, spki, wav, folder)
        page.call("frank", 1)
        connection = wait_for("the microphone channel", lambda: microphone_of(engine), 30)
        listen = wait_for("the listen stream", lambda: listen_stream_of(folder, connection), 60)
        latched = key_state(page, {"type": "orvex.key_listen", "keyId": 1, "active": True, "latched": True})
        expect("the key listens, latched", (latched.get("listening"), latched.get("listenLatched")), (True, True))
        routes = wait_for("the key's route", lambda: associations(engine, listen), 15)
        expect("one route, from the tone", [(r.source_channel.entity_type, r.source_channel.session_id)
                                            for r in routes], [(11, TONE_ID)])
        listed = routes[0]
        expect("its destination as listed", (listed.destination_channel.entity_type,
                                             listed.destination_channel.session_id), (8, listen))

        request = {"associations": [{
            "sourceChannel": {"entityType": listed.source_channel.entity_type,
                              "sessionId": listed.source_channel.session_id,
                              "channelIndex": listed.source_channel.channel_index},
            "destinationChannel": {"entityType": listed.destination_channel.entity_type,
                                   "sessionId": listed.destination_channel.session_id,
                                   "channelIndex": listed.destination_channel.channel_index}}]}
        start = len(page.frames())
        reply = engine.invoke("OutboundAudioService", "RemoveSourceChannelsFromOutboundAudioStream", request)
        expect("the removal's answer", list(reply.status), [SUCCESS])
        released = page.wait("the key released", lambda f: f.get("type") == "orvex.key_state" and
                             f.get("keyId") == 1 and not f.get("listening"), start)
        expect("no longer latched", released.get("listenLatched"), False)
        wait_for("the route gone", lambda: not associations(engine, listen), 10)
        print("the latched listen key's route was removed as listed", flush=True)

        # The route goes with its source channel: the key no longer shows it.
        latched = key_state(page, {"type": "orvex.key_listen", "keyId": 1, "active": True, "latched": True})
        expect("the key listens again", latched.get("listening"), True)
        wait_for("the key's route again", lambda: associations(engine, listen), 15)
        start = len(page.frames())
        call(engine, "ToneChannelService", "RemoveToneChannels", {"sessionIds": [TONE_ID]})
        released = page.wait("the key released with its channel", lambda f: f.get("type") == "orvex.key_state" and
                             f.get("keyId") == 1 and not f.get("listening"), start)
        expect("no longer latched", released.get("listenLatched"), False)
        states = engine.invoke("WebUserService", "GetPanelKeyStates", {"webUserId": "frank"})
        expect("the key states", [(k.key_id, k.listening, k.listen_latched) for panel in states.panels
                                  for k in panel.keys], [(1, False, False)])
        call(engine, "ToneChannelService", "AddToneChannels", {"channels": [{
            "sessionId": TONE_ID, "frequency": 500, "gain": -20, "sampleRate": 48000, "shape": "TONE_SHAPE_SINE_WAVE"}]})
        states = engine.invoke("WebUserService", "GetPanelKeyStates", {"webUserId": "frank"})
        expect("the key states with the tone back", [(k.key_id, k.listening) for panel in states.panels
                                                     for k in panel.keys], [(1, False)])
        expect("nothing routed", associations(engine, listen), [])
        print("the latched listen key let go of its route with the tone channel", flush=True)
    finally:
        if page:
            page.quit()


if __name__ == "__main__":
    try:
        main()
    except SystemExit:
        raise
    except Exception as error:  # a failed call or a page that broke
        fail("%s: %s" % (type(error).__name__, error))
