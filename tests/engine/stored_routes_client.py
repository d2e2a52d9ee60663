"""Client steps of StoredRoutesRestartTest, over the engine's local socket.

  add SOCKET WAV TAKES INPORT OUTPORT
                         every source kind, and routes from each into an
                         outbound stream, an output device and a recording
  touch SOCKET           one more tone, so the engine saves a new revision
  read SOCKET FILE       the running configuration, as its wire bytes
  shared SOCKET OUTPORT  a tone that party line 63 routes into outbound stream
                         62 and output device 64 at 0 dB, and the same routes
                         made over the API at -20 dB
  adjust SOCKET          re-levels over the API the routes that only the line
                         holds (into channel 1 of both); prints the statuses
  leave SOCKET           the line's listeners on channel 0 leave; prints the
                         two routes' gains
"""

import sys

from orvex_grpc import Engine, fail, message


def succeeded(response):
    """Every status of the answer is a success."""
    field = response.DESCRIPTOR.fields_by_name["status"]
    statuses = list(response.status) if field.label == field.LABEL_REPEATED else [response.status]
    return bool(statuses) and all(field.enum_type.values_by_number[s].name.endswith("_SUCCESS") for s in statuses)


def expect(response, what):
    if not succeeded(response):
        fail(what + ": " + str(response))


def channel(target, entity_type, session, index):
    target.entity_type = entity_type
    target.session_id = session
    target.channel_index = index


INBOUND, OUTBOUND, TONE, FILE, INPUT, OUTPUT = 9, 8, 11, 10, 6, 7
RECORDING = 2**32 + 41


def add(engine, wav, takes):
    request = message("AddInboundAudioStreamsRequest")
    s = request.inbound_streams.add(session_id=11, stream_name="from the desk", number_of_channels=2,
                                    sample_rate=48000, codec=2, packet_time=3)
    s.remote_address.ip_address = "127.0.0.1"
    s.remote_address.port = int(sys.argv[5])
    s.remote_address.clock_reference = 1
    expect(engine.call("InboundStreamService", "AddInboundAudioStreams", request), "inbound stream")

    request = message("AddOutboundAudioStreamsRequest")
    s = request.streams.add(session_id=21, stream_name="to the truck", number_of_channels=8, sample_rate=48000,
                            codec=2, packet_time=3, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=int(sys.argv[6]))
    expect(engine.call("OutboundAudioService", "AddOutboundAudioStreams", request), "outbound stream")

    request = message("AddToneChannelsRequest")
    request.channels.add(session_id=7, stream_name="line-up", frequency=997, gain=-18, sample_rate=48000, shape=1)
    expect(engine.call("ToneChannelService", "AddToneChannels", request), "tone")

    request = message("AddAudioFilesRequest")
    request.files.add(session_id=31, file_location=wav, repeat=True, gain=-6)
    expect(engine.call("AudioFileService", "AddAudioFiles", request), "player")

    # Devices the host does not have still run as streams, waiting for them.
    request = message("AddInputDeviceAudioStreamsRequest")
    # Its direct out is set up but off: its settings are kept for when it is turned on.
    s = request.input_streams.add(session_id=51, device_id=4, number_of_channels=2, sample_rate=48000,
                                  device_uid="no such input")
    s.direct_out.session_id = 52
    s.direct_out.codec = 1
    s.direct_out.packet_time = 4
    s.direct_out.destination_addresses.add(ip_address="239.69.1.2", port=5004)
    expect(engine.call("InputDeviceAudioService", "AddInputDeviceAudioStreams", request), "input device")
    request = message("AddOutputDeviceAudioStreamsRequest")
    request.output_devices.add(device_id=6, out_channels=4, sample_rate=48000, device_uid="no such output")
    expect(engine.call("OutputDeviceAudioService", "AddOutputDeviceAudioStreams", request), "output device")

    # A recording id past 32 bits, as the API's 64-bit ids allow.
    request = message("AddAudioRecordingRequest")
    request.recording.add(recording_id=RECORDING, recording_name="Take", file_path=takes + "/{RecordingName}-{RecordingId}",
                          number_of_channels=4, sample_rate=48000, format=1)
    expect(engine.call("AudioRecordingService", "AddAudioRecording", request), "recording")

    sources = [(INBOUND, 11, 1), (TONE, 7, 0), (FILE, 31, 0), (INPUT, 51, 0)]
    for index, (kind, session, source_index) in enumerate(sources):
        request = message("AddSourceChannelsToOutboundAudioStreamRequest")
        a = request.associations.add(gain=-3 - index)
        channel(a.source_channel, kind, session, source_index)
        channel(a.destination_channel, OUTBOUND, 21, index)
        expect(engine.call("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", request),
               "route into the stream from %d/%d" % (kind, session))

        request = message("AddRemoteChannelsToOutputDeviceAudioStreamsRequest")
        a = request.channel_associations.add(device_id=6, output_device_channels_index=index, gain=-4 - index)
        channel(a.audio_channel, kind, session, source_index)
        expect(engine.call("OutputDeviceAudioService", "AddRemoteChannelsToOutputDeviceAudioStreams", request),
               "route into the device from %d/%d" % (kind, session))

        request = message("AddInboundChannelsToAudioRecordingRequest", )
        request.recording_id = RECORDING
        a = request.channel_associations.add(recording_channel_index=index, gain=-5 - index)
        channel(a.source_channel, kind, session, source_index)
        expect(engine.call("AudioRecordingService", "AddInboundChannelsToAudioRecording", request),
               "recording channel from %d/%d" % (kind, session))


def shared(engine, port):
    request = message("AddToneChannelsRequest")
    request.channels.add(session_id=61, stream_name="cue", frequency=440, gain=-20, sample_rate=48000, shape=1)
    expect(engine.call("ToneChannelService", "AddToneChannels", request), "tone")
    request = message("AddOutboundAudioStreamsRequest")
    s = request.streams.add(session_id=62, stream_name="to the booth", number_of_channels=2, sample_rate=48000,
                            codec=2, packet_time=3, session_version=1)
    s.destination_addresses.add(ip_address="127.0.0.1", port=port)
    expect(engine.call("OutboundAudioService", "AddOutboundAudioStreams", request), "outbound stream")
    request = message("AddOutputDeviceAudioStreamsRequest")
    request.output_devices.add(device_id=64, out_channels=2, sample_rate=48000, device_uid="no such output")
    expect(engine.call("OutputDeviceAudioService", "AddOutputDeviceAudioStreams", request), "output device")
    request = message("AddPartyLinesRequest")
    request.partylines.add(party_line_id=63, party_line_name="booth")
    expect(engine.call("PartyLineService", "AddPartyLines", request), "party line")
    request = message("JoinPartyLineRequest")
    request.party_line_id = 63
    channel(request.talk_channel, TONE, 61, 0)
    expect(engine.call("PartyLineService", "JoinPartyLine", request), "talker")
    for sink, session in ((OUTBOUND, 62), (OUTPUT, 64)):
        for index in (0, 1):
            request = message("JoinPartyLineRequest")
            request.party_line_id = 63
            channel(request.listen_channel, sink, session, index)
            expect(engine.call("PartyLineService", "JoinPartyLine", request), "listener")
    request = message("AddSourceChannelsToOutboundAudioStreamRequest")
    route = request.associations.add()
    route.gain = -20
    channel(route.source_channel, TONE, 61, 0)
    channel(route.destination_channel, OUTBOUND, 62, 0)
    expect(engine.call("OutboundAudioService", "AddSourceChannelsToOutboundAudioStream", request), "route")
    request = message("AddRemoteChannelsToOutputDeviceAudioStreamsRequest")
    route = request.channel_associations.add(device_id=64, output_device_channels_index=0, gain=-20)
    channel(route.audio_channel, TONE, 61, 0)
    expect(engine.call("OutputDeviceAudioService", "AddRemoteChannelsToOutputDeviceAudioStreams", request),
           "route into the device")


def adjust(engine):
    request = message("AdjustLevelOfSourceChannelsToOutboundAudioStreamRequest")
    route = request.associations.add()
    route.gain = -3
    channel(route.source_channel, TONE, 61, 0)
    channel(route.destination_channel, OUTBOUND, 62, 1)
    stream = engine.call("OutboundAudioService", "AdjustLevelOfSourceChannelsToOutboundAudioStream", request)
    request = message("AdjustLevelOfRemoteChannelToOutputDeviceAudioStreamsRequest")
    route = request.level_adjust.add(device_id=64, output_device_channels_index=1, gain=-3)
    channel(route.audio_channel, TONE, 61, 0)
    device = engine.call("OutputDeviceAudioService", "AdjustLevelOfRemoteChannelToOutputDeviceAudioStreams", request)
    names = []
    for answer in (stream, device):
        field = answer.DESCRIPTOR.fields_by_name["status"]
        names += [field.enum_type.values_by_number[s].name for s in answer.status]
    print(" ".join(names))


def leave(engine):
    for sink, session in ((OUTBOUND, 62), (OUTPUT, 64)):
        request = message("LeavePartyLineRequest")
        request.party_line_id = 63
        channel(request.listen_channel, sink, session, 0)
        expect(engine.call("PartyLineService", "LeavePartyLine", request), "leave")
    request = message("GetOutboundStreamChannelAssociationsRequest")
    request.session_id = 62
    answer = engine.call("OutboundAudioService", "GetOutboundStreamChannelAssociations", request)
    gains = [a.gain for a in answer.outbound_channel_associations
             if a.source_channel.session_id == 61 and a.destination_channel.channel_index == 0]
    if len(gains) != 1:
        fail("the API's route is not listed once: " + str(answer))
    devices = engine.call("OutputDeviceAudioService", "GetRemoteChannelsToOutputDeviceAudioStreams")
    gains += [a.gain for d in devices.device_streams if d.device_id == 64 for a in d.channel_associations
              if a.audio_channel.session_id == 61 and a.output_device_channels_index == 0]
    if len(gains) != 2:
        fail("the API's device route is not listed once: " + str(devices))
    print(" ".join("%g" % gain for gain in gains))


def main():
    step, engine = sys.argv[1], Engine(sys.argv[2])
    if step == "add":
        add(engine, sys.argv[3], sys.argv[4])
    elif step == "touch":
        request = message("AddToneChannelsRequest")
        request.channels.add(session_id=8, stream_name="talkback", frequency=440, gain=-20, sample_rate=48000,
                             shape=1)
        expect(engine.call("ToneChannelService", "AddToneChannels", request), "tone")
    elif step == "shared":
        shared(engine, int(sys.argv[3]))
    elif step == "adjust":
        adjust(engine)
    elif step == "leave":
        leave(engine)
    elif step == "read":
        with open(sys.argv[3], "wb") as out:
            out.write(engine.call("SystemService", "GetFullConfiguration").SerializeToString())
    else:
        fail("unknown step " + step)
    engine.close()


main()
