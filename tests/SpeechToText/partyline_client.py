"""The party-line transcription client of the engine suites, over python3-grpcio.

  partyline_client.py turns SOCKET FOLDER SILERO TINY_FOLDER PORT_ALICE PORT_BOB
      uploads Silero and the tiny streaming transducer, adds inbound L24
      streams "Alice" and "Bob" and the party line "Stage" transcribed to
      SubRip and WebVTT files, joins both as talkers and sends each its
      espeak-ng phrases with GStreamer, in turn, between known silences. After
      the first two phrases' segments the line's formats gain plain text. A
      second stream subscribes with 60 s of backlog after the last phrase;
      then both talkers leave. Prints
        "PHRASE <speaker> <start> <end>" (48 kHz samples of the common timeline),
        "EVENT <stream> STATUS <state> <active_talkers> <error>",
        "EVENT <stream> SEGMENT <speaker> <start_media_ns> <end_media_ns> <session_id> <segment_id> <core> <text>"
      in the order received per stream (stream "live" and "late").
  partyline_client.py errors SOCKET WHISPER_FILE TINY_FOLDER DATA_FOLDER
      a line set to a Whisper model, then to a model not installed, then the
      model uploaded, then a speech threshold out of range and back, then to
      a model whose tokens.txt is cut short in DATA_FOLDER and back; prints
      "STATUS <state> <error>" as the line's stream sends them, and "SERVING"
      once the engine still answers.
  partyline_client.py renamed SOCKET TINY_FOLDER
      a tone channel labelled "Alice" talks on a line cut into 1 s chunks;
      once a segment names her, the channel is labelled "Carol"; prints
      "SPEAKER <speaker>" of every final segment until one names Carol (or
      for 10 s)
  partyline_client.py reset SOCKET TINY_FOLDER
      a tone channel talks on a transcribed line; once its stream says
      TRANSCRIBING the engine is reinitialized; prints "STATUS <state>
      <active_talkers>" of every status the stream sent (the last within 10 s
      of the reset), then "LINES <count>" of the party lines left
  partyline_client.py repaired SOCKET TINY_FOLDER DATA_FOLDER
      a tone channel talks on a transcribed line whose model has one bit of
      its encoder flipped in DATA_FOLDER; once the line reports the error,
      the file is put back as it was, the channel still talking; prints
      "STATUS <state> <active_talkers> <error>" of every status the stream
      sent, then "SEGMENTS <count>" of the final segments after the repair
  partyline_client.py line SOCKET LINE
      prints "MODEL <model_id>" of the line's settings, "STATUS <state> <error>"
      of the first status its transcript stream sends, "USED_BY <ids>" of that
      model in the model listing and "DELETE <status> <error>" of a try to delete it.

Prints "FAILED: ..." and exits 1 at the first wrong answer."""

import os
import subprocess
import sys
import threading
import time

import grpc
from google.protobuf import json_format

from orvex_grpc import Engine, fail, message
import speech_client

STATE = {0: "UNKNOWN", 1: "OFF", 2: "READY", 3: "TRANSCRIBING", 4: "ERROR"}
LEAD_SECONDS = 14.0  # outlasts the receivers' media-clock calibration (about 11 s)
TINY_FILES = ["encoder-tiny.onnx", "decoder-tiny.onnx", "joiner-tiny.onnx", "tokens.txt", "bpe.vocab"]


def upload(engine, model_id, engine_number, kind, files, streaming=False):
    def messages():
        for index, request in enumerate(speech_client.upload_messages(model_id, engine_number, kind, files)):
            if index == 0:
                request.model.streaming = streaming
            yield request
    reply = speech_client.stub_stream_unary(engine, "UploadSpeechModel")(messages(), timeout=120)
    if reply.status != 1:
        fail("upload %s: %s" % (model_id, reply.error))


class Subscriber:
    """One StreamPartyLineTranscripts call read on its own thread."""

    def __init__(self, engine, name, lines=(), backlog=0):
        request = message("StreamPartyLineTranscriptsRequest")
        request.party_line_ids.extend(lines)
        request.backlog_seconds = backlog
        self.name = name
        self.events = []
        self.lock = threading.Lock()
        stream = speech_client.stub_unary_stream(engine, "StreamPartyLineTranscripts", "PartyLineService")
        self.call = stream(request, timeout=300)
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        try:
            for event in self.call:
                with self.lock:
                    self.events.append(event)
        except grpc.RpcError:
            pass

    def snapshot(self):
        with self.lock:
            return list(self.events)

    def finals(self):
        return [e for e in self.snapshot() if e.WhichOneof("event") == "segment" and e.segment.segment.is_final]

    def wait(self, condition, seconds, what):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if condition(self.snapshot()):
                return
            time.sleep(0.05)
        self.print()
        fail("%s: %s never came; had %d events" % (self.name, what, len(self.snapshot())))

    def close(self):
        self.call.cancel()
        self.thread.join(5)

    def print(self):
        for event in self.snapshot():
            if event.WhichOneof("event") == "status":
                s = event.status
                print("EVENT", self.name, "STATUS", STATE.get(s.state, s.state), s.active_talkers, s.error, flush=True)
            else:
                s = event.segment
                print("EVENT", self.name, "SEGMENT", s.speaker or "-", s.segment.start_media_ns, s.segment.end_media_ns,
                      s.segment.session_id, s.segment.segment_id, s.speaker_core_id, s.segment.text, flush=True)


def has_status(state, active=None):
    def test(events):
        return any(e.WhichOneof("event") == "status" and e.status.party_line_id == 1 and e.status.state == state and
                   (active is None or e.status.active_talkers == active) for e in events)
    return test


def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if done.returncode != 0:
        fail("%s: %s" % (command[0], done.stderr.decode()))
    return done.stdout.decode()


def make_turns(folder):
    """Alice's and Bob's WAV files of one timeline: the lead silence, then the
    phrases in turn, each speaker silent while the other speaks."""
    # The line's files change after Bob's first phrase, which restarts the
    # recognisers: the long pause after it leaves room for a recogniser that
    # runs well behind the audio on a busy host. Every phrase is one that
    # Silero finds at any alignment of its 32 ms windows after a long silence:
    # a shorter "delta echo" was missed at about a third of them, so Bob's
    # last phrase went untranscribed whenever his restarted recogniser's
    # start fell on such an alignment.
    turns = [("Alice", "all right now", 2.0), ("Bob", "one two three", 20.0),
             ("Alice", "alpha bravo charlie", 2.0), ("Bob", "delta echo foxtrot", 4.0)]
    spoken = []
    for index, (speaker, text, gap) in enumerate(turns):
        raw = os.path.join(folder, "raw%d.wav" % index)
        trimmed = os.path.join(folder, "phrase%d.wav" % index)
        run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, text])
        run(["sox", raw, "-r", "48000", "-c", "1", "-b", "16", trimmed,
             "silence", "1", "0.005", "1%", "reverse", "silence", "1", "0.005", "1%", "reverse"])
        spoken.append((speaker, trimmed, int(run(["soxi", "-s", trimmed])), int(gap * 48000)))
    parts = {"Alice": [], "Bob": []}
    at = int(LEAD_SECONDS * 48000)
    for speaker in parts:
        parts[speaker].append(("silence", at))
    for speaker, trimmed, length, gap in spoken:
        print("PHRASE", speaker, at, at + length, flush=True)
        for name in parts:
            parts[name].append(("file", trimmed) if name == speaker else ("silence", length))
            parts[name].append(("silence", gap))
        at += length + gap
    files = {}
    for speaker, pieces in parts.items():
        inputs = []
        for index, (kind, value) in enumerate(pieces):
            if kind == "file":
                inputs.append(value)
            else:
                silence = os.path.join(folder, "%s-silence%d.wav" % (speaker, index))
                run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", silence, "trim", "0", "%ds" % value])
                inputs.append(silence)
        files[speaker] = os.path.join(folder, speaker + ".wav")
        run(["sox"] + inputs + [files[speaker]])
    return files


def add_inbound(engine, session, port, name):
    speech_client.add_l24_inbound(engine, session, port, name)
    labels = engine.call("ChannelService", "SetChannelLabels",
                         {"channels": [{"audio_channel": {"entity_type": 9, "session_id": session}, "label": name}]})
    if list(labels.status) != [1]:
        fail("label %s: %s" % (name, list(labels.status)))


def stage(line_id, name, transcription):
    line = {"party_line_id": line_id, "party_line_name": name}
    if transcription is not None:
        line["transcription"] = transcription
    return line


def talk(engine, method, session):
    reply = engine.call("PartyLineService", method,
                        {"party_line_id": 1, "talk_channel": {"entity_type": 9, "session_id": session}})
    if reply.status != 1:
        fail("%s %d: %d" % (method, session, reply.status))


def turns(engine, folder, silero, tiny, port_alice, port_bob):
    upload(engine, "silero-vad", 1, 3, [silero])
    upload(engine, "tiny", 1, 1, [os.path.join(tiny, name) for name in TINY_FILES], streaming=True)
    add_inbound(engine, 31, port_alice, "Alice")
    add_inbound(engine, 32, port_bob, "Bob")
    transcription = {"enabled": True, "model_id": "tiny", "language": "en", "vad": {"enabled": True},
                     "save_to_disk": True, "retention_days": 3,
                     "formats": ["TRANSCRIPT_FILE_FORMAT_SRT", "TRANSCRIPT_FILE_FORMAT_WEBVTT"]}
    added = engine.call("PartyLineService", "AddPartyLines", {"partylines": [stage(1, "Stage", transcription)]})
    if list(added.status) != [1]:
        fail("add line: %s" % list(added.status))
    got = engine.call("PartyLineService", "GetPartyLine", {"party_line_id": 1})
    if got.partyline.transcription.model_id != "tiny":
        fail("the line reports no transcription: %s" % got.partyline)
    files = make_turns(folder)
    live = Subscriber(engine, "live")
    live.wait(has_status(2, 0), 10, "READY")
    talk(engine, "JoinPartyLine", 31)
    talk(engine, "JoinPartyLine", 32)
    live.wait(has_status(3, 2), 20, "TRANSCRIBING with two talkers")
    senders = [speech_client.l24_sender(files["Alice"], port_alice), speech_client.l24_sender(files["Bob"], port_bob)]
    # After the first two phrases the line also writes plain text: new files.
    live.wait(lambda events: len([e for e in events if e.WhichOneof("event") == "segment" and
                                  e.segment.segment.is_final]) >= 2, 90, "the first two segments")
    transcription["formats"].append("TRANSCRIPT_FILE_FORMAT_TEXT")
    updated = engine.call("PartyLineService", "UpdatePartyLines", {"partylines": [stage(1, "Stage", transcription)]})
    if list(updated.status) != [1]:
        fail("update line: %s" % list(updated.status))
    for process in senders:
        if process.wait(timeout=120) != 0:
            fail("gst-launch-1.0: " + process.stderr.read().decode())
    # The recogniser may run well behind the audio on a busy host: a generous wait.
    live.wait(lambda events: len([e for e in events if e.WhichOneof("event") == "segment" and
                                  e.segment.segment.is_final]) >= 4, 90, "four segments")
    time.sleep(1.0)  # nothing more is said: no further segment may come
    late = Subscriber(engine, "late", backlog=60)
    late.wait(lambda events: len([e for e in events if e.WhichOneof("event") == "segment"]) >= 4, 10, "the backlog")
    talk(engine, "LeavePartyLine", 31)
    talk(engine, "LeavePartyLine", 32)
    for subscriber in (live, late):
        subscriber.wait(lambda events: has_status(2, 0)(events[-1:]), 20, "READY after leaving")
    live.close()
    late.close()
    live.print()
    late.print()


def errors(engine, whisper, tiny, data):
    upload(engine, "whisper-standin", 2, 1, [whisper])
    watch = Subscriber(engine, "line 2", lines=[2])
    settings = {"enabled": True, "model_id": "whisper-standin"}
    added = engine.call("PartyLineService", "AddPartyLines", {"partylines": [stage(2, "Desk", settings)]})
    if list(added.status) != [1]:
        fail("add line: %s" % list(added.status))

    def error_is(text):
        return lambda events: any(e.WhichOneof("event") == "status" and e.status.error == text for e in events)
    watch.wait(error_is("party lines need a real-time (streaming sherpa-onnx) model"), 10, "the Whisper refusal")
    settings["model_id"] = "later"
    engine.call("PartyLineService", "UpdatePartyLines", {"partylines": [stage(2, "Desk", settings)]})
    watch.wait(error_is("model later is not installed on this core"), 10, "the missing model")
    upload(engine, "later", 1, 1, [os.path.join(tiny, name) for name in TINY_FILES], streaming=True)
    watch.wait(lambda events: bool(events) and events[-1].WhichOneof("event") == "status" and
               events[-1].status.state == 2, 10, "READY after the upload")
    # A speech threshold a transcriber is refused is refused for a line too.
    settings["vad"] = {"enabled": True, "threshold": 2.0}
    engine.call("PartyLineService", "UpdatePartyLines", {"partylines": [stage(2, "Desk", settings)]})
    watch.wait(error_is("the speech threshold goes from 0 to 1"), 10, "the threshold refusal")
    settings["vad"] = {"enabled": True, "threshold": 0.5}
    engine.call("PartyLineService", "UpdatePartyLines", {"partylines": [stage(2, "Desk", settings)]})
    watch.wait(lambda events: bool(events) and events[-1].WhichOneof("event") == "status" and
               events[-1].status.state == 2, 10, "READY with a threshold in range")
    # An installed model damaged on disk is named as such, not as one to install.
    upload(engine, "cut", 1, 1, [os.path.join(tiny, name) for name in TINY_FILES], streaming=True)
    with open(os.path.join(data, "speech-models", "cut", "tokens.txt"), "r+b") as tokens:
        tokens.truncate(4)
    settings["model_id"] = "cut"
    engine.call("PartyLineService", "UpdatePartyLines", {"partylines": [stage(2, "Desk", settings)]})
    watch.wait(lambda events: any(e.WhichOneof("event") == "status" and e.status.state == 4 and
                                  "cut" in e.status.error for e in events), 10, "the damaged model")
    settings["model_id"] = "later"
    engine.call("PartyLineService", "UpdatePartyLines", {"partylines": [stage(2, "Desk", settings)]})
    watch.wait(lambda events: bool(events) and events[-1].WhichOneof("event") == "status" and
               events[-1].status.state == 2 and events[-1].status.error == "", 10, "READY on the model before")
    watch.close()
    for event in watch.snapshot():
        print("STATUS", STATE.get(event.status.state), event.status.error, flush=True)
    engine.call("PartyLineService", "GetPartyLines")
    print("SERVING", flush=True)


def label(engine, session, name):
    labels = engine.call("ChannelService", "SetChannelLabels",
                         {"channels": [{"audio_channel": {"entity_type": 11, "session_id": session}, "label": name}]})
    if list(labels.status) != [1]:
        fail("label %s: %s" % (name, list(labels.status)))


def renamed(engine, tiny):
    upload(engine, "tiny", 1, 1, [os.path.join(tiny, name) for name in TINY_FILES], streaming=True)
    engine.call("ToneChannelService", "AddToneChannels",
                {"channels": [{"session_id": 5, "stream_name": "tone", "frequency": 1000, "gain": -20,
                               "sample_rate": 48000}]})
    label(engine, 5, "Alice")
    transcription = {"enabled": True, "model_id": "tiny", "vad": {"enabled": False, "max_segment_ms": 1000},
                     "save_to_disk": True, "formats": ["TRANSCRIPT_FILE_FORMAT_TEXT"]}
    added = engine.call("PartyLineService", "AddPartyLines", {"partylines": [stage(1, "Stage", transcription)]})
    if list(added.status) != [1]:
        fail("add line: %s" % list(added.status))
    watch = Subscriber(engine, "line 1", lines=[1])
    reply = engine.call("PartyLineService", "JoinPartyLine",
                        {"party_line_id": 1, "talk_channel": {"entity_type": 11, "session_id": 5}})
    if reply.status != 1:
        fail("join: %d" % reply.status)
    watch.wait(lambda events: any(e.WhichOneof("event") == "segment" and e.segment.segment.is_final
                                  for e in events), 20, "a segment")
    label(engine, 5, "Carol")
    deadline = time.time() + 10
    while time.time() < deadline and not any(e.segment.speaker == "Carol" for e in watch.finals()):
        time.sleep(0.05)
    # The line renamed, its transcription as it was: two more segments.
    engine.call("PartyLineService", "UpdatePartyLines", {"partylines": [stage(1, "Studio", transcription)]})
    said = len(watch.finals())
    watch.wait(lambda events: len(watch.finals()) >= said + 2, 20, "segments after the rename")
    watch.close()
    for event in watch.finals():
        print("SPEAKER", event.segment.speaker, flush=True)


def reset(engine, tiny):
    upload(engine, "tiny", 1, 1, [os.path.join(tiny, name) for name in TINY_FILES], streaming=True)
    engine.call("ToneChannelService", "AddToneChannels",
                {"channels": [{"session_id": 5, "stream_name": "tone", "frequency": 1000, "gain": -20,
                               "sample_rate": 48000}]})
    transcription = {"enabled": True, "model_id": "tiny", "vad": {"enabled": False, "max_segment_ms": 1000}}
    added = engine.call("PartyLineService", "AddPartyLines", {"partylines": [stage(1, "Stage", transcription)]})
    if list(added.status) != [1]:
        fail("add line: %s" % list(added.status))
    watch = Subscriber(engine, "line 1", lines=[1])
    reply = engine.call("PartyLineService", "JoinPartyLine",
                        {"party_line_id": 1, "talk_channel": {"entity_type": 11, "session_id": 5}})
    if reply.status != 1:
        fail("join: %d" % reply.status)
    watch.wait(has_status(3, 1), 20, "TRANSCRIBING")
    engine.call("SystemService", "ReinitializeSystem")
    deadline = time.time() + 10
    while time.time() < deadline and not has_status(1)(watch.snapshot()[-1:]):
        time.sleep(0.05)
    watch.close()
    for event in watch.snapshot():
        print("STATUS", STATE.get(event.status.state, event.status.state), event.status.active_talkers, flush=True)
    print("LINES", len(engine.call("PartyLineService", "GetPartyLines").partylines), flush=True)


def repaired(engine, tiny, data):
    upload(engine, "tiny", 1, 1, [os.path.join(tiny, name) for name in TINY_FILES], streaming=True)
    engine.call("ToneChannelService", "AddToneChannels",
                {"channels": [{"session_id": 5, "stream_name": "tone", "frequency": 1000, "gain": -20,
                               "sample_rate": 48000}]})
    transcription = {"enabled": True, "model_id": "tiny", "vad": {"enabled": False, "max_segment_ms": 1000}}
    added = engine.call("PartyLineService", "AddPartyLines", {"partylines": [stage(1, "Stage", transcription)]})
    if list(added.status) != [1]:
        fail("add line: %s" % list(added.status))
    watch = Subscriber(engine, "line 1", lines=[1])
    watch.wait(has_status(2, 0), 10, "READY")
    encoder = os.path.join(data, "speech-models", "tiny", "encoder-tiny.onnx")
    with open(encoder, "rb") as f:
        good = f.read()
    damaged = bytearray(good)
    damaged[40] ^= 1
    with open(encoder, "wb") as f:
        f.write(damaged)
    reply = engine.call("PartyLineService", "JoinPartyLine",
                        {"party_line_id": 1, "talk_channel": {"entity_type": 11, "session_id": 5}})
    if reply.status != 1:
        fail("join: %d" % reply.status)
    watch.wait(lambda events: any(e.WhichOneof("event") == "status" and "SHA-256" in e.status.error
                                  for e in events), 20, "the damaged model's error")
    with open(encoder, "wb") as f:
        f.write(good)
    before = len(watch.snapshot())
    deadline = time.time() + 20
    while time.time() < deadline and not any(
            e.WhichOneof("event") == "segment" and e.segment.segment.is_final for e in watch.snapshot()[before:]):
        time.sleep(0.05)
    watch.close()
    events = watch.snapshot()
    for event in events:
        if event.WhichOneof("event") == "status":
            s = event.status
            print("STATUS", STATE.get(s.state, s.state), s.active_talkers, s.error, flush=True)
    print("SEGMENTS", len([e for e in events[before:] if e.WhichOneof("event") == "segment" and
                           e.segment.segment.is_final]), flush=True)


def line(engine, line_id):
    got = engine.call("PartyLineService", "GetPartyLine", {"party_line_id": line_id})
    print("MODEL", got.partyline.transcription.model_id or "-", flush=True)
    watch = Subscriber(engine, "line %d" % line_id, lines=[line_id])
    watch.wait(lambda events: bool(events), 10, "a status")
    watch.close()
    status = watch.snapshot()[0].status
    print("STATUS", STATE.get(status.state), status.error, flush=True)
    model_id = got.partyline.transcription.model_id
    models = engine.call("SpeechToTextService", "GetSpeechModels")
    for model in models.models:
        if model.model_id == model_id:
            print("USED_BY", " ".join(str(id) for id in model.used_by), flush=True)
    deleted = engine.call("SpeechToTextService", "DeleteSpeechModel", {"model_id": [model_id]})
    print("DELETE", " ".join(str(s) for s in deleted.status), *deleted.errors, flush=True)


def main():
    command, socket = sys.argv[1], sys.argv[2]
    engine = Engine(socket)
    args = sys.argv[3:]
    if command == "turns":
        turns(engine, args[0], args[1], args[2], int(args[3]), int(args[4]))
    elif command == "errors":
        errors(engine, args[0], args[1], args[2])
    elif command == "renamed":
        renamed(engine, args[0])
    elif command == "reset":
        reset(engine, args[0])
    elif command == "repaired":
        repaired(engine, args[0], args[1])
    elif command == "line":
        line(engine, int(args[0]))
    else:
        fail("unknown command " + command)
    engine.close()


if __name__ == "__main__":
    main()
