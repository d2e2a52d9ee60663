"""Client of SystemDataProcessTest: an administration tool reading the engine's
state and moving its data folder over the local socket.
  readings SOCKET            server information, version, heartbeat times,
                             two interface listings, the first system
                             information picture and load samples
  download SOCKET OUT        the data folder's archive written to OUT, with
                             the chunk sizes and which chunks carry totals
  downloads SOCKET           a download holding its first chunk unread
                             beside a second download, a version call, and
                             (once the first is cancelled) a third download
                             taken whole
  sequence SOCKET N          N downloads one after another
  upload SOCKET CASE [FILE]  one upload case (see UPLOADS)
  reset SOCKET               a token, then its confirmation
  refusals SOCKET TCP        confirmations that must be refused, over TCP
                             with two admin keys made over the socket
  public SOCKET TCP          calls over TCP without credentials
  call SOCKET METHOD JSON    one unary SystemService method
  conditions SOCKET          the active conditions: id, title and detail
  cgroup-load SOCKET FOLDER  load samples while the control group's cpu.stat
                             in FOLDER (the engine's /sys/fs/cgroup) gains one
                             CPU-second after the first sample: the first
                             sample with CPU use and the time since the one
                             before it
Each prints one JSON object (responses as dicts, times in seconds).
"""

import hashlib
import json
import os
import sys
import threading
import time

import grpc
from google.protobuf import json_format

from orvex_grpc import Engine, fail

PIECE = 256 * 1024
LIMIT = 64 * 1024 * 1024


def as_dict(reply):
    return json_format.MessageToDict(reply, including_default_value_fields=True, preserving_proto_field_name=True)


def stream(engine, method, request=None):
    descriptor = engine.method("SystemService", method)
    reply_class = engine.factory.GetPrototype(descriptor.output_type)
    call = engine.channel.unary_stream("/audio_worker.SystemService/" + method,
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply_class.FromString)
    return call(engine.message(descriptor.input_type, request or {}), timeout=30)


def arrivals(engine, method, count, request=None):
    """Seconds from the call to each of the first count messages, and the messages."""
    start = time.monotonic()
    call = stream(engine, method, request)
    times, messages = [], []
    for reply in call:
        times.append(time.monotonic() - start)
        messages.append(as_dict(reply))
        if len(times) == count:
            break
    call.cancel()
    return times, messages


def readings(engine):
    out = {"server_info": as_dict(engine.call("SystemService", "GetServerInfo")),
           "version": as_dict(engine.call("SystemService", "GetSystemVersion"))}
    out["heartbeat_times"], beats = arrivals(engine, "GetHeartbeatStream", 3)
    out["heartbeats"] = [beat["timestamp"] for beat in beats]
    out["now"] = time.time()
    out["interfaces"] = [as_dict(engine.call("SystemService", "GetNetworkInterfaces", {"user_data": 7}))]
    time.sleep(0.2)
    out["interfaces"].append(as_dict(engine.call("SystemService", "GetNetworkInterfaces", {"user_data": 8})))
    out["system_info_times"], pictures = arrivals(engine, "GetSystemInfoStream", 1)
    out["system_info"] = pictures[0]
    out["load_times"], samples = arrivals(engine, "StreamLoad", 2, {"interval_ms": 100})
    out["load"] = samples
    return out


def cgroup_load(engine, folder):
    def usage(usec):
        with open(folder + "/cpu.stat.new", "w") as f:
            f.write("usage_usec %d\nuser_usec 1\n" % usec)
        os.replace(folder + "/cpu.stat.new", folder + "/cpu.stat")

    usage(1000000)
    call = stream(engine, "StreamLoad", {"interval_ms": 250})
    samples = []
    for reply in call:
        samples.append(as_dict(reply))
        if len(samples) == 1:
            usage(2000000)
        elif float(samples[-1]["cpu_percent"]) > 0 or len(samples) == 8:
            break
    call.cancel()
    last, before = samples[-1], samples[-2] if len(samples) > 1 else samples[-1]
    return {"samples": samples,
            "elapsed_ms": int(last["timestamp_unix_ms"]) - int(before["timestamp_unix_ms"])}


def download(engine, path):
    sizes, with_totals, first = [], [], None
    data = bytearray()
    for chunk in stream(engine, "DownloadDataFolder"):
        if first is None:
            first = {"total_size": chunk.total_size, "sha256": chunk.sha256, "files": chunk.files,
                     "file_bytes": chunk.file_bytes, "unreadable_files": list(chunk.unreadable_files),
                     "unreadable_count": chunk.unreadable_count}
        sizes.append(len(chunk.data))
        with_totals.append(bool(chunk.total_size or chunk.sha256 or chunk.files or chunk.file_bytes))
        data += chunk.data
    with open(path, "wb") as f:
        f.write(data)
    return {"sizes": sizes, "with_totals": with_totals, "first": first}


def downloads(engine):
    """Two downloads at once: what the second is answered while the first is
    open, how long a version call takes meanwhile, and the third download's
    size and digest once the first is given up (retried, bounded, while the
    engine sees the first end)."""
    held = stream(engine, "DownloadDataFolder")
    first = next(held)
    second = {}
    try:
        second["chunks"] = sum(1 for _ in stream(Engine(sys.argv[2]), "DownloadDataFolder"))
    except grpc.RpcError as error:
        second = {"code": error.code().name, "details": error.details()}
    start = time.monotonic()
    engine.call("SystemService", "GetSystemVersion", timeout=30)
    version_seconds = time.monotonic() - start
    held.cancel()
    third, tries = None, 0
    deadline = time.monotonic() + 20
    while third is None and time.monotonic() < deadline:
        tries += 1
        try:
            data, digest = bytearray(), ""
            for chunk in stream(engine, "DownloadDataFolder"):
                digest = digest or chunk.sha256
                data += chunk.data
            third = {"size": len(data), "sha256_matches": hashlib.sha256(data).hexdigest() == digest}
        except grpc.RpcError as error:
            if error.code() != grpc.StatusCode.RESOURCE_EXHAUSTED:
                fail("the download after the first was answered " + error.code().name + ": " + str(error.details()))
            time.sleep(0.05)
    return {"first_total": first.total_size, "second": second, "version_seconds": version_seconds,
            "third": third, "tries": tries}


def sequence(engine, count):
    """Downloads one after another, each asked the moment the one before it
    has its status: how many were refused as if another were under way."""
    refused = 0
    for _ in range(count):
        try:
            sum(1 for _ in stream(engine, "DownloadDataFolder"))
        except grpc.RpcError as error:
            if error.code() != grpc.StatusCode.RESOURCE_EXHAUSTED:
                raise
            refused += 1
    return {"downloads": count, "refused": refused}


def uploader(engine):
    descriptor = engine.method("SystemService", "UploadDataFolder")
    reply_class = engine.factory.GetPrototype(descriptor.output_type)
    call = engine.channel.stream_unary("/audio_worker.SystemService/UploadDataFolder",
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply_class.FromString)
    return descriptor, call


def pieces(engine, descriptor, data, first_fields, hold=None, hold_at_end=None):
    """The archive in pieces, the first with first_fields; with hold (an event)
    the stream waits after the first piece until it is set, with hold_at_end
    after the last piece, before the client closes its side."""
    at = 0
    first = True
    while first or at < len(data):
        piece = engine.message(descriptor.input_type)
        if first:
            json_format.ParseDict(first_fields, piece)
            # Fields of later pieces that must be ignored.
        else:
            piece.user_data = 99
            piece.sha256 = "0" * 64
            piece.speech_models = 1
        piece.data = bytes(data[at:at + PIECE])
        at += PIECE
        first = False
        yield piece
        if hold is not None:
            hold.wait(30)
            hold = None
    if hold_at_end is not None:
        hold_at_end.wait(30)


def upload(engine, case, path):
    descriptor, call = uploader(engine)
    archive = b""
    if path:
        with open(path, "rb") as f:
            archive = f.read()
    digest = hashlib.sha256(archive).hexdigest()
    if case == "archive":
        fields = {"user_data": 5, "sha256": digest.upper(), "speech_models": "SPEECH_MODELS_ON_RESTORE_KEEP"}
        return as_dict(call(pieces(engine, descriptor, archive, fields), timeout=60))
    if case == "no_digest":
        return as_dict(call(pieces(engine, descriptor, archive, {"user_data": 5}), timeout=60))
    if case == "wrong_digest":
        wrong = hashlib.sha256(archive + b"x").hexdigest()
        return as_dict(call(pieces(engine, descriptor, archive, {"user_data": 5, "sha256": wrong}), timeout=60))
    if case == "nothing":
        return as_dict(call(iter(()), timeout=60))
    if case == "empty_data":
        return as_dict(call(iter([engine.message(descriptor.input_type, {"user_data": 6})]), timeout=60))
    if case in ("exactly_limit", "over_limit"):
        data = bytes(LIMIT + (1 if case == "over_limit" else 0))
        # A digest that cannot match: passing the size check shows as the digest refusal.
        return as_dict(call(pieces(engine, descriptor, data, {"user_data": 5, "sha256": "ab" * 32}), timeout=120))
    if case == "second_while_first":
        hold = threading.Event()
        first_result = {}

        def first_upload():
            try:
                first_result["reply"] = as_dict(
                    call(pieces(engine, descriptor, archive, {"user_data": 1, "sha256": "ab" * 32}, hold), timeout=60))
            except grpc.RpcError as error:
                first_result["error"] = str(error.code())

        thread = threading.Thread(target=first_upload)
        thread.start()
        time.sleep(0.3)
        second = as_dict(call(pieces(engine, descriptor, archive, {"user_data": 2}), timeout=60))
        hold.set()
        thread.join()
        after = as_dict(call(pieces(engine, descriptor, archive, {"user_data": 3, "sha256": "ab" * 32}), timeout=60))
        return {"second": second, "first": first_result.get("reply"), "after": after}
    if case == "broken_off":
        # Every byte of a good archive sent, then the call cancelled instead of closed.
        hold = threading.Event()
        future = call.future(pieces(engine, descriptor, archive, {"user_data": 4}, hold_at_end=hold), timeout=60)
        time.sleep(0.5)
        future.cancel()
        hold.set()
        try:
            return {"reply": as_dict(future.result())}
        except grpc.FutureCancelledError:
            return {"cancelled": True}
        except grpc.RpcError as error:
            return {"code": str(error.code())}
    fail("unknown case " + case)


def reset(engine):
    requested = as_dict(engine.call("SystemService", "RequestResetToDefault", {"user_data": 3, "reason": "fresh"}))
    confirmed = as_dict(engine.call("SystemService", "ConfirmResetToDefault",
                                    {"user_data": 4, "token": requested["token"]}))
    return {"requested": requested, "confirmed": confirmed, "confirmed_at": time.time()}


def refusals(engine, tcp):
    """Confirmations that must fail, each with its own token; keys are admin
    API keys made over the local socket and used over TCP."""
    def key(name):
        made = engine.call("AuthService", "CreateApiKey", {"name": name, "role": "AUTH_ROLE_ADMIN"})
        return [("authorization", "Bearer " + made.api_key)]

    first, second = key("first admin"), key("second admin")
    remote = Engine(tcp)

    def request(metadata):
        return remote.call("SystemService", "RequestResetToDefault", {"reason": "refusals"}, metadata=metadata)

    def confirm(token, metadata):
        return as_dict(remote.call("SystemService", "ConfirmResetToDefault", {"token": token}, metadata=metadata))

    out = {}
    token = request(first).token
    out["another_key"] = confirm(token, second)
    # A token that was found is used up, even by a refused confirmation.
    out["reused"] = confirm(token, first)
    restart = remote.call("AuthService", "RequestRestart", {"reason": "not a reset"}, metadata=first)
    out["from_request_restart"] = confirm(restart.token, first)
    out["unknown"] = confirm("0" * 32, first)
    return out


def public(tcp):
    """Calls over TCP without credentials: (status code name, reply or None)."""
    remote = Engine(tcp)
    out = {}
    for method in ("GetServerInfo", "GetSystemVersion"):
        try:
            out[method] = {"code": "OK", "reply": as_dict(remote.call("SystemService", method))}
        except grpc.RpcError as error:
            out[method] = {"code": error.code().name}
    return out


def main():
    command, socket = sys.argv[1], sys.argv[2]
    engine = Engine(socket)
    if command == "readings":
        result = readings(engine)
    elif command == "download":
        result = download(engine, sys.argv[3])
    elif command == "downloads":
        result = downloads(engine)
    elif command == "sequence":
        result = sequence(engine, int(sys.argv[3]))
    elif command == "upload":
        result = upload(engine, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
    elif command == "reset":
        result = reset(engine)
    elif command == "refusals":
        result = refusals(engine, sys.argv[3])
    elif command == "public":
        result = public(sys.argv[3])
    elif command == "cgroup-load":
        result = cgroup_load(engine, sys.argv[3])
    elif command == "system-info":
        result = arrivals(engine, "GetSystemInfoStream", 1)[1][0]
    elif command == "conditions":
        reply = engine.call("SystemEventService", "GetActiveConditions", {})
        result = [{"id": c.condition_id, "title": c.title, "detail": c.detail} for c in reply.conditions]
    elif command == "call":
        result = as_dict(engine.call("SystemService", sys.argv[3], json.loads(sys.argv[4]), timeout=60))
    else:
        fail("unknown command " + command)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
