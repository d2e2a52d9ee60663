"""python3-grpcio client of party-line transcription across two engines of a
mesh, each given by its local socket and network namespace.

  mesh_stt_client.py line SOCKET LINE UUID NAME PORT SILERO TINY_FOLDER
      uploads Silero and the tiny streaming transducer, adds the inbound L24
      stream NAME (session 31, from the namespace's loopback PORT) and the
      party line LINE shared by the mesh line UUID, transcribed to SubRip,
      and joins the stream as a talker
  mesh_stt_client.py talk FOLDER SOCKET_A NS_A PORT_A SOCKET_B NS_B PORT_B
      Alice's phrase on A, then Bob's on B, sent by GStreamer in each
      namespace after the same lead silence; waits until each engine's stream
      has two final segments and a while more. Prints
        "PHRASE <speaker> <start> <end>" (48 kHz samples of each sender's file),
        "EVENT <A|B> SEGMENT <speaker> <start_media_ns> <end_media_ns> <session_id> <segment_id> <core> <text>"
  mesh_stt_client.py quiet SOCKET UUID SECONDS
      reads the stream another core pulls the line's transcript from
      (StreamPeerPartyLineTranscripts, no backlog) for SECONDS. Prints
        "EMPTY <count>" (the events that are neither segment nor status) and
        "GAP <seconds>" (the longest wait for an event, from the call's start)

Prints "FAILED: ..." and exits 1 at the first wrong answer."""

import os
import sys
import time

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "SpeechToText"))
from orvex_grpc import Engine, fail  # noqa: E402
import partyline_client  # noqa: E402
import speech_client  # noqa: E402

SESSION = 31
QUIET_SECONDS = 4.0  # past two of the transcript pulls' periods: an echo would have come


def line(engine, line_id, uuid, name, port, silero, tiny):
    partyline_client.upload(engine, "silero-vad", 1, 3, [silero])
    partyline_client.upload(engine, "tiny", 1, 1, [os.path.join(tiny, f) for f in partyline_client.TINY_FILES],
                            streaming=True)
    partyline_client.add_inbound(engine, SESSION, port, name)
    transcription = {"enabled": True, "model_id": "tiny", "language": "en", "vad": {"enabled": True},
                     "save_to_disk": True, "formats": ["TRANSCRIPT_FILE_FORMAT_SRT"]}
    party_line = partyline_client.stage(line_id, "Stage", transcription)
    party_line.update({"intramesh_global": True, "mesh_line_uuid": uuid})
    added = engine.call("PartyLineService", "AddPartyLines", {"partylines": [party_line]})
    if list(added.status) != [1]:
        fail("add line: %s" % list(added.status))
    joined = engine.call("PartyLineService", "JoinPartyLine",
                         {"party_line_id": line_id, "talk_channel": {"entity_type": 9, "session_id": SESSION}})
    if joined.status != 1:
        fail("join: %d" % joined.status)


def phrase_file(folder, speaker, text, lead, tail):
    """The speaker's WAV: lead seconds of silence, the phrase, tail seconds of silence."""
    raw = os.path.join(folder, speaker + "-raw.wav")
    trimmed = os.path.join(folder, speaker + "-phrase.wav")
    partyline_client.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, text])
    partyline_client.run(["sox", raw, "-r", "48000", "-c", "1", "-b", "16", trimmed, "silence", "1", "0.005", "1%",
                          "reverse", "silence", "1", "0.005", "1%", "reverse"])
    length = int(partyline_client.run(["soxi", "-s", trimmed]))
    out = os.path.join(folder, speaker + ".wav")
    partyline_client.run(["sox", trimmed, out, "pad", str(lead), str(tail)])
    print("PHRASE", speaker, int(lead * 48000), int(lead * 48000) + length, flush=True)
    return out


def talk(folder, socket_a, ns_a, port_a, socket_b, ns_b, port_b):
    lead = partyline_client.LEAD_SECONDS
    alice = phrase_file(folder, "Alice", "alpha bravo charlie", lead, 6.0)
    bob = phrase_file(folder, "Bob", "one two three", lead + 3.0, 3.0)
    a, b = Engine(socket_a), Engine(socket_b)
    streams = {"A": partyline_client.Subscriber(a, "A"), "B": partyline_client.Subscriber(b, "B")}
    senders = [speech_client.l24_sender(alice, port_a, ns_a), speech_client.l24_sender(bob, port_b, ns_b)]
    for process in senders:
        if process.wait(timeout=120) != 0:
            fail("gst-launch-1.0: " + process.stderr.read().decode())
    for stream in streams.values():
        stream.wait(lambda events: len([e for e in events if e.WhichOneof("event") == "segment" and
                                        e.segment.segment.is_final]) >= 2, 60, "two final segments")
    time.sleep(QUIET_SECONDS)
    for stream in streams.values():
        stream.close()
        stream.print()
    a.close()
    b.close()


def quiet(socket, uuid, seconds):
    engine = Engine(socket)
    method = engine.method("PartyLineService", "StreamPeerPartyLineTranscripts")
    reply = engine.factory.GetPrototype(method.output_type)
    stream = engine.channel.unary_stream("/audio_worker.PartyLineService/StreamPeerPartyLineTranscripts",
                                         request_serializer=lambda m: m.SerializeToString(),
                                         response_deserializer=reply.FromString)
    request = engine.message(method.input_type, {"line_uuid": uuid, "include_partials": True})
    empty, longest = 0, 0.0
    last = time.monotonic()
    try:
        for event in stream(request, timeout=seconds):
            now = time.monotonic()
            longest = max(longest, now - last)
            last = now
            if event.WhichOneof("event") is None:
                empty += 1
    except grpc.RpcError as error:
        if error.code() != grpc.StatusCode.DEADLINE_EXCEEDED:
            fail("the peer transcript stream ended: %s %s" % (error.code(), error.details()))
    longest = max(longest, time.monotonic() - last)
    engine.close()
    print("EMPTY %d" % empty)
    print("GAP %.1f" % longest)


def main():
    command = sys.argv[1]
    args = sys.argv[2:]
    if command == "line":
        engine = Engine(args[0])
        line(engine, int(args[1]), args[2], args[3], int(args[4]), args[5], args[6])
        engine.close()
    elif command == "talk":
        talk(args[0], args[1], args[2], int(args[3]), args[4], args[5], int(args[6]))
    elif command == "quiet":
        quiet(args[0], args[1], float(args[2]))
    else:
        fail("unknown command " + command)


if __name__ == "__main__":
    main()
