"""The suites' gRPC client of the engine in the form the older client scripts
use: methods called by their full names, answers as messages, a failed call
raised as grpc.RpcError. Built on api_client, the one place where the schema
is loaded from proto/ and a method is called generically."""

import sys

import grpc

from api_client import Api, shared_schema


def message(name):
    """A new message of the type audio_worker.<name> (or a full name)."""
    full = name if "." in name else "audio_worker." + name
    pool, factory = shared_schema()
    return factory.GetPrototype(pool.FindMessageTypeByName(full))()


class Engine(Api):
    def __init__(self, address, timeout=30):
        """address: the path of the local socket, or host:port."""
        super().__init__(address, ready_timeout=timeout)

    def call(self, service, method, request=None, timeout=30, metadata=None):
        """Calls audio_worker.<service>/<method>; request None sends an empty one;
        metadata: (key, value) pairs sent with the call."""
        return self.invoke(service, method, request, timeout, metadata)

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
