"""Client of WebUsersProcessTest, an administrator on the engine's local socket:
  SOCKET DATA_FOLDER edges TCP_ADDRESS   the web-user service's edge cases, and an
                                         operator's API key over TCP_ADDRESS
  SOCKET DATA_FOLDER restarted           what edges left is still there
  SOCKET DATA_FOLDER damaged             a users file with an unreadable entry: what
                                         was read serves, the file is kept as found
  SOCKET DATA_FOLDER made PORT NOTES     users, roles, a password set at the panel on
                                         PORT and a reset code; what GetUsers and
                                         GetRoles answer is written to NOTES
  SOCKET DATA_FOLDER kept PORT NOTES     the same answers as NOTES holds, and the
                                         password and the code sign in at the panel
  SOCKET DATA_FOLDER long texts          a users file holding texts longer than a change
                                         may carry is read whole; a change that would
                                         write one is refused, others are taken
  SOCKET DATA_FOLDER long texts kept     the same after a restart, with the role added
"""

import base64
import glob
import json
import os
import stat
import sys

import grpc
from google.protobuf import json_format

from orvex_grpc import Engine, fail, message
from web_users_store import journal_records, stored_users

SUCCESS, FAIL, INVALID = 1, 2, 3

engine = Engine(sys.argv[1])
folder = sys.argv[2]
users_file = os.path.join(folder, "web_users.json")


def call(method, fields=None, **options):
    described = "WebUserService"
    request = None
    if fields is not None:
        request = message(_request_types[method])
        json_format.ParseDict(fields, request)
    return engine.call(described, method, request, **options)


_request_types = {
    "CreateUser": "CreateWebUserRequest", "DeleteUser": "DeleteWebUserRequest",
    "ResetUser": "ResetWebUserRequest", "UpdateUser": "UpdateWebUserRequest",
    "SetRoles": "SetWebRolesRequest", "RemoveRoles": "RemoveWebRolesRequest",
    "CreateMonitorToken": "CreateMonitorTokenRequest", "GetPanelKeyStates": "GetPanelKeyStatesRequest",
    "RemoteMicKill": "RemoteMicKillRequest", "DeliverPeerText": "DeliverPeerTextRequest",
    "DeliverPeerRmk": "DeliverPeerRmkRequest",
}


def expect(name, answer, status, error=""):
    if answer.status != status or answer.error != error:
        fail("%s: %s %r, expected %s %r" % (name, answer.status, answer.error, status, error))


def refused(name, method, fields, code, text=None, **options):
    try:
        call(method, fields, **options)
    except grpc.RpcError as error:
        if error.code() != code or (text is not None and error.details() != text):
            fail("%s: %s %r, expected %s %r" % (name, error.code(), error.details(), code, text))
        return
    fail("%s: answered, expected %s" % (name, code))


def users():
    return {u.user_id: u for u in call("GetUsers").users}


def store_state():
    """The users file's mode, what the store holds and how many changes its journal holds."""
    try:
        with open(os.path.join(folder, "web_users.journal"), "rb") as journal:
            records = len(journal_records(journal.read()))
    except FileNotFoundError:
        records = 0
    return stat.S_IMODE(os.stat(users_file).st_mode), stored_users(folder), records


phase = sys.argv[3]
if phase == "edges":
    # Each row: a call, its request, the status and error expected.
    rows = [
        ("CreateUser", {"user_data": 4, "user_id": "u" * 65}, FAIL, "User ID must be between 1 and 64 characters"),
        ("CreateUser", {"user_id": ""}, FAIL, "User ID must be between 1 and 64 characters"),
        ("CreateUser", {"user_id": "alice"}, SUCCESS, ""),
        ("CreateUser", {"user_id": "alice"}, FAIL, "User ID already exists"),
        ("CreateUser", {"user_id": "bob"}, SUCCESS, ""),
        ("DeleteUser", {"user_id": "nobody"}, FAIL, "User ID not found"),
        ("ResetUser", {"user_id": "nobody"}, FAIL, "User ID not found"),
        ("UpdateUser", {"user_id": "nobody"}, FAIL, "User ID not found"),
        ("UpdateUser", {"user_id": "bob", "auth_source": 9}, INVALID,
         "auth_source 9 is not local (0), directory (1) or entra (2)"),
        ("SetRoles", {"roles": [{"role_id": 3, "name": "three"}, {"role_id": 0}]}, INVALID,
         "role_id must be 1 or more"),
        ("SetRoles", {"roles": [{"role_id": 3, "name": "n" * 300000}]}, INVALID,
         "role 3: name is 300000 bytes long, over the limit of 256 bytes"),
        ("SetRoles", {"roles": [{"role_id": 3, "name": "three", "keys": [{"key_id": 1, "label": "k" * 257}]}]},
         INVALID, "role 3: keys[0].label is 257 bytes long, over the limit of 256 bytes"),
        ("SetRoles", {"roles": [{"role_id": 3, "name": "three", "rmk": {"web_user_ids": ["u"] * 65}}]},
         INVALID, "role 3: rmk.web_user_ids has 65 entries, over the limit of 64"),
        ("SetRoles", {"roles": [{"role_id": 10, "name": "ten"}, {"role_id": 2, "name": "two"},
                                {"role_id": 7, "name": "seven", "global": True}]}, SUCCESS, ""),
        ("UpdateUser", {"user_id": "bob", "auth_source": "WEB_USER_AUTH_SOURCE_DIRECTORY", "role_ids": [2]},
         SUCCESS, ""),
        ("ResetUser", {"user_id": "bob"}, FAIL, "This user signs in with their directory password"),
        # A user holds roles that exist: each id is judged, the forced and default role too.
        ("UpdateUser", {"user_id": "alice", "role_ids": [2, 0]}, INVALID,
         "user 'alice': role_ids holds 0, which is no role id (role ids start at 1)"),
        ("UpdateUser", {"user_id": "alice", "role_ids": [2, 99]}, INVALID,
         "user 'alice': role_ids names role 99, and no role has that id"),
        ("UpdateUser", {"user_id": "alice", "role_ids": [10, 2, 10]}, INVALID,
         "user 'alice': role_ids names role 10 twice"),
        ("UpdateUser", {"user_id": "alice", "role_ids": [2], "forced_role_id": 99}, INVALID,
         "user 'alice': forced_role_id names role 99, and no role has that id"),
        ("UpdateUser", {"user_id": "alice", "role_ids": [2], "default_role_id": 4294967295}, INVALID,
         "user 'alice': default_role_id names role 4294967295, and no role has that id"),
        ("RemoveRoles", {"role_ids": [7, 99]}, SUCCESS, ""),
        ("SetRoles", {"roles": [{"role_id": 7, "name": "seven again"}]}, SUCCESS, ""),
        ("UpdateUser", {"user_id": "alice", "audio_profile": {"codec": 99}}, INVALID,
         "user 'alice': audio_profile.codec 99 is not a known PanelAudioCodec value"),
        ("UpdateUser", {"user_id": "alice", "video_profile": {"codec": 42}}, INVALID,
         "user 'alice': video_profile.codec 42 is not a known PanelVideoCodec value"),
        # A user's or role's media settings are judged as the core's are, each limit's neighbour refused.
        ("UpdateUser", {"user_id": "alice", "audio_profile": {"bitrate_kbps": 511}}, INVALID,
         "user 'alice': audio_profile.bitrate_kbps 511 must be 0 (automatic) or 6-510"),
        ("UpdateUser", {"user_id": "alice", "audio_profile": {"packet_time_ms": 7}}, INVALID,
         "user 'alice': audio_profile.packet_time_ms 7 must be 10, 20, 40 or 60"),
        ("UpdateUser", {"user_id": "alice", "video_profile": {"max_kbps": 99}}, INVALID,
         "user 'alice': video_profile.max_kbps 99 must be 100-20000"),
        ("SetRoles", {"roles": [{"role_id": 3, "name": "three", "audio_profile": {"complexity": 11}}]}, INVALID,
         "role 3: audio_profile.complexity 11 must be 0-10"),
        ("SetRoles", {"roles": [{"role_id": 3, "name": "three", "video_profile": {"max_fps": 61}}]}, INVALID,
         "role 3: video_profile.max_fps 61 must be 0 (the source's) or 1-60"),
        ("UpdateUser", {"user_id": "alice", "role_ids": [2, 10], "default_role_id": 2,
                        "audio_profile": {"bitrate_kbps": 48}}, SUCCESS, ""),
    ]
    for method, fields, status, error in rows:
        answer = call(method, fields)
        expect("%s %s" % (method, fields), answer, status, error)
        if answer.user_data != fields.get("user_data", 0):
            fail("%s: user_data %d" % (method, answer.user_data))
        if method == "CreateUser" and status == SUCCESS and len(answer.reset_token) != 6:
            fail("no reset code for " + fields["user_id"])

    listed = users()
    if sorted(listed) != ["alice", "bob"]:
        fail("users " + str(sorted(listed)))
    roles = [r.role_id for r in call("GetRoles").roles]
    if roles != [2, 7, 10]:
        fail("roles %s, expected [2, 7, 10]" % roles)
    bob = listed["bob"]
    if bob.auth_source != 1 or bob.password_is_reset or bob.reset_token or bob.auth_generation != 1:
        fail("bob as a directory account: " + str(bob))

    # Roles set change after change stay within what one GetRoles reply holds
    # (a client takes 4 MiB of one): a change leaving more than 3 MiB is
    # refused; the roles it replaces count once.
    def large_roles(first):
        keys = [{"key_id": k + 1, "label": "k" * 200, "tags": ["t" * 200]} for k in range(500)]
        return [{"role_id": first + r, "name": "large", "keys": keys, "has_keys": True} for r in range(10)]
    expect("2 MB of roles", call("SetRoles", {"roles": large_roles(100)}), SUCCESS)
    expect("the same roles again", call("SetRoles", {"roles": large_roles(100)}), SUCCESS)
    past = call("SetRoles", {"roles": large_roles(200)})
    if past.status != INVALID or not past.error.startswith("the roles would take 41") or not past.error.endswith(
            " bytes, more than the 3145728 bytes one GetRoles reply holds; remove roles or make them smaller first"):
        fail("2 MB more of roles: %s %r" % (past.status, past.error))
    roles = [r.role_id for r in call("GetRoles").roles]
    if roles != [2, 7, 10] + list(range(100, 110)):
        fail("roles after the refused change: %s" % roles)
    expect("large roles removed", call("RemoveRoles", {"role_ids": list(range(100, 110))}), SUCCESS)

    # Removing a role takes it off its users: made again, it grants them nothing.
    expect("alice holds role 7",
           call("UpdateUser", {"user_id": "alice", "role_ids": [2, 7, 10], "forced_role_id": 7, "default_role_id": 7,
                               "audio_profile": {"bitrate_kbps": 48}}), SUCCESS)
    expect("role 7 removed", call("RemoveRoles", {"role_ids": [7]}), SUCCESS)
    expect("role 7 made again", call("SetRoles", {"roles": [{"role_id": 7, "name": "seven again"}]}), SUCCESS)
    alice = users()["alice"]
    if (list(alice.role_ids), alice.forced_role_id, alice.default_role_id) != ([2, 10], 0, 0):
        fail("alice after role 7 was removed: " + str(alice))
    expect("alice as before",
           call("UpdateUser", {"user_id": "alice", "role_ids": [2, 10], "default_role_id": 2,
                               "audio_profile": {"bitrate_kbps": 48}}), SUCCESS)

    # Repeating what is stored changes nothing and saves nothing (the journal
    # holds no more changes; it holds none once folded into the file meanwhile).
    mode, content, records = store_state()
    if mode != 0o600:
        fail("users file mode %o" % mode)
    expect("repeated UpdateUser",
           call("UpdateUser", {"user_id": "alice", "role_ids": [2, 10], "default_role_id": 2,
                               "audio_profile": {"bitrate_kbps": 48}}), SUCCESS)
    after_mode, after_content, after_records = store_state()
    if (after_mode, after_content) != (mode, content) or after_records > records:
        fail("a repeated UpdateUser saved a change")
    # Without the profile, the profile goes.
    expect("UpdateUser without a profile",
           call("UpdateUser", {"user_id": "alice", "role_ids": [2, 10], "default_role_id": 2}), SUCCESS)
    if users()["alice"].HasField("audio_profile"):
        fail("alice kept her audio profile")
    # The directory account turns local: a new code and reset state.
    expect("bob turns local", call("UpdateUser", {"user_id": "bob", "role_ids": [2]}), SUCCESS)
    bob = users()["bob"]
    if bob.auth_source != 0 or not bob.password_is_reset or len(bob.reset_token) != 6 or bob.auth_generation != 2:
        fail("bob turned local: " + str(bob))
    expect("ResetUser bob", call("ResetUser", {"user_data": 8, "user_id": "bob"}), SUCCESS)
    if users()["bob"].auth_generation != 3:
        fail("a reset raises the generation")

    # The panel methods of an engine without browser panels connected.
    refused("empty web_user_id", "GetPanelKeyStates", {}, grpc.StatusCode.INVALID_ARGUMENT, "web_user_id is required")
    if call("GetPanelKeyStates", {"web_user_id": "alice"}).web_user_id != "alice":
        fail("GetPanelKeyStates echoes the user")
    if len(call("GetPanelSessions").sessions) != 0:
        fail("panel sessions without panels")
    # Remote mic kill: the scope is checked, then whether this core has its lines.
    refused("RemoteMicKill without a scope", "RemoteMicKill", {"by_name": "x"}, grpc.StatusCode.INVALID_ARGUMENT,
            "a scope is required")
    refused("RemoteMicKill without a user", "RemoteMicKill", {"scope": 3}, grpc.StatusCode.INVALID_ARGUMENT,
            "a user is required")
    refused("RemoteMicKill of a missing line", "RemoteMicKill", {"scope": 2, "party_line_id": 9},
            grpc.StatusCode.NOT_FOUND, "Party line 9 does not exist on this core")
    killed = call("RemoteMicKill", {"scope": 1, "by_name": "x"})
    if (killed.killed_users, killed.killed_keys, list(killed.unreachable_cores)) != (0, 0, []):
        fail("RemoteMicKill without panels: " + str(killed))
    # A peer text without text is a probe: nothing delivered, this core's key given.
    probe = call("DeliverPeerText", {})
    if (probe.delivered, len(probe.public_key), probe.key_epoch != 0, probe.sealed_required) != (0, 1184, True, False):
        fail("DeliverPeerText probe: %d %d %d %s" % (probe.delivered, len(probe.public_key), probe.key_epoch,
                                                     probe.sealed_required))
    # A sealed text that does not open is not delivered: seal again to the key.
    broken = call("DeliverPeerText", {"msg_id": "m", "from_user_id": "zed", "sealed_text": base64.b64encode(b"x" * 1115).decode(),
                                      "key_epoch": probe.key_epoch})
    if (broken.delivered, broken.sealed_required) != (0, True):
        fail("DeliverPeerText of 1115 sealed bytes: %d %s" % (broken.delivered, broken.sealed_required))
    if call("DeliverPeerRmk", {"scope": 1, "request_id": "r"}).killed_users != 0:
        fail("DeliverPeerRmk without panels")
    # The name a kill shows on every affected panel is a name: at most 256 bytes
    # as asked, and as relayed with the prefix the asking core gave it. A
    # relayed kill's request id (in the log line here) is held to a name's
    # length; its asking user (shown on the panels too), a panel user's name
    # (which is the user's id) and its user to a user id's, as the API's own
    # kill holds its user: an account's id may be longer than a name (the
    # users file, the mesh and directory sign-ins take ids as long as any API
    # text).
    for method, field, value, taken in (
            ("RemoteMicKill", "by_name", "n" * 256, True),
            ("RemoteMicKill", "by_name", "n" * 257, False),
            ("DeliverPeerRmk", "by_name", "Admin: " + "n" * 256, True),
            ("DeliverPeerRmk", "by_name", "n" * 4096, True),
            ("DeliverPeerRmk", "by_name", "n" * 4097, False),
            ("DeliverPeerRmk", "by_name", "Admin: " + "n" * 257, False),
            ("DeliverPeerRmk", "by_name", "n" * 3_000_000, False),
            ("DeliverPeerRmk", "by_user_id", "u" * 4096, True),
            ("DeliverPeerRmk", "by_user_id", "u" * 4097, False),
            ("DeliverPeerRmk", "request_id", "r" * 256, True),
            ("DeliverPeerRmk", "request_id", "r" * 257, False),
            ("DeliverPeerRmk", "request_id", "r" * 3_000_000, False),
            ("RemoteMicKill", "web_user_id", "w" * 4096, True),
            ("RemoteMicKill", "web_user_id", "w" * 4097, False),
            ("DeliverPeerRmk", "web_user_id", "w" * 4096, True),
            ("DeliverPeerRmk", "web_user_id", "w" * 4097, False)):
        fields = {"scope": 1, "request_id": "r"}
        if field == "web_user_id":
            fields["scope"] = 3  # one user's kill
        fields[field] = value
        if method == "RemoteMicKill":
            del fields["request_id"]
        name = "%s by a %s of %d bytes" % (method, field, len(value))
        if taken:
            if call(method, fields).killed_users != 0:
                fail(name + " without panels")
        else:
            prefixed = value.startswith("Admin: ")
            refused(name, method, fields, grpc.StatusCode.INVALID_ARGUMENT,
                    "%s%s is %d bytes long, over the limit of %d bytes"
                    % (field, ' after its "Admin: "' if prefixed else "", len(value) - (7 if prefixed else 0),
                       4096 if field in ("web_user_id", "by_user_id") or (
                           method == "DeliverPeerRmk" and field == "by_name" and not prefixed) else 256))
    # A relayed text's sender is a user id too: one of 300 bytes is served
    # (it reaches no panel here), one past a user id's length is refused.
    for sender, taken in (("s" * 300, True), ("s" * 4096, True), ("s" * 4097, False)):
        fields = {"msg_id": "m", "from_user_id": sender, "text": "hi", "line_uuids": ["no-line-here"]}
        name = "DeliverPeerText from a sender of %d bytes" % len(sender)
        if taken:
            if call("DeliverPeerText", fields).delivered != 0:
                fail(name + " without panels")
        else:
            refused(name, "DeliverPeerText", fields, grpc.StatusCode.INVALID_ARGUMENT,
                    "from_user_id is %d bytes long, over the limit of 4096 bytes" % len(sender))

    # An operator's key over TCP (the engine requires credentials there): no
    # user administration, but a monitor token.
    key_request = message("CreateApiKeyRequest")
    key_request.name = "operator"
    key_request.role = 2
    key = engine.call("AuthService", "CreateApiKey", key_request).api_key
    tcp = Engine(sys.argv[4])
    engine = tcp
    bearer = [("authorization", "Bearer " + key)]
    refused("operator CreateUser", "CreateUser", {"user_id": "mallory"}, grpc.StatusCode.PERMISSION_DENIED,
            metadata=bearer)
    token = call("CreateMonitorToken", {"user_data": 3, "requested_by": "Console"}, metadata=bearer)
    if len(token.token) != 64 or token.user_data != 3 or token.expires_unix_ms <= 0:
        fail("monitor token " + str(token))
    # The name a monitor connection carries is a name: at most 256 bytes.
    for size, taken in ((256, True), (257, False), (3_000_000, False)):
        name = "CreateMonitorToken for a name of %d bytes" % size
        fields = {"requested_by": "m" * size}
        if taken:
            if len(call("CreateMonitorToken", fields, metadata=bearer).token) != 64:
                fail(name)
        else:
            refused(name, "CreateMonitorToken", fields, grpc.StatusCode.INVALID_ARGUMENT,
                    "requested_by is %d bytes long, over the limit of 256 bytes" % size, metadata=bearer)
    refused("anonymous CreateMonitorToken", "CreateMonitorToken", {}, grpc.StatusCode.UNAUTHENTICATED)
    # Tokens waiting to be used are held to 4096 (made within their 30 s):
    # with the two above and 4094 more, one more is refused, whoever asks in
    # a loop.
    import threading
    made = []

    def make_tokens(count):
        for _ in range(count):
            made.append(call("CreateMonitorToken", {"requested_by": "loop"}, metadata=bearer).token)
    makers = [threading.Thread(target=make_tokens, args=(511,)) for _ in range(8)]
    for maker in makers:
        maker.start()
    for maker in makers:
        maker.join()
    make_tokens(6)
    if len(made) != 4094 or any(len(token) != 64 for token in made):
        fail("%d monitor tokens made of 4094" % len(made))
    refused("the monitor token past 4096 waiting", "CreateMonitorToken", {"requested_by": "one more"},
            grpc.StatusCode.RESOURCE_EXHAUSTED,
            "4096 monitor tokens are waiting to be used, the most this core holds; each is given up 30 s after it "
            "was made", metadata=bearer)
    tcp.close()
    print("edges ok")
elif phase == "restarted":
    listed = users()
    roles = call("GetRoles").roles
    if sorted(listed) != ["alice", "bob"] or [r.role_id for r in roles] != [2, 7, 10]:
        fail("after a restart: %s %s" % (sorted(listed), [r.role_id for r in roles]))
    if list(listed["alice"].role_ids) != [2, 10] or listed["bob"].auth_generation != 3:
        fail("records after a restart: " + str(listed))
    if [r.name for r in roles] != ["two", "seven again", "ten"]:
        fail("role names " + str([r.name for r in roles]))
    print("restarted ok")
elif phase in ("made", "kept"):
    from web_panel_client import curl, expect_json

    port, notes = int(sys.argv[4]), sys.argv[5]

    def answers():
        """What GetUsers and GetRoles answer, without the last sign-in times (a sign-in moves them)."""
        listed = [json_format.MessageToDict(u) for u in call("GetUsers").users]
        for user in listed:
            user.pop("lastLogin", None)
        roles = [json_format.MessageToDict(r) for r in call("GetRoles").roles]
        return {"users": sorted(listed, key=lambda u: u["userId"]), "roles": roles}

    if phase == "made":
        codes = {}
        for name in ("alice", "bob"):
            created = call("CreateUser", {"user_id": name})
            expect("CreateUser " + name, created, SUCCESS)
            codes[name] = created.reset_token
        expect("SetRoles", call("SetRoles", {"roles": [{"role_id": 3, "name": "Crew", "party_line_ids": [5]},
                                                       {"role_id": 4, "name": "Lead", "all_party_lines": True}]}),
               SUCCESS)
        expect("UpdateUser alice", call("UpdateUser", {"user_id": "alice", "role_ids": [3, 4], "default_role_id": 3}),
               SUCCESS)
        expect("UpdateUser bob", call("UpdateUser", {"user_id": "bob", "role_ids": [4]}), SUCCESS)
        expect_json("alice sets her password", curl(port, "POST", "/reset-password", json.dumps(
            {"userId": "alice", "currentPassword": codes["alice"], "password": "correct horse"})), 200,
            {"status": "success"})
        made = answers()
        users_made = {u["userId"]: u for u in made["users"]}
        if not users_made["alice"].get("passwordHash") or users_made["bob"].get("resetToken") != codes["bob"]:
            fail("made: " + json.dumps(made))
        with open(notes, "w") as out:
            json.dump({"answers": made, "bob": codes["bob"]}, out)
        print("made ok")
    else:
        with open(notes) as kept_notes:
            before = json.load(kept_notes)
        now = answers()
        if now != before["answers"]:
            fail("after the start: %s, before the stop: %s" % (json.dumps(now), json.dumps(before["answers"])))
        expect_json("alice signs in", curl(port, "POST", "/login", json.dumps(
            {"userId": "alice", "password": "correct horse"})), 200, {"status": "success", "needsSetup": False})
        expect_json("bob's code", curl(port, "POST", "/login", json.dumps(
            {"userId": "bob", "password": before["bob"]})), 200, {"status": "success", "needsSetup": True})
        print("kept ok")
elif phase == "damaged":
    # Kept aside as found at start (owner-only: it holds password hashes).
    kept = glob.glob(users_file + ".refused-*")
    if len(kept) != 1 or b'"fourth"' not in open(kept[0], "rb").read() or \
            stat.S_IMODE(os.stat(kept[0]).st_mode) != 0o600:
        fail("the file as found was not kept: " + str(kept))
    found = open(kept[0], "rb").read()
    if sorted(users()) != ["first", "second"]:
        fail("read from the damaged file: " + str(sorted(users())))
    # A completed account keeps no reset code left beside it in the file.
    if users()["second"].reset_token or users()["second"].password_is_reset:
        fail("second kept its reset code: " + str(users()["second"]))
    expect("CreateUser carol", call("CreateUser", {"user_id": "carol"}), SUCCESS)
    if glob.glob(users_file + ".refused-*") != kept or open(kept[0], "rb").read() != found:
        fail("the kept file changed: " + str(kept))
    if sorted(users()) != ["carol", "first", "second"]:
        fail("users after the change: " + str(sorted(users())))
    print("damaged ok, kept at " + kept[0])
elif phase in ("long texts", "long texts kept"):
    listed = users()
    roles = {r.role_id: r.name for r in call("GetRoles").roles}
    expected_roles = {1: "one", 2: "n" * 300000, 3: "three"}
    if phase == "long texts kept":
        expected_roles[4] = "four"
    if sorted(listed) != ["a", "b", "c"] or listed["b"].display_name != "d" * 300000:
        fail("users read: %s" % [(u, len(listed[u].display_name)) for u in sorted(listed)])
    if roles != expected_roles:
        fail("roles read: %s" % [(r, len(n)) for r, n in sorted(roles.items())])
    if phase == "long texts":
        expect("the stored long role set again", call("SetRoles", {"roles": [{"role_id": 2, "name": "n" * 300000}]}),
               INVALID, "role 2: name is 300000 bytes long, over the limit of 256 bytes")
        expect("another role", call("SetRoles", {"roles": [{"role_id": 4, "name": "four"}]}), SUCCESS)
        expect("a user changed", call("UpdateUser", {"user_id": "b", "role_ids": [2, 4]}), SUCCESS)
        if list(users()["b"].role_ids) != [2, 4] or users()["b"].display_name != "d" * 300000:
            fail("b after its change: %s" % list(users()["b"].role_ids))
    print(phase + " ok")
engine.close()
