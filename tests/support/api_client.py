"""A gRPC client of the engine built from the schema files alone.

protoc turns proto/*.proto into a descriptor set; the messages are made from
it and every method is called generically, so the suites need no generated
Python code. Used by the suites that drive the engine program as a client
would (python3-grpcio, python3-protobuf).
"""

import os
import random
import subprocess
import tempfile
import time
import urllib.parse

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

PROTO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "proto")


def _load_pool(proto_dir):
    files = sorted(f for f in os.listdir(proto_dir) if f.endswith(".proto"))
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "schema.pb")
        subprocess.run(["protoc", "--proto_path=" + proto_dir, "--include_imports",
                        "--descriptor_set_out=" + out] + files, check=True)
        with open(out, "rb") as f:
            file_set = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    pool = descriptor_pool.DescriptorPool()
    for file_proto in file_set.file:
        pool.Add(file_proto)
    return pool, file_set


_schema = {}


def shared_schema(proto_dir=PROTO_DIR):
    """The pool and message factory of the schema, loaded once per process."""
    if proto_dir not in _schema:
        pool, file_set = _load_pool(proto_dir)
        _schema[proto_dir] = (pool, message_factory.MessageFactory(pool), file_set)
    pool, factory, _ = _schema[proto_dir]
    return pool, factory


class Api:
    """Calls audio_worker methods over a channel (a unix socket path or host:port)."""

    def __init__(self, target, proto_dir=PROTO_DIR, max_receive=None, ready_timeout=30, credentials=None):
        """credentials: grpc channel credentials for a TLS port; None for plaintext."""
        self.pool, self.factory = shared_schema(proto_dir)
        self.file_set = _schema[proto_dir][2]
        options = []
        if max_receive is not None:
            options.append(("grpc.max_receive_message_length", max_receive))
        if target.startswith("/"):
            # gRPC reads its target as a URI: a "#", "?" or "%" of the path is written as "%XX".
            target = "unix:" + urllib.parse.quote(target, safe="/-._~")
        if credentials is None:
            self.channel = grpc.insecure_channel(target, options=options)
        else:
            self.channel = grpc.secure_channel(target, credentials, options=options)
        grpc.channel_ready_future(self.channel).result(timeout=ready_timeout)

    def services(self, package="audio_worker"):
        """The services of the package: (name, ServiceDescriptor)."""
        for file_proto in self.file_set.file:
            if file_proto.package != package:
                continue
            for service in file_proto.service:
                full = package + "." + service.name
                yield service.name, self.pool.FindServiceByName(full)

    def method(self, service, name):
        return self.pool.FindServiceByName("audio_worker." + service).methods_by_name[name]

    def message(self, descriptor_or_name, fields=None):
        if isinstance(descriptor_or_name, str):
            descriptor_or_name = self.pool.FindMessageTypeByName(descriptor_or_name)
        made = self.factory.GetPrototype(descriptor_or_name)()
        if fields is not None:
            json_format.ParseDict(fields, made)
        return made

    def invoke(self, service, name, request=None, timeout=60, metadata=None):
        """A unary call: its response message; a failed call raises grpc.RpcError.
        metadata: (key, value) pairs sent with the call."""
        method = self.method(service, name)
        if request is None or isinstance(request, dict):
            request = self.message(method.input_type, request or {})
        reply_class = self.factory.GetPrototype(method.output_type)
        stub = self.channel.unary_unary("/" + method.full_name.rsplit(".", 1)[0] + "/" + method.name,
                                        request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=reply_class.FromString)
        return stub(request, timeout=timeout, metadata=metadata)

    def call(self, service, name, request=None, timeout=60):
        """A unary call: (grpc status code, response message or None, details)."""
        try:
            return grpc.StatusCode.OK, self.invoke(service, name, request, timeout), ""
        except grpc.RpcError as error:
            return error.code(), None, error.details()

    def call_dict(self, service, name, request=None, timeout=60):
        """As call, the reply as a dict with default values included."""
        code, reply, details = self.call(service, name, request, timeout)
        as_dict = None
        if reply is not None:
            as_dict = json_format.MessageToDict(reply, including_default_value_fields=True,
                                                preserving_proto_field_name=True)
        return code, as_dict, details


class LogFile:
    """The engine's log file, which a writer thread of the engine's fills: a
    line the test expects is waited for (wait_for), with a bound; a line it
    expects to be absent is judged only on the lines up to a marker line the
    test caused (through_marker), as everything logged before the marker is
    in the file once the marker is. Each read goes on from where the last
    one ended."""

    # Ten digits each, so none is the start of another, and apart from the
    # markers of the C++ suites (4000000000 up).
    _marker = 4100000000 + random.randrange(50000000)

    def __init__(self, path, limit=20.0):
        """limit: how long a wait takes at most (a host starved by a whole parallel run is slow)."""
        self.path = path
        self.limit = limit
        self.offset = 0
        self.pending = []  # lines read from the file, not yet handed out

    def _fill(self):
        """Reads the whole lines written since the last read into pending."""
        if not os.path.exists(self.path):
            return
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.offset += end
        self.pending += [line.decode("utf-8", "replace") for line in data[:end].split(b"\n")[:-1]]

    def wait_for(self, text, limit=None):
        """The lines since the last read, up to and with the first holding text (or any of a list of
        texts), waiting up to limit seconds for it; all of them when it did not come (the caller's
        check then fails)."""
        end = time.monotonic() + (self.limit if limit is None else limit)
        texts = text if isinstance(text, list) else [text]
        while True:
            self._fill()
            for number, line in enumerate(self.pending):
                if any(t in line for t in texts):
                    found = self.pending[:number + 1]
                    del self.pending[:number + 1]
                    return found
            if time.monotonic() > end:
                found, self.pending = self.pending, []
                return found
            time.sleep(0.01)

    def mark(self, api):
        """Makes the engine log a line of this call's own: a GetPartyLine of a number no party line
        has (api: an Api on the engine). The line's text."""
        LogFile._marker += 1
        api.call("PartyLineService", "GetPartyLine", {"party_line_id": LogFile._marker})
        return "PartyLineService::GetPartyLine %d" % LogFile._marker

    def through_marker(self, api, limit=None):
        """The lines since the last read up to a marker line (not included): every line the engine
        logged before this call is among them. Raises AssertionError when no marker came."""
        # A marker that has not come within a step is asked for again (the engine's budget of
        # lines for one logging statement may have left it out); the first to come ends the read.
        end = time.monotonic() + (self.limit if limit is None else limit)
        markers, lines = [], []
        while True:
            markers.append(self.mark(api))
            lines += self.wait_for(markers, max(0.0, min(1.5, end - time.monotonic())))
            if lines and any(lines[-1].endswith(m) for m in markers):
                return lines[:-1]
            if time.monotonic() >= end:
                raise AssertionError("the engine wrote no marker line (%s), so no line can be judged absent"
                                     % markers[-1])

    def skip(self, api):
        """Goes on from now: every line logged before this call is passed (through a marker)."""
        self.through_marker(api)
