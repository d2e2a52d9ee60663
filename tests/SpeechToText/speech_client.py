"""The speech-to-text client of the engine suites, over python3-grpcio.

  speech_client.py upload SOCKET MODEL_ID ENGINE KIND FILE...
      uploads the files as one model; prints "UPLOAD <status> <error>"
  speech_client.py models SOCKET
      prints "MODEL <id> <state> <file> <sha256> <size>" per installed file
      and "STATE <id> <state> <error>" per model
  speech_client.py bad_uploads SOCKET
      the refused uploads, each checked against its text (a Whisper model
      that does not load is refused alike with and without its file list,
      and one whose bytes are not the listed ones by its digest or size),
      and the taken ones; a download and an upload of a model being
      uploaded are refused;
      exactly at the limit, the most languages, two files sent in turns and
      a file the model does not list; files past what a model holds are
      refused while the client still holds its stream open; a ninth upload
      or a download beside eight open uploads is refused
  speech_client.py settings SOCKET
      a refused and a stored setting
  speech_client.py show_settings SOCKET
      prints "SETTINGS <max_running_transcribers> <max_threads> <max_queue_ms> <use_gpu>"
  speech_client.py transcriber SOCKET SESSION MODEL_ID
      adds a Whisper transcriber of a channel that does not exist while a
      status stream is open; prints "STATUS <change> <state> <error>" in order
  speech_client.py list SOCKET
      prints "TRANSCRIBER <id> <name> <state>"
  speech_client.py download SOCKET JSON
      DownloadSpeechModel with the request in JSON; prints each progress as
      "PROGRESS <phase> <file> <done> <total> <error>"
  speech_client.py cancel SOCKET JSON RELEASE_URL
      starts the download, cancels it at its first bytes while the server
      holds the rest back, and lets the server finish once the download
      has ended; prints the progress as download does
  speech_client.py crowd SOCKET HELD_URL COUNT RELEASE_URL JSON
      starts COUNT downloads of models "crowd-<n>" from HELD_URL and one
      more, printed as download does; cancels the COUNT, lets the server
      finish and prints "ENDED <phase>" for each; then downloads JSON
  speech_client.py delete SOCKET MODEL_ID
      prints "DELETE [<status>] [<error>]"
  speech_client.py transcribe SOCKET SESSION MODEL_ID PORT WAV KEYWORD
      adds an inbound L24 stream SESSION on PORT and a Whisper transcriber of
      it that saves SubRip and WebVTT files, sends the WAV file to it with
      GStreamer in real time and prints what a transcript stream receives:
      "SEGMENT <final> <start_media_ns> <end_media_ns> <text>", "HIT <keyword>"
  speech_client.py source_gone SOCKET SESSION MODEL_ID
      a Whisper transcriber (detector on) of a tone channel; once it
      transcribes, the tone channel is removed; prints "REMOVED", "WAITING"
      as the transcriber waits for its source, then "FINAL <text as JSON>"
      for the segment heard until then, or "NO FINAL" when none came within
      5 s of the wait, and "SEGMENTS <n>", the transcriber's count; then the
      channel is added again and, once it is heard, the transcriber stopped:
      "STOP [<status>]", "FINAL <text as JSON>" and "SEGMENTS <n>" again
  speech_client.py tone_segments SOCKET SESSION MODEL_ID
      a transcriber of a tone channel cut into 1 s chunks (no VAD); prints
      "STARTS <ms> <ms>": where its second and third final segments start,
      from the start of the first
  speech_client.py backlog SOCKET SECONDS
      a later subscriber asking for SECONDS of backlog: what arrives first
  speech_client.py fast_backlog SOCKET SESSION MODEL_ID PHRASE HITS
      a transcriber of a tone in 10 ms chunks with 20 keywords of PHRASE,
      stopped once it has made HITS keyword hits; prints "BACKLOG <n>", the
      segments and hits a subscriber asking for 300 s of backlog receives
  speech_client.py stop SOCKET SESSION
  speech_client.py statuses SOCKET COUNT
      adds COUNT stopped transcribers, opens a status stream and reads its
      opening messages; prints "OPENED <creates> <how the stream went on>"
  speech_client.py removed_while_opening SOCKET COUNT ROUNDS
      adds COUNT stopped transcribers; then, ROUNDS times, adds one more, opens
      a status stream and removes that one as the stream opens, then adds a
      marker transcriber; once the marker's creation has arrived, prints
      "GHOST <round>" when the stream still shows the removed one, and at the
      end "ROUNDS <rounds>"
  speech_client.py listing SOCKET COUNT ROUNDS
      adds COUNT stopped transcribers, then lists them ROUNDS times while
      another thread adds and removes one more in front of them; prints
      "LISTED <rounds> <lists whose transcribers and statuses differed>"
  speech_client.py configuration SOCKET MODEL_ID
      a transcriber of a tone channel through FullConfiguration and
      ApplyConfigurationChanges: taken, renamed, a malformed one refused with
      its reason, then removed; prints "CONFIGURATION <step>" per step
  speech_client.py folders SOCKET MODEL_ID FOLDER...
      per FOLDER a Whisper transcriber saving its transcript there, offered by
      ApplyConfigurationChanges and then by AddTranscribers; prints "APPLY
      <folder> <status> <problem>" and "ADD <folder> <status> <error>", and for
      each one added the file it writes once loaded: "WRITES <folder> <path
      below transcripts/>"

Prints "FAILED: ..." and exits 1 at the first wrong answer."""

import json
import os
import subprocess
import sys
import threading
import time
import urllib.request

import grpc
from google.protobuf import json_format

import owned_processes
from orvex_grpc import Engine, fail, message

CHUNK = 65536
STATE = {1: "STOPPED", 2: "LOADING", 3: "LISTENING", 4: "TRANSCRIBING", 5: "WAITING", 6: "ERROR"}
CHANGE = {1: "CREATE", 2: "UPDATE", 3: "DESTROY"}


def stub_stream_unary(engine, method_name):
    method = engine.method("SpeechToTextService", method_name)
    reply = engine.factory.GetPrototype(method.output_type)
    return engine.channel.stream_unary("/audio_worker.SpeechToTextService/" + method_name,
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply.FromString)


def stub_unary_stream(engine, method_name, service="SpeechToTextService"):
    method = engine.method(service, method_name)
    reply = engine.factory.GetPrototype(method.output_type)
    return engine.channel.unary_stream("/audio_worker.%s/%s" % (service, method_name),
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply.FromString)


def upload_messages(model_id, engine_number, kind, files):
    first = message("UploadSpeechModelRequest")
    first.user_data = 7
    first.model.model_id = model_id
    first.model.engine = engine_number
    first.model.kind = kind
    for path in files:
        first.model.files.add().name = os.path.basename(path)
    yield first
    for path in files:
        with open(path, "rb") as f:
            named = False
            while True:
                data = f.read(CHUNK)
                if not data and named:
                    break
                chunk = message("UploadSpeechModelRequest")
                if not named:
                    chunk.file_name = os.path.basename(path)
                    named = True
                chunk.data = data
                yield chunk
                if not data:
                    break


def upload(engine, model_id, engine_number, kind, files):
    reply = stub_stream_unary(engine, "UploadSpeechModel")(upload_messages(model_id, engine_number, kind, files),
                                                           timeout=120)
    if reply.user_data != 7:
        fail("user_data not echoed")
    print("UPLOAD", reply.status, reply.error, flush=True)


def models(engine):
    reply = engine.call("SpeechToTextService", "GetSpeechModels")
    if reply.free_disk_bytes <= 0:
        fail("no free space reported")
    for model in reply.models:
        print("STATE", model.model_id, model.state, model.error, flush=True)
        for f in model.files:
            print("MODEL", model.model_id, model.state, f.name, f.sha256, f.size_bytes, flush=True)


def one_upload(engine, requests):
    return stub_stream_unary(engine, "UploadSpeechModel")(iter(requests), timeout=60)


def request(**fields):
    made = message("UploadSpeechModelRequest")
    json_format.ParseDict(fields, made)
    return made


def bad_uploads(engine, socket):
    model = {"model_id": "bad-model", "engine": "SPEECH_ENGINE_WHISPER"}
    # A file beside the model store, which a record's file list must not reach:
    # the engine's settings file, by its path and from the upload's staging folder.
    settings_file = os.path.join(os.path.dirname(socket), "audio_mixing_engine.ini")
    cases = [
        ("no model first", [request(file_name="f.bin", data="eA==")],
         3, "the first message must describe the model, with a valid model_id"),
        ("data before a name", [request(model=model, data="eA==")], 3, "data was sent before a file_name"),
        ("a path out of the folder", [request(model=model, file_name="../x", data="eA==")], 3,
         "refused file name: ../x"),
        ("past the limit", [request(model=model, file_name="f.bin", data="eHh4eA==")] +
         [request(data="eHh4eA==") for _ in range(400)], 3, "the model is larger than 8 GiB"),
        ("nothing", [], 3, "nothing was sent"),
        ("an unknown engine", [request(model={"model_id": "bad-model", "engine": 99}, file_name="f.bin", data="eA==")],
         3, "this core does not know speech engine 99"),
        ("an unknown kind", [request(model={"model_id": "bad-model", "kind": 42}, file_name="f.bin", data="eA==")],
         3, "this core does not know speech model kind 42"),
    ]
    # Texts and lists past what a listing of the models carries: a record of
    # megabytes would make every later GetSpeechModels too large to read.
    cases.append(("a display name past its limit",
                  [request(model={"model_id": "bad-model", "display_name": "d" * 257}, file_name="f.bin",
                           data="eA==")], 3, "display_name is 257 bytes long, over the limit of 256 bytes"))
    cases.append(("languages past their limit",
                  [request(model={"model_id": "bad-model", "languages": ["en"] * 257}, file_name="f.bin",
                           data="eA==")], 3, "the model lists 257 languages, over the limit of 256"))
    cases.append(("more files than a model holds",
                  [request(model={"model_id": "bad-model"})] +
                  [request(file_name="f%d.bin" % n, data="eA==") for n in range(257)], 3,
                  "the model has 257 files, over the limit of 256"))
    cases.append(("a file listed twice",
                  [request(model=dict(model, files=[{"name": "f.bin"}, {"name": "./f.bin"}]), file_name="f.bin",
                           data="eA==")], 3, "the model lists f.bin twice"))
    for listed in (settings_file, "../../../audio_mixing_engine.ini"):
        cases.append(("a listed file out of the folder (%s)" % listed,
                      [request(model=dict(model, files=[{"name": listed}]), file_name="f.bin", data="eA==")],
                      3, "refused file name: " + listed))
    # Exactly the limit (1000 bytes in these suites) is taken.
    cases.append(("at the limit", [request(model={"model_id": "limit-model"}, file_name="f.bin", data="eHh4eA==")] +
                  [request(data="eHh4eA==") for _ in range(249)], 1, ""))
    # As many languages as a model may name (a multilingual Whisper model names 99).
    cases.append(("the most languages", [request(model={"model_id": "languages-model", "languages": ["en"] * 256},
                                                 file_name="f.bin", data="eA==")], 1, ""))
    # Chunks of two files in turns: each file keeps all of its own.
    cases.append(("files in turns", [request(model={"model_id": "turns-model"}, file_name="a.bin", data="QTE="),
                                     request(file_name="b.bin", data="QjE="), request(file_name="a.bin", data="QTI="),
                                     request(data="QTM="), request(file_name="b.bin", data="QjI=")], 1, ""))
    # A file sent beside the one the model lists.
    cases.append(("a file not listed", [request(model={"model_id": "extra-model", "files": [{"name": "a.bin"}]},
                                                file_name="a.bin", data="QTE="),
                                        request(file_name="b.bin", data="QjE=")], 1, ""))
    # A Whisper model that does not load is refused whether its first message
    # lists its file or not: the refusal of the listed one is the expected text.
    not_whisper = [request(file_name="ggml-base.bin", data="bm90IGEgbW9kZWw=")]
    listed = one_upload(engine, [request(model=dict(model, files=[{"name": "ggml-base.bin"}]))] + not_whisper)
    if listed.status != 3 or not listed.error:
        fail("a Whisper model that does not load, listed: %d %r" % (listed.status, listed.error))
    cases.append(("a Whisper model that does not load, unlisted", [request(model=model)] + not_whisper, 3,
                  listed.error))
    # Bytes that are not the listed ones reach no model library: the digest
    # or size is the reason, as for a download.
    cases.append(("a damaged Whisper file", [request(model=dict(model, files=[{"name": "ggml-base.bin",
                                                                                 "sha256": "0" * 64}]))] +
                  not_whisper, 3, "ggml-base.bin does not match its SHA-256; it was corrupted or changed"))
    cases.append(("a cut-off Whisper file", [request(model=dict(model, files=[{"name": "ggml-base.bin",
                                                                                 "size_bytes": 100}]))] +
                  not_whisper, 3, "ggml-base.bin is 11 bytes, expected 100"))
    for what, requests, status, error in cases:
        reply = one_upload(engine, requests)
        if reply.status != status or reply.error != error:
            fail("%s: %d %r" % (what, reply.status, reply.error))
        print("REFUSED", what, flush=True)
    # Files past what a model holds are refused as they arrive: the answer
    # comes while the client still holds its stream open.
    holding = threading.Event()

    def many_then_hold():
        yield request(model={"model_id": "many-model", "files": [{"name": "f0.bin"}]})
        for n in range(257):
            yield request(file_name="f%d.bin" % n)
        holding.wait(60)
    answer = stub_stream_unary(engine, "UploadSpeechModel").future(many_then_hold(), timeout=60)
    try:
        reply = answer.result(timeout=20)
    except grpc.FutureTimeoutError:
        fail("more files than a model holds, the stream held open: no answer")
    finally:
        holding.set()
    if reply.status != 3 or reply.error != "the model has 257 files, over the limit of 256":
        fail("more files than a model holds, the stream held open: %d %r" % (reply.status, reply.error))
    print("REFUSED more files than a model holds, as they arrive", flush=True)
    # A client that gives up halfway.
    started = threading.Event()

    def slow():
        yield request(model=model, file_name="f.bin", data="eHh4eA==")
        started.set()
        time.sleep(30)
    future = stub_stream_unary(engine, "UploadSpeechModel").future(slow(), timeout=60)
    started.wait(10)
    time.sleep(0.3)
    # While it is open its model id is held: a download of the id and a
    # second upload are refused, as a second download is, and the model
    # is not deleted under it.
    held = message("DownloadSpeechModelRequest")
    json_format.ParseDict({"custom": {"model_id": "bad-model",
                                      "files": [{"name": "f.bin", "url": "http://127.0.0.1:9/f.bin"}]}}, held)
    phases = [(p.phase, p.error) for p in stub_unary_stream(engine, "DownloadSpeechModel")(held, timeout=30)]
    if phases != [(6, "bad-model is already being transferred")]:
        fail("a download beside an upload of its model: %r" % phases)
    again = one_upload(engine, [request(model=model, file_name="f.bin", data="eA==")])
    if again.status != 3 or again.error != "bad-model is already being transferred":
        fail("a second upload of a model being uploaded: %d %r" % (again.status, again.error))
    print("HELD", flush=True)
    future.cancel()
    try:
        future.result()
        fail("a cancelled upload answered")
    except grpc.FutureCancelledError:
        pass
    print("CANCELLED", flush=True)
    # The cancelled upload no longer holds its model id, once the engine has
    # seen the cancel.
    end = time.monotonic() + 10
    while True:
        after = one_upload(engine, [request(model=model, data="eA==")])
        if after.error != "bad-model is already being transferred" or time.monotonic() > end:
            break
        time.sleep(0.05)
    if after.error != "data was sent before a file_name":
        fail("an upload after a cancelled one of its model: %d %r" % (after.status, after.error))
    # Uploads count against the transfers that may run at once, as downloads
    # do: with eight held open a ninth upload, and a download, are refused.
    release = threading.Event()

    def held_upload(n):
        yield request(model={"model_id": "crowd-up-%d" % n}, file_name="f.bin", data="eA==")
        release.wait(60)
    crowd = [stub_stream_unary(engine, "UploadSpeechModel").future(held_upload(n), timeout=60) for n in range(8)]
    try:
        for n in range(8):
            end = time.monotonic() + 10
            while True:
                probe = one_upload(engine, [request(model={"model_id": "crowd-up-%d" % n}, file_name="f.bin")])
                if probe.error == "crowd-up-%d is already being transferred" % n or time.monotonic() > end:
                    break
                time.sleep(0.05)
            if probe.error != "crowd-up-%d is already being transferred" % n:
                fail("upload %d is not held: %d %r" % (n, probe.status, probe.error))
        full = "8 speech model transfers are running; try again when one has ended"
        ninth = one_upload(engine, [request(model={"model_id": "crowd-up-8"}, file_name="f.bin", data="eA==")])
        if ninth.status != 3 or ninth.error != full:
            fail("a ninth upload beside eight: %d %r" % (ninth.status, ninth.error))
        beside = message("DownloadSpeechModelRequest")
        json_format.ParseDict({"custom": {"model_id": "crowd-down",
                                          "files": [{"name": "f.bin", "url": "http://127.0.0.1:9/f.bin"}]}}, beside)
        phases = [(p.phase, p.error) for p in stub_unary_stream(engine, "DownloadSpeechModel")(beside, timeout=30)]
        if phases != [(6, full)]:
            fail("a download beside eight uploads: %r" % phases)
    finally:
        release.set()
    for future in crowd:
        future.result()
    print("CROWDED", flush=True)
    # The engine serves on.
    engine.call("SpeechToTextService", "GetSpeechModels")


def settings(engine):
    refused = engine.call("SpeechToTextService", "SetSpeechToTextSettings", {"max_queue_ms": 120001})
    if refused.status != 3 or refused.error != "the queue holds up to 120 seconds":
        fail("refusal: %d %r" % (refused.status, refused.error))
    stored = engine.call("SpeechToTextService", "SetSpeechToTextSettings",
                         {"max_queue_ms": 20000, "max_running_transcribers": 3, "use_gpu": True})
    if stored.status != 1:
        fail("not stored: %r" % stored.error)
    now = engine.call("SpeechToTextService", "GetSpeechToTextSettings")
    if now.max_queue_ms != 20000 or now.max_running_transcribers != 3 or now.use_gpu or now.gpu_available:
        fail("settings read back as %s" % now)
    print("SETTINGS", list(now.engines_available), flush=True)


def show_settings(engine):
    now = engine.call("SpeechToTextService", "GetSpeechToTextSettings")
    print("SETTINGS", now.max_running_transcribers, now.max_threads, now.max_queue_ms, int(now.use_gpu), flush=True)


def transcriber(engine, session, model_id, engine_name="SPEECH_ENGINE_WHISPER", hotwords=(), until=(5, 6)):
    statuses = []
    stream = stub_unary_stream(engine, "StreamTranscriberStatus")(message("StreamTranscriberStatusRequest"),
                                                                  timeout=30)

    def read():
        try:
            for update in stream:
                statuses.append((update.change_type, update.status.state, update.status.error))
        except grpc.RpcError:
            pass
    stream.initial_metadata()  # the engine sends it once it listens
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    config = {"session_id": session, "name": "desk " + str(session), "enabled": True,
              "source_channel": {"entity_type": 1, "session_id": 999, "channel_index": 0},
              "engine": engine_name, "model_id": model_id, "vad": {"enabled": True},
              "advanced": {"hotwords": list(hotwords)}}
    if hotwords:
        # The transcript file opens once the models are loaded: the mark of
        # a load that went through while the channel is still missing.
        config["output"] = {"save_to_disk": True}
    added = engine.call("SpeechToTextService", "AddTranscribers",
                        {"user_data": 5, "transcribers": [config, dict(config, session_id=0)]})
    if list(added.status) != [1, 3] or list(added.errors) != ["", "session_id must not be 0"]:
        fail("add: %s %s" % (list(added.status), list(added.errors)))
    deadline = time.time() + 10
    # Waiting for the source channel may be told while the model still loads:
    # a case expecting the load to fail waits for the error itself.
    while time.time() < deadline and not any(s[1] in until for s in statuses):
        time.sleep(0.05)
    while hotwords and time.time() < deadline and not any(s[1] == 6 for s in statuses):
        reply = engine.call("SpeechToTextService", "GetTranscribers")
        if any(status.session_id == session and status.current_file_path for status in reply.status):
            print("PREPARED", flush=True)
            break
        time.sleep(0.05)
    stream.cancel()
    seen = []
    for change, state, error in statuses:
        if not seen or seen[-1] != (change, state, error):
            seen.append((change, state, error))
    for change, state, error in seen:
        print("STATUS", CHANGE.get(change, change), STATE.get(state, state), error, flush=True)


def list_transcribers(engine):
    reply = engine.call("SpeechToTextService", "GetTranscribers")
    for config, status in zip(reply.transcribers, reply.status):
        print("TRANSCRIBER", config.session_id, config.name.replace(" ", "_"), STATE.get(status.state), flush=True)


def download(engine, request_json):
    request_message = message("DownloadSpeechModelRequest")
    json_format.Parse(request_json, request_message)
    for progress in stub_unary_stream(engine, "DownloadSpeechModel")(request_message, timeout=120):
        print("PROGRESS", progress.phase, progress.current_file or "-", progress.bytes_done, progress.bytes_total,
              progress.error, flush=True)


def cancel(engine, request_json, release_url):
    request_message = message("DownloadSpeechModelRequest")
    json_format.Parse(request_json, request_message)
    cancelled = False
    # The server stays silent until the stream has ended: the cancel has to
    # end the download itself, well before the read's minute of time-out.
    for progress in stub_unary_stream(engine, "DownloadSpeechModel")(request_message, timeout=30):
        print("PROGRESS", progress.phase, progress.current_file or "-", progress.bytes_done, progress.bytes_total,
              progress.error, flush=True)
        if progress.phase == 2 and not cancelled:
            cancelled = True
            answer = engine.call("SpeechToTextService", "CancelSpeechModelTransfer",
                                 {"transfer_id": progress.transfer_id})
            print("CANCEL", answer.status, flush=True)
    urllib.request.urlopen(release_url, timeout=10).read()
    again = engine.call("SpeechToTextService", "CancelSpeechModelTransfer", {"transfer_id": "0123456789abcdef"})
    print("CANCEL", again.status, flush=True)


def print_progress(progress):
    print("PROGRESS", progress.phase, progress.current_file or "-", progress.bytes_done, progress.bytes_total,
          progress.error, flush=True)


def crowd(engine, held_url, count, release_url, request_json):
    def held(n):
        request_message = message("DownloadSpeechModelRequest")
        json_format.Parse('{"custom": {"model_id": "crowd-%d", "files": [{"name": "c.bin", "url": "%s"}]}}'
                          % (n, held_url), request_message)
        return stub_unary_stream(engine, "DownloadSpeechModel")(request_message, timeout=120)

    running = []
    for n in range(count):
        stream = held(n)
        for progress in stream:
            if progress.phase != 1:
                break
        if progress.phase != 2:
            fail("crowd-%d: phase %d %s" % (n, progress.phase, progress.error))
        running.append((stream, progress.transfer_id))
    for progress in held(count):
        print_progress(progress)
    for _, transfer_id in running:
        engine.call("SpeechToTextService", "CancelSpeechModelTransfer", {"transfer_id": transfer_id})
    urllib.request.urlopen(release_url, timeout=10).read()
    for stream, _ in running:
        last = None
        for last in stream:
            pass
        print("ENDED", last.phase if last else "-", flush=True)
    request_message = message("DownloadSpeechModelRequest")
    json_format.Parse(request_json, request_message)
    for progress in stub_unary_stream(engine, "DownloadSpeechModel")(request_message, timeout=120):
        print_progress(progress)


def delete(engine, model_id):
    reply = engine.call("SpeechToTextService", "DeleteSpeechModel", {"model_id": [model_id]})
    print("DELETE", list(reply.status), list(reply.errors), flush=True)


def print_event(event):
    kind = event.WhichOneof("event")
    if kind == "segment":
        s = event.segment
        print("SEGMENT", int(s.is_final), s.start_media_ns, s.end_media_ns, s.text, flush=True)
    elif kind == "keyword_hit":
        print("HIT", event.keyword_hit.keyword, flush=True)


def add_l24_inbound(engine, session, port, name):
    """An inbound L24 stream of one 48 kHz channel from 127.0.0.1:port, 1 ms packets."""
    stream = message("AddInboundAudioStreamsRequest")
    inbound = stream.inbound_streams.add()
    inbound.session_id = session
    inbound.number_of_channels = 1
    inbound.sample_rate = 48000
    inbound.codec = 2  # L24
    inbound.packet_time = 3  # 1 ms
    inbound.stream_name = name
    inbound.remote_address.ip_address = "127.0.0.1"
    inbound.remote_address.port = port
    inbound.remote_address.clock_reference = 2  # retimed onto this core's media clock
    engine.call("InboundStreamService", "AddInboundAudioStreams", stream)


def l24_sender(wav, port, namespace=None):
    """GStreamer sending the WAV file to 127.0.0.1:port in real time, as L24 in 1 ms packets;
    with a network namespace, to that namespace's loopback."""
    inside = ["ip", "netns", "exec", namespace] if namespace else []
    return owned_processes.popen(inside + ["gst-launch-1.0", "-q", "filesrc", "location=" + wav, "!", "wavparse", "!",
                             "audioconvert", "!", "audio/x-raw,format=S24BE,rate=48000,channels=1", "!",
                             "rtpL24pay", "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink",
                             "host=127.0.0.1", "port=%d" % port, "sync=true"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def transcribe(engine, session, model_id, port, wav, keyword):
    add_l24_inbound(engine, session, port, "speech")
    config = {"session_id": session, "name": "speech", "enabled": True,
              "source_channel": {"entity_type": 9, "session_id": session, "channel_index": 0},
              "engine": "SPEECH_ENGINE_WHISPER", "model_id": model_id, "language": "en",
              "vad": {"enabled": True},
              "keywords": {"mode": "KEYWORD_DETECTION_MODE_TRANSCRIPT", "keywords": [{"phrase": keyword}]},
              "output": {"save_to_disk": True,
                         "formats": ["TRANSCRIPT_FILE_FORMAT_SRT", "TRANSCRIPT_FILE_FORMAT_WEBVTT"]}}
    added = engine.call("SpeechToTextService", "AddTranscribers", {"transcribers": [config]})
    if list(added.status) != [1]:
        fail("add: %s" % list(added.errors))
    events = []
    request = message("StreamTranscriptsRequest")
    request.session_ids.append(session)
    transcripts = stub_unary_stream(engine, "StreamTranscripts")(request, timeout=120)

    def read():
        try:
            for event in transcripts:
                events.append(event)
        except grpc.RpcError:
            pass
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    # Wait until the transcriber listens to the stream's channel.
    deadline = time.time() + 20
    while time.time() < deadline:
        status = engine.call("SpeechToTextService", "GetTranscribers").status[0]
        if status.state in (3, 4):
            break
        if status.state == 6:
            fail("the transcriber failed: " + status.error)
        time.sleep(0.05)
    else:
        fail("the transcriber never listened: %s" % status)
    sender = l24_sender(wav, port)
    if sender.wait(timeout=120) != 0:
        fail("gst-launch-1.0: " + sender.stderr.read().decode())
    time.sleep(2.0)  # the last segment closes after its silence
    transcripts.cancel()
    status = engine.call("SpeechToTextService", "GetTranscribers").status[0]
    print("STATUS", json_format.MessageToJson(status, indent=None), flush=True)
    for event in events:
        print_event(event)


def add_tone_transcriber(engine, session, model_id, vad, keywords=None):
    """A 1 kHz tone channel of the session and a Whisper transcriber of it
    with the VAD (and keyword) settings given."""
    engine.call("ToneChannelService", "AddToneChannels",
                {"channels": [{"session_id": session, "stream_name": "tone", "frequency": 1000, "gain": -20,
                               "sample_rate": 48000}]})
    config = {"session_id": session, "name": "tone", "enabled": True,
              "source_channel": {"entity_type": 11, "session_id": session, "channel_index": 0},
              "engine": "SPEECH_ENGINE_WHISPER", "model_id": model_id, "language": "en", "vad": vad}
    if keywords is not None:
        config["keywords"] = keywords
    added = engine.call("SpeechToTextService", "AddTranscribers", {"transcribers": [config]})
    if list(added.status) != [1]:
        fail("add: %s" % list(added.errors))


def transcripts_of(engine, session, timeout):
    request = message("StreamTranscriptsRequest")
    request.session_ids.append(session)
    return stub_unary_stream(engine, "StreamTranscripts")(request, timeout=timeout)


def tone_transcript(engine, session, model_id):
    """A transcriber of a tone channel cut into 1 s chunks (no VAD): the first
    final segment as it streams, then as a later subscriber's backlog has it,
    each text as JSON (non-ASCII escaped)."""
    add_tone_transcriber(engine, session, model_id, {"enabled": False, "max_segment_ms": 1000})
    for word, backlog_seconds in (("LIVE", 0), ("BACKLOG", 60)):
        request = message("StreamTranscriptsRequest")
        request.session_ids.append(session)
        request.backlog_seconds = backlog_seconds
        transcripts = stub_unary_stream(engine, "StreamTranscripts")(request, timeout=20)
        try:
            for event in transcripts:
                if event.WhichOneof("event") == "segment" and event.segment.is_final:
                    words = [w.text for w in event.segment.words]
                    print(word, json.dumps(event.segment.text), json.dumps(words), flush=True)
                    break
        except grpc.RpcError as error:
            print(word, "FAILED", error.code(), error.details(), flush=True)
        transcripts.cancel()


def tone_segments(engine, session, model_id):
    transcripts = transcripts_of(engine, session, 20)
    add_tone_transcriber(engine, session, model_id, {"enabled": False, "max_segment_ms": 1000})
    starts = []
    for event in transcripts:
        if event.WhichOneof("event") == "segment" and event.segment.is_final:
            starts.append(event.segment.start_unix_ms)
            if len(starts) == 3:
                break
    transcripts.cancel()
    print("STARTS", starts[1] - starts[0], starts[2] - starts[0], flush=True)
    stop(engine, session)


def counted_segments(engine, session, least):
    """The transcriber's count of segments once it reaches least, or as it
    stands after 2 s."""
    deadline = time.monotonic() + 2
    while True:
        statuses = engine.call("SpeechToTextService", "GetTranscribers").status
        count = next(s.segments for s in statuses if s.session_id == session)
        if count >= least or time.monotonic() > deadline:
            return count
        time.sleep(0.05)


def source_gone(engine, session, model_id):
    transcripts = transcripts_of(engine, session, 30)
    add_tone_transcriber(engine, session, model_id, {"enabled": True, "max_segment_ms": 20000})
    removed = False
    final = False
    try:
        for event in transcripts:
            kind = event.WhichOneof("event")
            if kind == "status" and event.status.state == 4 and not removed:
                engine.call("ToneChannelService", "RemoveToneChannels", {"session_ids": [session]})
                removed = True
                print("REMOVED", flush=True)
            elif kind == "status" and event.status.state == 5 and removed:
                print("WAITING", flush=True)
                threading.Timer(5, transcripts.cancel).start()
            elif kind == "segment" and event.segment.is_final and removed:
                print("FINAL", json.dumps(event.segment.text), flush=True)
                final = True
                break
    except grpc.RpcError as error:
        if error.code() != grpc.StatusCode.CANCELLED:
            raise
    if not final:
        print("NO FINAL", flush=True)
    transcripts.cancel()
    # The segment the source's end finished is counted as it is told.
    print("SEGMENTS", counted_segments(engine, session, 1), flush=True)
    # The source back, heard again, and the transcriber stopped in the middle
    # of its segment: the stop finishes it, and it is counted too.
    transcripts = transcripts_of(engine, session, 30)
    engine.call("ToneChannelService", "AddToneChannels",
                {"channels": [{"session_id": session, "stream_name": "tone", "frequency": 1000, "gain": -20,
                               "sample_rate": 48000}]})
    for event in transcripts:
        if event.WhichOneof("event") == "status" and event.status.state == 4:
            break
    stop(engine, session)
    for event in transcripts:
        if event.WhichOneof("event") == "segment" and event.segment.is_final:
            print("FINAL", json.dumps(event.segment.text), flush=True)
            break
    transcripts.cancel()
    print("SEGMENTS", counted_segments(engine, session, 2), flush=True)


def fast_backlog(engine, session, model_id, phrase, hits):
    """A transcriber of 10 ms chunks of a tone, each heard as the stand-in's
    text, with 20 keywords of the phrase: 21 events a chunk. Once it has
    made HITS hits it is stopped, and a subscriber asks for 300 s of backlog;
    prints "BACKLOG <events received>"."""
    keywords = {"keywords": [{"phrase": phrase, "debounce_ms": 1} for _ in range(20)],
                "mode": "KEYWORD_DETECTION_MODE_TRANSCRIPT"}
    add_tone_transcriber(engine, session, model_id, {"enabled": False, "max_segment_ms": 10, "padding_ms": 1},
                         keywords)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        statuses = engine.call("SpeechToTextService", "GetTranscribers").status
        if next(s.keyword_hits for s in statuses if s.session_id == session) >= hits:
            break
        time.sleep(0.1)
    stop(engine, session)
    request = message("StreamTranscriptsRequest")
    request.backlog_seconds = 300
    request.keywords_only = False
    transcripts = stub_unary_stream(engine, "StreamTranscripts")(request, timeout=1.5)
    received = 0
    try:
        for event in transcripts:
            if event.WhichOneof("event") in ("segment", "keyword_hit"):
                received += 1
    except grpc.RpcError as error:
        if error.code() != grpc.StatusCode.DEADLINE_EXCEEDED:
            raise
    print("BACKLOG", received, flush=True)


def backlog(engine, seconds):
    request = message("StreamTranscriptsRequest")
    request.backlog_seconds = seconds
    transcripts = stub_unary_stream(engine, "StreamTranscripts")(request, timeout=1.5)
    try:
        for event in transcripts:
            print_event(event)
    except grpc.RpcError as error:
        if error.code() != grpc.StatusCode.DEADLINE_EXCEEDED:
            raise


def statuses(engine, count):
    transcribers = [{"session_id": 100 + i, "name": "desk %d" % i, "enabled": False,
                     "source_channel": {"entity_type": 11, "session_id": 21, "channel_index": 0},
                     "engine": "SPEECH_ENGINE_SHERPA_ONNX", "model_id": "unused"} for i in range(count)]
    added = engine.call("SpeechToTextService", "AddTranscribers", {"transcribers": transcribers}, timeout=60)
    if list(added.status) != [1] * count:
        fail("add: %s" % sorted(set(added.errors)))
    stream = stub_unary_stream(engine, "StreamTranscriberStatus")(message("StreamTranscriberStatusRequest"),
                                                                  timeout=30)
    creates = 0
    ending = "open"
    try:
        for update in stream:
            if update.change_type == 1:
                creates += 1
            if creates == count:
                break
    except grpc.RpcError as error:
        ending = "%s %s" % (error.code().name, error.details())
    stream.cancel()
    print("OPENED", creates, ending, flush=True)
    engine.call("SpeechToTextService", "RemoveTranscribers",
                {"session_ids": [t["session_id"] for t in transcribers]}, timeout=60)


def removed_while_opening(engine, count, rounds):
    def stopped(session):
        return {"session_id": session, "name": "desk %d" % session, "enabled": False,
                "source_channel": {"entity_type": 11, "session_id": 21, "channel_index": 0},
                "engine": "SPEECH_ENGINE_SHERPA_ONNX", "model_id": "unused"}

    def add(*sessions):
        added = engine.call("SpeechToTextService", "AddTranscribers",
                            {"transcribers": [stopped(s) for s in sessions]}, timeout=60)
        if list(added.status) != [1] * len(sessions):
            fail("add: %s" % sorted(set(added.errors)))

    def remove(session):
        engine.call("SpeechToTextService", "RemoveTranscribers", {"session_ids": [session]})

    add(*range(100, 100 + count))
    removed = 900000  # the last in the opening, which a removal can overtake
    for round_number in range(rounds):
        add(removed)
        marker = 10 + round_number
        shown = set()
        marker_seen = threading.Event()
        stream = stub_unary_stream(engine, "StreamTranscriberStatus")(message("StreamTranscriberStatusRequest"),
                                                                      timeout=30)

        def read():
            try:
                for update in stream:
                    session = update.status.session_id
                    if update.change_type == 3:
                        shown.discard(session)
                    else:
                        shown.add(session)
                    if session == marker and update.change_type == 1:
                        marker_seen.set()
            except grpc.RpcError:
                pass

        reader = threading.Thread(target=read)
        reader.start()
        time.sleep(0.00025 * (round_number % 3))
        remove(removed)
        add(marker)
        if not marker_seen.wait(20):
            fail("round %d: the marker never arrived" % round_number)
        stream.cancel()
        reader.join()
        if removed in shown:
            print("GHOST", round_number, flush=True)
        remove(marker)
    print("ROUNDS", rounds, flush=True)


def stop(engine, session):
    reply = engine.call("SpeechToTextService", "StopTranscribers", {"session_ids": [session]})
    print("STOP", list(reply.status), flush=True)


def configuration(engine, model_id):
    def desired(*transcribers):
        config = message("FullConfigurationRequest")
        config.configuration_name = "speech"
        config.tone_channels.add(session_id=21, stream_name="tone", frequency=997, gain=-20, sample_rate=48000)
        for fields in transcribers:
            json_format.ParseDict(fields, config.transcribers.add())
        return config

    def apply(config):
        request = message("ApplyConfigurationChangesRequest")
        request.configuration.CopyFrom(config)
        return engine.call("SystemService", "ApplyConfigurationChanges", request, timeout=60)

    def names():
        running = [(t.session_id, t.name) for t in engine.call("SystemService", "GetFullConfiguration").transcribers]
        served = [(t.session_id, t.name) for t in engine.call("SpeechToTextService", "GetTranscribers").transcribers]
        if running != served:
            fail("the configuration holds %s, the service %s" % (running, served))
        return running

    tone = {"session_id": 40, "name": "tone words", "enabled": False,
            "source_channel": {"entity_type": 11, "session_id": 21, "channel_index": 0},
            "engine": "SPEECH_ENGINE_WHISPER", "model_id": model_id}
    status = engine.call("SystemService", "FullConfiguration", desired(tone), timeout=60).status
    if status != 1 or names() != [(40, "tone words")]:
        fail("full replacement: %d %s" % (status, names()))
    print("CONFIGURATION replaced", flush=True)
    answer = apply(desired(dict(tone, name="tone text")))
    if answer.status != 1 or names() != [(40, "tone text")]:
        fail("rename: %d %s %s" % (answer.status, names(), list(answer.problems)))
    print("CONFIGURATION renamed", flush=True)
    answer = apply(desired(dict(tone, name="tone text"), dict(tone, session_id=41, model_id="")))
    if answer.status != 3 or not any("transcriber 41: choose a model" in p for p in answer.problems):
        fail("malformed: %d %s" % (answer.status, list(answer.problems)))
    twice = engine.call("SystemService", "FullConfiguration", desired(tone, tone), timeout=60).status
    if twice != 3 or names() != [(40, "tone text")]:
        fail("refusals changed something: %d %s" % (twice, names()))
    print("CONFIGURATION refused", flush=True)
    # A core holds at most 1024 transcribers, by every way in.
    many = [dict(tone, session_id=1000 + i, name="desk %d" % i) for i in range(1025)]
    over = engine.call("SystemService", "FullConfiguration", desired(*many), timeout=120).status
    if over != 3 or names() != [(40, "tone text")]:
        fail("1025 transcribers: %d, %d held" % (over, len(names())))
    full = engine.call("SystemService", "FullConfiguration", desired(*many[:1024]), timeout=120).status
    if full != 1 or len(names()) != 1024:
        fail("1024 transcribers: %d, %d held" % (full, len(names())))
    added = engine.call("SpeechToTextService", "AddTranscribers", {"transcribers": [many[1024]]})
    if list(added.status) != [3] or list(added.errors) != [
            "this core holds 1024 transcribers, the most it may; remove one first"]:
        fail("the 1025th added: %s %s" % (list(added.status), list(added.errors)))
    print("CONFIGURATION bounded", flush=True)
    answer = apply(desired())
    if answer.status != 1 or names() != []:
        fail("removal: %d %s" % (answer.status, names()))
    print("CONFIGURATION removed", flush=True)


def folders(engine, model_id, names):
    def saving(session, folder):
        return {"session_id": session, "name": "desk", "enabled": True,
                "source_channel": {"entity_type": 1, "session_id": 999, "channel_index": 0},
                "engine": "SPEECH_ENGINE_WHISPER", "model_id": model_id,
                "output": {"save_to_disk": True, "directory": folder}}

    for number, folder in enumerate(names):
        session = 300 + number
        request = message("ApplyConfigurationChangesRequest")
        request.configuration.configuration_name = "folders"
        json_format.ParseDict(saving(session, folder), request.configuration.transcribers.add())
        applied = engine.call("SystemService", "ApplyConfigurationChanges", request, timeout=60)
        problems = [p for p in applied.problems if "transcriber %d" % session in p]
        print("APPLY", folder, applied.status, problems[0] if problems else "", flush=True)
        emptied = message("ApplyConfigurationChangesRequest")
        emptied.configuration.configuration_name = "folders"
        engine.call("SystemService", "ApplyConfigurationChanges", emptied, timeout=60)
    added = {}
    for number, folder in enumerate(names):
        session = 300 + number
        reply = engine.call("SpeechToTextService", "AddTranscribers", {"transcribers": [saving(session, folder)]})
        print("ADD", folder, reply.status[0], reply.errors[0], flush=True)
        if reply.status[0] == 1:
            added[session] = folder
    deadline = time.time() + 20
    written = {}
    while time.time() < deadline and len(written) < len(added):
        for status in engine.call("SpeechToTextService", "GetTranscribers").status:
            if status.session_id in added and status.current_file_path:
                written[status.session_id] = status.current_file_path
        time.sleep(0.05)
    for session, folder in added.items():
        path = written.get(session, "")
        at = path.find("/transcripts/")
        print("WRITES", folder, path[at + len("/transcripts/"):] if at >= 0 else "nothing", flush=True)


def listing(engine, count, rounds):
    def stopped(session):
        return {"session_id": session, "name": "desk %d" % session, "enabled": False,
                "source_channel": {"entity_type": 11, "session_id": 21, "channel_index": 0},
                "engine": "SPEECH_ENGINE_SHERPA_ONNX", "model_id": "unused"}

    added = engine.call("SpeechToTextService", "AddTranscribers",
                        {"transcribers": [stopped(100 + i) for i in range(count)]}, timeout=60)
    if list(added.status) != [1] * count:
        fail("add: %s" % sorted(set(added.errors)))
    done = threading.Event()

    def churn():
        # The first of the list comes and goes: every entry after it moves.
        while not done.is_set():
            engine.call("SpeechToTextService", "AddTranscribers", {"transcribers": [stopped(1)]})
            engine.call("SpeechToTextService", "RemoveTranscribers", {"session_ids": [1]})

    churning = threading.Thread(target=churn)
    churning.start()
    apart = 0
    try:
        for _ in range(rounds):
            reply = engine.call("SpeechToTextService", "GetTranscribers")
            if [t.session_id for t in reply.transcribers] != [s.session_id for s in reply.status]:
                apart += 1
    finally:
        done.set()
        churning.join()
    print("LISTED", rounds, apart, flush=True)


def main():
    command, socket = sys.argv[1], sys.argv[2]
    engine = Engine(socket)
    args = sys.argv[3:]
    if command == "upload":
        upload(engine, args[0], int(args[1]), int(args[2]), args[3:])
    elif command == "models":
        models(engine)
    elif command == "bad_uploads":
        bad_uploads(engine, socket)
    elif command == "settings":
        settings(engine)
    elif command == "show_settings":
        show_settings(engine)
    elif command == "failing_transcriber":
        transcriber(engine, int(args[0]), args[1], args[2], until=(6,))
    elif command == "transcriber":
        if len(args) > 2:
            transcriber(engine, int(args[0]), args[1], args[2], args[3:])
        else:
            transcriber(engine, int(args[0]), args[1])
    elif command == "list":
        list_transcribers(engine)
    elif command == "download":
        download(engine, args[0])
    elif command == "cancel":
        cancel(engine, args[0], args[1])
    elif command == "crowd":
        crowd(engine, args[0], int(args[1]), args[2], args[3])
    elif command == "delete":
        delete(engine, args[0])
    elif command == "transcribe":
        transcribe(engine, int(args[0]), args[1], int(args[2]), args[3], args[4])
    elif command == "tone_transcript":
        tone_transcript(engine, int(args[0]), args[1])
    elif command == "tone_segments":
        tone_segments(engine, int(args[0]), args[1])
    elif command == "source_gone":
        source_gone(engine, int(args[0]), args[1])
    elif command == "backlog":
        backlog(engine, int(args[0]))
    elif command == "fast_backlog":
        fast_backlog(engine, int(args[0]), args[1], args[2], int(args[3]))
    elif command == "stop":
        stop(engine, int(args[0]))
    elif command == "statuses":
        statuses(engine, int(args[0]))
    elif command == "removed_while_opening":
        removed_while_opening(engine, int(args[0]), int(args[1]))
    elif command == "folders":
        folders(engine, args[0], args[1:])
    elif command == "configuration":
        configuration(engine, args[0])
    elif command == "listing":
        listing(engine, int(args[0]), int(args[1]))
    else:
        fail("unknown command " + command)
    engine.close()


if __name__ == "__main__":
    main()
