"""python3-grpcio client of the party lines of an engine of a mesh, given by
its local socket.

  line <socket> <id> <mesh line uuid> [<talker type>:<talker session> ...]
        adds a party line shared with the mesh, with those configured
        talkers (channel 0); prints the status name
  remove <socket> <id>
        removes the party line; prints the status name
  replace <socket> <id>
        replaces the whole running configuration (FullConfiguration) by
        itself without that party line; prints the status name
  join|leave <socket> <line> <talk type> <talk session> <talk channel>
             <listen type> <listen session> <listen channel>
        joins or leaves a member (type 0: no such side); prints the status name
  members <socket> <line>
        prints the members other cores report (include_mesh), one a line:
        "<core id> <core name> <part or -> <channel or -> <member key> <talking>"
"""

import sys

from orvex_grpc import Engine, copy_by_name, message


def status_name(engine, status):
    return engine.pool.FindEnumTypeByName("audio_worker.AudioActionStatus").values_by_number[status].name


def line(socket, line_id, uuid, *talkers):
    engine = Engine(socket)
    try:
        request = message("AddPartyLinesRequest")
        party_line = request.partylines.add()
        party_line.party_line_id = int(line_id)
        party_line.party_line_name = "Stage " + line_id
        party_line.intramesh_global = True
        party_line.mesh_line_uuid = uuid
        for talker in talkers:
            kind, session = talker.split(":")
            channel = party_line.talkers.add().audio_channel
            channel.entity_type = int(kind)
            channel.session_id = int(session)
        answer = engine.call("PartyLineService", "AddPartyLines", request)
        print(status_name(engine, answer.status[0]) if len(answer.status) else "NONE")
    finally:
        engine.close()


def remove(socket, line_id):
    engine = Engine(socket)
    try:
        request = message("RemovePartyLinesRequest")
        request.party_line_id.append(int(line_id))
        answer = engine.call("PartyLineService", "RemovePartyLines", request)
        print(status_name(engine, answer.status[0]) if len(answer.status) else "NONE")
    finally:
        engine.close()


def replace(socket, line_id):
    engine = Engine(socket)
    try:
        running = engine.call("SystemService", "GetFullConfiguration")
        request = message("FullConfigurationRequest")
        copy_by_name(running, request)
        kept = [line for line in request.party_lines if line.party_line_id != int(line_id)]
        del request.party_lines[:]
        request.party_lines.extend(kept)
        answer = engine.call("SystemService", "FullConfiguration", request)
        print(engine.pool.FindEnumTypeByName("audio_worker.SystemActionStatus").values_by_number[answer.status].name)
    finally:
        engine.close()


def side(channel, kind, session, index):
    channel.entity_type = int(kind)
    channel.session_id = int(session)
    channel.channel_index = int(index)


def member(socket, method, line_id, talk_type, talk_session, talk_channel, listen_type, listen_session, listen_channel):
    engine = Engine(socket)
    try:
        request = message("JoinPartyLineRequest" if method == "JoinPartyLine" else "LeavePartyLineRequest")
        request.party_line_id = int(line_id)
        if int(talk_type):
            side(request.talk_channel, talk_type, talk_session, talk_channel)
        if int(listen_type):
            side(request.listen_channel, listen_type, listen_session, listen_channel)
        answer = engine.call("PartyLineService", method, request)
        print(status_name(engine, answer.status))
    finally:
        engine.close()


def members(socket, line_id):
    engine = Engine(socket)
    try:
        request = message("GetPartyLineMembersRequest")
        request.party_line_id = int(line_id)
        request.include_mesh = True
        answer = engine.call("PartyLineService", "GetPartyLineMembers", request)
        for remote in answer.remote_members:
            print("%d %s %s %s %s %s" % (remote.core_id, remote.core_name,
                                         remote.part if remote.HasField("part") else "-",
                                         remote.channel if remote.HasField("channel") else "-",
                                         remote.member_key, "talking" if remote.talking else "quiet"))
    finally:
        engine.close()


def main(argv):
    if len(argv) >= 5 and argv[1] == "line":
        line(*argv[2:])
        return 0
    if len(argv) == 4 and argv[1] == "remove":
        remove(*argv[2:])
        return 0
    if len(argv) == 4 and argv[1] == "replace":
        replace(*argv[2:])
        return 0
    if len(argv) == 10 and argv[1] in ("join", "leave"):
        member(argv[2], "JoinPartyLine" if argv[1] == "join" else "LeavePartyLine", *argv[3:])
        return 0
    if len(argv) == 4 and argv[1] == "members":
        members(*argv[2:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
