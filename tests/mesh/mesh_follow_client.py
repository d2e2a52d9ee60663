"""python3-grpcio client of a Whisper transcriber on a failover group's
active engine, in its network namespace.

  mesh_follow_client.py transcriber SOCKET SILERO WHISPER PORT
      uploads Silero (silero-vad) and the Whisper model WHISPER
      (whisper-standin), then adds the inbound L24 stream 31 from the
      namespace's loopback PORT and the transcriber "follow" of it, which saves
      SubRip files
  mesh_follow_client.py say SOCKET NAMESPACE PORT FOLDER
      makes two espeak-ng phrases after a lead silence in FOLDER, waits until
      the transcriber listens and has GStreamer in NAMESPACE send them to PORT
      in real time; prints "PHRASE <name> <start> <end>" per phrase (samples of
      its own file) and "PHRASES 2" once the sender has ended

Prints "FAILED: ..." and exits 1 at the first wrong answer."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "SpeechToText"))
from orvex_grpc import Engine, fail  # noqa: E402
import mesh_stt_client  # noqa: E402
import partyline_client  # noqa: E402
import speech_client  # noqa: E402

SESSION = 31
PHRASES = ["alpha bravo charlie", "one two three"]


def transcriber(engine, silero, whisper, port):
    partyline_client.upload(engine, "silero-vad", 1, 3, [silero])
    partyline_client.upload(engine, "whisper-standin", 2, 1, [whisper])
    speech_client.add_l24_inbound(engine, SESSION, port, "speech")
    config = {"session_id": SESSION, "name": "follow", "enabled": True,
              "source_channel": {"entity_type": 9, "session_id": SESSION, "channel_index": 0},
              "engine": "SPEECH_ENGINE_WHISPER", "model_id": "whisper-standin", "language": "en",
              "vad": {"enabled": True},
              "output": {"save_to_disk": True, "formats": ["TRANSCRIPT_FILE_FORMAT_SRT"]}}
    added = engine.call("SpeechToTextService", "AddTranscribers", {"transcribers": [config]})
    if list(added.status) != [1]:
        fail("add: %s" % list(added.errors))


def speech(folder):
    """The phrases after the receivers' calibration, a pause between them and a tail closing the last."""
    parts = [mesh_stt_client.phrase_file(folder, "phrase%d" % index, text,
                                         partyline_client.LEAD_SECONDS if index == 0 else 2.0,
                                         3.0 if index == len(PHRASES) - 1 else 0.0)
             for index, text in enumerate(PHRASES)]
    out = os.path.join(folder, "speech.wav")
    partyline_client.run(["sox"] + parts + [out])
    return out


def say(engine, namespace, port, folder):
    wav = speech(folder)
    deadline = time.time() + 60
    while time.time() < deadline:
        listed = engine.call("SpeechToTextService", "GetTranscribers")
        states = [status.state for status in listed.status]
        if states and states[0] in (3, 4):
            break
        time.sleep(0.1)
    else:
        fail("the transcriber never listened: %s" % listed)
    sender = speech_client.l24_sender(wav, port, namespace)
    if sender.wait(timeout=120) != 0:
        fail("gst-launch-1.0: " + sender.stderr.read().decode())
    print("PHRASES", len(PHRASES), flush=True)


def main():
    command, socket = sys.argv[1], sys.argv[2]
    args = sys.argv[3:]
    engine = Engine(socket)
    if command == "transcriber":
        transcriber(engine, args[0], args[1], int(args[2]))
    elif command == "say":
        say(engine, args[0], int(args[1]), args[2])
    else:
        fail("unknown command " + command)
    engine.close()


if __name__ == "__main__":
    main()
