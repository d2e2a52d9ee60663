"""An administration client (python3-grpcio) of an engine whose threads the
host limits: routing outputs and inputs added, and file players played, past
the threads the limit leaves are answered entry by entry, FAIL for those
refused a thread, with the call itself OK; the outputs and inputs answered
SUCCESS are those listed. Usage: <socket> <data folder>."""

import os
import sys
import wave

import free_ports
import orvex_grpc
from orvex_grpc import message

SUCCESS, FAIL = 1, 2
L24, PACKETTIME_1MS = 2, 3
ENTRIES, PLAYERS, FIRST_PLAYER = 60, 30, 500
problems = []


def answered(what, call, entries):
    """The statuses of a list call, or None (noted) when the call itself failed."""
    try:
        statuses = list(call().status)
    except Exception as error:  # noqa: BLE001 - a failed call is what is judged
        problems.append("%s: the call failed: %s" % (what, str(error).splitlines()[0:3]))
        return None
    if len(statuses) != entries:
        problems.append("%s: %d statuses" % (what, len(statuses)))
    if set(statuses) - {SUCCESS, FAIL} or FAIL not in statuses:
        problems.append("%s: answered %s, not SUCCESS or FAIL with some refused" % (what, statuses))
    return statuses


def limited(engine, data):
    path = os.path.join(data, "audio-files", "refusals.wav")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(48000)
        out.writeframes(b"\1\0" * 48000)
    players = message("AddAudioFilesRequest")
    for i in range(PLAYERS):
        players.files.add(session_id=FIRST_PLAYER + i, file_location="refusals.wav", repeat=True)
    if list(engine.call("AudioFileService", "AddAudioFiles", players).status) != [SUCCESS] * PLAYERS:
        orvex_grpc.fail("the players were not added")

    outputs = message("AddOutgoingStreamsRequest")
    for i in range(ENTRIES):
        out = outputs.streams.add(stream_id=100 + i, number_of_channels=1, sample_rate=48000, codec=L24,
                                  packet_time=PACKETTIME_1MS)
        out.destination_addresses.add(ip_address="127.0.0.1", port=free_ports.free_udp_port())
    statuses = answered("outputs", lambda: engine.call("StreamRoutingService", "AddOutgoingStreams", outputs), ENTRIES)
    listed = sorted(s.stream_id for s in engine.call("StreamRoutingService", "GetOutgoingStreams").streams)
    if statuses is not None and listed != [100 + i for i, s in enumerate(statuses) if s == SUCCESS]:
        problems.append("outputs: answered %s, listed %s" % (statuses, listed))

    inputs = message("AddIncomingStreamsRequest")
    for i in range(ENTRIES):
        stream = inputs.streams.add(stream_id=200 + i, number_of_channels=1, sample_rate=48000, codec=L24,
                                    packet_time=PACKETTIME_1MS, stream_name="input %d" % i)
        stream.source_address.ip_address = "127.0.0.1"
        stream.source_address.port = free_ports.free_udp_port()
    statuses = answered("inputs", lambda: engine.call("StreamRoutingService", "AddIncomingStreams", inputs), ENTRIES)
    listed = sorted(s.stream_id for s in engine.call("StreamRoutingService", "GetIncomingStreams").streams)
    if statuses is not None and listed != [200 + i for i, s in enumerate(statuses) if s == SUCCESS]:
        problems.append("inputs: answered %s, listed %s" % (statuses, listed))

    play = message("PlayAudioFileRequest")
    play.session_id.extend(range(FIRST_PLAYER, FIRST_PLAYER + PLAYERS))
    answered("players played", lambda: engine.call("AudioFileService", "PlayAudioFile", play), PLAYERS)
    if problems:
        orvex_grpc.fail("; ".join(problems))
    print("LIMITED OK")


def main():
    limited(orvex_grpc.Engine(sys.argv[1]), sys.argv[2])


if __name__ == "__main__":
    main()
