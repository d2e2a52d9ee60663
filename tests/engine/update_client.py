"""Client of UpdateProcessTest, an administration application updating the core:
  upload SOCKET PACKAGE MANIFEST SIGNATURE VERSION ALLOW_DOWNGRADE [STAGED OTHER]
        uploads the package in pieces after the signed manifest, then applies it;
        with STAGED and OTHER, the staged file STAGED is overwritten with the
        bytes of OTHER between the two, as a process that can write the
        engine's data folder could
  overlap SOCKET PACKAGE MANIFEST SIGNATURE VERSION PACKAGE2 MANIFEST2 SIGNATURE2 VERSION2
        stages the first package, opens the upload of the second, applies the
        first while that upload has sent nothing yet, then lets the second send
  status SOCKET
        the update status
  viewer SOCKET TCP PACKAGE MANIFEST SIGNATURE VERSION
        makes a viewer key over the local socket, turns access control to
        permissive and tries the update methods over TCP with that key and
        without one
Each prints one JSON object (responses as dicts, times in Unix seconds).
"""

import json
import shutil
import sys
import threading
import time

import grpc
from google.protobuf import json_format

from orvex_grpc import Engine, fail

PIECE = 4096


def as_dict(reply):
    return json_format.MessageToDict(reply, including_default_value_fields=True, preserving_proto_field_name=True)


def upload(engine, package, manifest, signature, version, allow_downgrade, metadata=None, gate=None):
    """gate: an event the pieces wait for; the call is then started and its
    future returned."""
    method = engine.method("UpdateService", "UploadUpdatePackage")
    reply_class = engine.factory.GetPrototype(method.output_type)
    call = engine.channel.stream_unary("/audio_worker.UpdateService/UploadUpdatePackage",
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply_class.FromString)
    with open(package, "rb") as f:
        data = f.read()
    with open(manifest, "rb") as f:
        manifest_bytes = f.read()
    with open(signature) as f:
        signature_text = f.read()

    def pieces():
        if gate is not None:
            gate.wait(60)
        first = engine.message(method.input_type)
        first.user_data = 17
        first.manifest = manifest_bytes
        first.manifest_signature = signature_text
        first.version = version
        first.file = package.rsplit("/", 1)[-1]
        first.allow_downgrade = allow_downgrade
        first.data = data[:PIECE]
        yield first
        for at in range(PIECE, len(data), PIECE):
            piece = engine.message(method.input_type)
            piece.data = data[at:at + PIECE]
            yield piece

    if gate is not None:
        return call.future(pieces(), timeout=60, metadata=metadata)
    return call(pieces(), timeout=60, metadata=metadata), (len(data) + PIECE - 1) // PIECE


def code_of(action):
    try:
        action()
        return "OK"
    except grpc.RpcError as error:
        return error.code().name


command = sys.argv[1]
engine = Engine(sys.argv[2])
if command == "upload":
    package, manifest, signature, version, allow = sys.argv[3:8]
    capability = engine.call("UpdateService", "GetUpdateCapability", {"user_data": 2})
    uploaded, pieces = upload(engine, package, manifest, signature, version, allow == "1")
    if not uploaded.ok:
        fail("upload refused: " + uploaded.error)
    staged = engine.call("UpdateService", "GetUpdateStatus")
    if len(sys.argv) > 9:
        shutil.copyfile(sys.argv[9], sys.argv[8])
    applied = engine.call("UpdateService", "ApplyUpdate", {"user_data": 3, "package_id": uploaded.package_id})
    applied_at = time.time()
    print(json.dumps({"capability": as_dict(capability), "upload": as_dict(uploaded), "pieces": pieces,
                      "staged": as_dict(staged), "apply": as_dict(applied), "applied_at": applied_at}))
elif command == "overlap":
    package, manifest, signature, version, package2, manifest2, signature2, version2 = sys.argv[3:11]
    uploaded, _ = upload(engine, package, manifest, signature, version, True)
    if not uploaded.ok:
        fail("upload refused: " + uploaded.error)
    gate = threading.Event()
    second = upload(engine, package2, manifest2, signature2, version2, True, gate=gate)
    # The second upload holds the engine's one upload slot once a third is
    # refused for it.
    deadline = time.monotonic() + 30
    method = engine.method("UpdateService", "UploadUpdatePackage")
    probe = engine.channel.stream_unary("/audio_worker.UpdateService/UploadUpdatePackage",
                                        request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=engine.factory.GetPrototype(
                                            method.output_type).FromString)
    while True:
        # Without a file name: refused whether or not it gets the slot.
        third = probe(iter([engine.message(method.input_type)]), timeout=30)
        if third.error == "another update package is being received":
            break
        # The second upload's call can reach the engine while a probe holds
        # the slot, and is then refused at once: it is opened again.
        if second.done():
            refused = second.result(0)
            if refused.error != "another update package is being received":
                fail("the second upload ended before it sent anything: " + refused.error)
            second = upload(engine, package2, manifest2, signature2, version2, True, gate=gate)
        if time.monotonic() > deadline:
            fail("the second upload never started: " + third.error)
        time.sleep(0.01)
    applied = engine.call("UpdateService", "ApplyUpdate", {"package_id": uploaded.package_id})
    gate.set()
    print(json.dumps({"apply": as_dict(applied), "second": as_dict(second.result(60)),
                      "status": as_dict(engine.call("UpdateService", "GetUpdateStatus"))}))
elif command == "status":
    print(json.dumps(as_dict(engine.call("UpdateService", "GetUpdateStatus"))))
elif command == "viewer":
    tcp, package, manifest, signature, version = sys.argv[3:8]
    created = engine.call("AuthService", "CreateApiKey", {"name": "wall panel", "role": "AUTH_ROLE_VIEWER"})
    if not created.api_key:
        fail("no viewer key: " + created.error)
    mode = engine.call("AuthService", "SetAuthMode", {"mode": "GRPC_AUTH_MODE_PERMISSIVE"})
    if mode.error:
        fail("auth mode: " + mode.error)
    remote = Engine(tcp)
    key = [("authorization", "Bearer " + created.api_key)]
    status_method = remote.method("UpdateService", "GetUpdateStatus")
    apply_method = remote.method("UpdateService", "ApplyUpdate")

    def unary(method, fields):
        stub = remote.channel.unary_unary("/audio_worker.UpdateService/" + method.name,
                                          request_serializer=lambda m: m.SerializeToString(),
                                          response_deserializer=remote.factory.GetPrototype(
                                              method.output_type).FromString)
        return stub(remote.message(method.input_type, fields), timeout=30, metadata=key)

    print(json.dumps({
        "upload": code_of(lambda: upload(remote, package, manifest, signature, version, True, key)),
        "apply": code_of(lambda: unary(apply_method, {"package_id": "0" * 24})),
        "status": code_of(lambda: unary(status_method, {})),
        "anonymous_upload": code_of(lambda: upload(remote, package, manifest, signature, version, True)),
    }))
    remote.close()
else:
    fail("unknown command " + command)
engine.close()
