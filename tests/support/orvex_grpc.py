"""A gRPC client of the engine for the suites, of another implementation than
the engine's own: python3-grpcio over the engine's local socket, with the
message classes protoc generated from proto/ (their folder on sys.path, as
PythonClient.h arranges). Methods are called by their full names; request and
answer types come from the schema's service descriptors."""

import glob
import importlib
import os
import sys

import grpc
from google.protobuf import symbol_database


def _load_messages():
    for folder in sys.path:
        for path in glob.glob(os.path.join(folder, "*_pb2.py")):
            importlib.import_module(os.path.basename(path)[:-3])


_load_messages()
_symbols = symbol_database.Default()
_pool = _symbols.pool


def message(name):
    """A new message of the type audio_worker.<name> (or a full name)."""
    full = name if "." in name else "audio_worker." + name
    return _symbols.GetSymbol(full)()


class Engine:
    def __init__(self, address, timeout=30):
        """address: the path of the local socket, or host:port."""
        self.channel = grpc.insecure_channel(("unix:" + address) if address.startswith("/") else address)
        grpc.channel_ready_future(self.channel).result(timeout=timeout)

    def call(self, service, method, request=None, timeout=30):
        """Calls audio_worker.<service>/<method>; request None sends an empty one."""
        described = _pool.FindServiceByName("audio_worker." + service).FindMethodByName(method)
        answer = _symbols.GetSymbol(described.output_type.full_name)
        if request is None:
            request = _symbols.GetSymbol(described.input_type.full_name)()
        rpc = self.channel.unary_unary("/audio_worker.%s/%s" % (service, method),
                                       request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=answer.FromString)
        return rpc(request, timeout=timeout)

    def close(self):
        self.channel.close()


def copy_by_name(source, target):
    """Copies every field of source that target has by the same name and kind."""
    for field, value in source.ListFields():
        into = target.DESCRIPTOR.fields_by_name.get(field.name)
        if into is None or into.label != field.label or into.type != field.type:
            continue
        if field.label == field.LABEL_REPEATED:
            if field.type == field.TYPE_MESSAGE:
                getattr(target, field.name).extend(value)
            else:
                getattr(target, field.name).extend(list(value))
        elif field.type == field.TYPE_MESSAGE:
            getattr(target, field.name).CopyFrom(value)
        else:
            setattr(target, field.name, value)
    return target


def fail(text):
    print("FAILED: " + text, flush=True)
    sys.exit(1)
