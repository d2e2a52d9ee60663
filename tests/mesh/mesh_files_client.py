"""python3-grpcio client of the peer data methods of an engine, calling as
another core of its mesh over mutual TLS.

  <target> <ca> <certificate> <key> <api key or -> list <core>
      ListMeshRecordings: one line "file <path or video:name> <size> <in_progress 0/1>" each
  <target> <ca> <certificate> <key> <api key or -> fetch <core> <field> <value> <offset> <length> <out>
      FetchMeshFile selecting the file by the request field (path, recording_path, ...):
      writes the bytes into out from offset on (creating it), then prints
      "chunks <bytes of each message>", "sizes <size of each message>" and
      "sha256 <digest of out>", comma-separated

  <target> <ca> <certificate> <key> <api key or -> call <method> <request as JSON>
      a unary IntermeshConfigurationService method, or <service>/<method> of
      another service: "answer <response as JSON>"

A refused call prints "status <code name> <details>".
"""

import hashlib
import json
import os
import sys

import grpc

from google.protobuf import json_format

from api_client import Api


def connect(target, ca, certificate, key):
    with open(ca, "rb") as a, open(certificate, "rb") as c, open(key, "rb") as k:
        credentials = grpc.ssl_channel_credentials(root_certificates=a.read(), private_key=k.read(),
                                                   certificate_chain=c.read())
    return Api(target, credentials=credentials)


def list_recordings(api, metadata, core):
    answer = api.invoke("IntermeshConfigurationService", "ListMeshRecordings", {"core_id": int(core)},
                        metadata=metadata)
    for item in answer.files:
        name = item.path if item.path else "video:" + item.video_name
        print("file %s %d %d" % (name, item.size, 1 if item.in_progress else 0))


def fetch(api, metadata, core, field, value, offset, length, out):
    method = api.method("IntermeshConfigurationService", "FetchMeshFile")
    request = api.message(method.input_type, {"core_id": int(core), field: value, "offset": offset,
                                              "length": length})
    reply_class = api.factory.GetPrototype(method.output_type)
    call = api.channel.unary_stream("/audio_worker.IntermeshConfigurationService/FetchMeshFile",
                                    request_serializer=lambda m: m.SerializeToString(),
                                    response_deserializer=reply_class.FromString)
    chunks, sizes = [], []
    mode = "r+b" if os.path.exists(out) else "w+b"
    with open(out, mode) as copy:
        copy.seek(int(offset))
        for reply in call(request, timeout=60, metadata=metadata):
            copy.write(reply.data)
            chunks.append(str(len(reply.data)))
            sizes.append(str(reply.size))
    with open(out, "rb") as copy:
        digest = hashlib.sha256(copy.read()).hexdigest()
    print("chunks " + ",".join(chunks))
    print("sizes " + ",".join(sizes))
    print("sha256 " + digest)


def main(argv):
    if len(argv) < 8:
        print(__doc__, file=sys.stderr)
        return 2
    target, ca, certificate, key, api_key, command = argv[1:7]
    metadata = None if api_key == "-" else [("authorization", "Bearer " + api_key)]
    api = connect(target, ca, certificate, key)
    try:
        if command == "list":
            list_recordings(api, metadata, argv[7])
        elif command == "call" and len(argv) == 9:
            service, _, name = argv[7].rpartition("/")
            answer = api.invoke(service or "IntermeshConfigurationService", name, json.loads(argv[8]),
                                metadata=metadata)
            print("answer " + json_format.MessageToJson(answer, preserving_proto_field_name=True, indent=None))
        elif command == "fetch" and len(argv) == 13:
            fetch(api, metadata, *argv[7:13])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except grpc.RpcError as error:
        print("status %s %s" % (error.code().name, error.details()))
    finally:
        api.channel.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
