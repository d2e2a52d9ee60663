"""python3-grpcio client of an engine of a mesh, given by its local socket.

  route <socket> <core> <type> <session> <channel> <outbound> <outbound channel>
        routes another core's channel into an outbound stream; prints the
        status name of the answer (core 0: a channel of this core)
  unroute <socket> <core> <type> <session> <channel> <outbound> <outbound channel>
        takes that route off the outbound stream; prints the status name
  apply <socket> <type> <session> <channel> <outbound> <outbound channel>
        applies the running configuration with a route from this core's
        channel added (ApplyConfigurationChanges); prints the status name
  reapply <socket>
        takes the running configuration back as GetFullConfiguration lists it,
        first by ApplyConfigurationChanges, then by FullConfiguration; prints
        the status name of each answer, one a line
  secrets <socket>
        prints "clean" when the replicated state holds no password hash, reset
        token or configuration passphrase, else what it found
"""

import sys

from orvex_grpc import Engine, copy_by_name, message


def route(socket, core, kind, session, channel, outbound, outbound_channel, remove=False):
    engine = Engine(socket)
    try:
        request = message("RemoveSourceChannelsFromOutboundAudioStreamRequest" if remove
                          else "AddSourceChannelsToOutboundAudioStreamRequest")
        association = request.associations.add()
        association.source_channel.core_id = int(core)
        association.source_channel.entity_type = int(kind)
        association.source_channel.session_id = int(session)
        association.source_channel.channel_index = int(channel)
        association.destination_channel.entity_type = 8
        association.destination_channel.session_id = int(outbound)
        association.destination_channel.channel_index = int(outbound_channel)
        answer = engine.call("OutboundAudioService", "RemoveSourceChannelsFromOutboundAudioStream" if remove
                             else "AddSourceChannelsToOutboundAudioStream", request)
        status = answer.status[0] if len(answer.status) else -1
        print(engine.pool.FindEnumTypeByName("audio_worker.AudioActionStatus").values_by_number[status].name
              if status >= 0 else "NONE")
    finally:
        engine.close()


def apply(socket, kind, session, channel, outbound, outbound_channel):
    engine = Engine(socket)
    try:
        running = engine.call("SystemService", "GetFullConfiguration")
        request = message("ApplyConfigurationChangesRequest")
        copy_by_name(running, request.configuration)
        association = request.configuration.outbound_channel_associations.add()
        association.source_channel.entity_type = int(kind)
        association.source_channel.session_id = int(session)
        association.source_channel.channel_index = int(channel)
        association.destination_channel.entity_type = 8
        association.destination_channel.session_id = int(outbound)
        association.destination_channel.channel_index = int(outbound_channel)
        answer = engine.call("SystemService", "ApplyConfigurationChanges", request)
        print(engine.pool.FindEnumTypeByName("audio_worker.SystemActionStatus").values_by_number[answer.status].name)
    finally:
        engine.close()


def reapply(socket):
    engine = Engine(socket)
    try:
        statuses = engine.pool.FindEnumTypeByName("audio_worker.SystemActionStatus").values_by_number
        running = engine.call("SystemService", "GetFullConfiguration")
        request = message("ApplyConfigurationChangesRequest")
        copy_by_name(running, request.configuration)
        print(statuses[engine.call("SystemService", "ApplyConfigurationChanges", request).status].name)
        running = engine.call("SystemService", "GetFullConfiguration")
        replacement = message("FullConfigurationRequest")
        copy_by_name(running, replacement)
        print(statuses[engine.call("SystemService", "FullConfiguration", replacement).status].name)
    finally:
        engine.close()


def secrets(socket):
    engine = Engine(socket)
    try:
        state = engine.call("IntermeshConfigurationService", "GetMeshState", message("GetMeshStateRequest")).state
        found = []
        for user in state.web_users.users:
            if user.password_hash or user.reset_token:
                found.append("user " + user.user_id)
        for key, credential in state.panel_credentials.items():
            if credential.password_hash:
                found.append("credential " + key)
        for core_id, core in state.cores.items():
            if b"passphrase" in core.configuration:
                found.append("configuration of core %d" % core_id)
        print("clean" if not found else ", ".join(found))
    finally:
        engine.close()


def main(argv):
    if len(argv) == 9 and argv[1] in ("route", "unroute"):
        route(*argv[2:], remove=argv[1] == "unroute")
        return 0
    if len(argv) == 8 and argv[1] == "apply":
        apply(*argv[2:])
        return 0
    if len(argv) == 3 and argv[1] == "reapply":
        reapply(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "secrets":
        secrets(argv[2])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
