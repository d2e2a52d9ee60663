"""Client of DirectorySignInProcessTest: an administrator on the local socket
(python3-grpcio) and a browser user at the panel (curl):
  directory SOCKET PORT LDAPS_PORT CA_FILE   directory settings over gRPC, then
                                             directory users sign in at "/login"
  unavailable PORT                           with slapd stopped: no sign-in,
                                             and no failure counted
  restarted SOCKET PORT                      after a restart: the sessions the
                                             directory step kept are back, and
                                             carol's asks her to sign in again
  replaced SOCKET LDAPS_PORT CA OTHER_CA     settings trusting CA, then the
                                             same trusting OTHER_CA (which
                                             does not sign slapd's certificate)
  tested SOCKET CA                           the settings in force trust CA
                                             and test alice's sign-in
  managed SOCKET PORT ADMIN_PORT FOLDER      the controller record set over
                                             AuthService; "dave" signs in
                                             through the administration application
  cached PORT                                with it stopped: the cached
                                             password admits, a wrong one not
  configured SOCKET PORT ADMIN_PORT FOLDER   a full configuration hands the
                                             panel users to the administration
                                             application; renamed, removed,
                                             read back without secrets
  unreachable SOCKET PORT                    with it stopped: a password
                                             change answers 503; a
                                             configuration gives the users back
  silent SOCKET PORT CA BOUND_MS ATTEMPTS LDAPS_PORT...
                                             one LDAPS server per port, none
                                             answering: each of ATTEMPTS
                                             sign-ins answers within BOUND_MS
                                             that the directory isn't
                                             available, and none is counted
  hangs-up SOCKET CA LDAPS_PORT              a directory that hangs up at the
                                             group search: alice signs in with
                                             the groups her entry gave, and
                                             the engine answers on
  long-groups SOCKET CA LDAPS_PORT PORT      the same directory giving alice
                                             1000 groups of 64 kB: her sign-in
                                             at the panel answers within the
                                             sign-in's 20 s
"""

import base64
import json
import os
import sys
import time

import free_ports
from orvex_grpc import Engine, fail, message
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from google.protobuf import json_format
from web_panel_client import curl, expect_json

SUCCESS = 1
FAIL = 2
INVALID = 3


def call(engine, service, method, type_name, fields):
    request = message(type_name)
    json_format.ParseDict(fields, request)
    return engine.call(service, method, request)


def login(port, user, password, jar=None):
    return curl(port, "POST", "/login", json.dumps({"userId": user, "password": password}), jar=jar)


def panel_keys(port, jar):
    """The "orvex.keys" frame of a panel socket bound to the session in jar."""
    import ssl
    import websocket
    ws = websocket.create_connection("wss://127.0.0.1:%d/ws" % port, sslopt={"cert_reqs": ssl.CERT_NONE}, timeout=10)
    try:
        first = json.loads(ws.recv())
        expect_json("connect", curl(port, "POST", "/connect", json.dumps({"connToken": first.get("token", ""),
                                                                           "protocol": 4}), jar), 200, {})
        ws.send(json.dumps({"type": "orvex.get_keys"}))
        while True:
            frame = json.loads(ws.recv())
            if frame.get("type") == "orvex.keys":
                return frame
    finally:
        ws.close()


def directory(socket_path, port, ldaps_port, ca_file):
    engine = Engine(socket_path)
    roles = call(engine, "WebUserService", "SetRoles", "SetWebRolesRequest",
                 {"roles": [{"role_id": 3, "name": "Crew role"}, {"role_id": 4, "name": "Unused"}]})
    if roles.status != SUCCESS:
        fail("SetRoles: %s" % roles)
    ca = open(ca_file).read()
    config = {"enabled": True, "kind": "DIRECTORY_KIND_LDAP", "host": "127.0.0.1", "port": ldaps_port,
              "transport": "DIRECTORY_TRANSPORT_LDAPS", "ca_certificate_pem": ca, "base_dn": "dc=example,dc=org",
              "bind_format": "uid={user},ou=people,dc=example,dc=org", "domain": "example",
              "group_roles": [{"group": "crew", "role_ids": [4, 3]}]}
    server = {key: value for key, value in config.items() if key not in ("enabled",)}
    many = [dict(server, id="s%d" % i, name="Server %d" % i) for i in range(65)]
    # (what, settings, the refusal); a kind or transport without a name would
    # be stored as Active Directory or LDAPS and read back so after a restart.
    for what, settings, error in [
            ("without a host", dict(config, host=" "), "host is required"),
            ("with 65 servers", {"servers": many}, "at most 64 directory servers"),
            ("of an unknown kind", dict(config, kind=5), "kind 5 is not Active Directory (0) or LDAP (1)"),
            ("with a listed server's unknown transport", {"servers": [dict(server, id="s", name="S", transport=9)]},
             "S: transport 9 is not LDAPS (0) or StartTLS (1)"),
            ("with an unknown kind beside its servers", {"kind": 7, "servers": [dict(server, id="s", name="S")]},
             "kind 7 is not Active Directory (0) or LDAP (1)"),
            ("with an unknown transport beside its tenants", {"transport": 9, "entra_tenants": [{"id": "t"}]},
             "transport 9 is not LDAPS (0) or StartTLS (1)")]:
        refused = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest",
                       {"user_data": 5, "config": settings})
        if refused.status != INVALID or refused.error != error or refused.user_data != 5:
            fail("SetDirectoryConfig %s: %s" % (what, refused))
    stored = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest", {"config": config})
    if stored.status != SUCCESS:
        fail("SetDirectoryConfig: %s" % stored)
    read = engine.call("WebUserService", "GetDirectoryConfig", message("google.protobuf.Empty"))
    if read.host != "127.0.0.1" or read.ca_certificate_pem != ca:
        fail("GetDirectoryConfig: %s" % read)
    tested = call(engine, "WebUserService", "TestDirectorySignIn", "TestDirectorySignInRequest",
                  {"user_data": 8, "user_id": "alice", "password": "alice-pw"})
    if tested.status != SUCCESS or list(tested.role_ids) != [3, 4] or tested.user_data != 8 or \
            tested.user_dn != "uid=alice,ou=people,dc=example,dc=org" or \
            not any("crew" in group.lower() for group in tested.groups):
        fail("TestDirectorySignIn: %s" % tested)
    # Failed tests count nothing against the user's sign-in.
    for attempt in range(7):
        wrong = call(engine, "WebUserService", "TestDirectorySignIn", "TestDirectorySignInRequest",
                     {"user_id": "alice", "password": "not-it"})
        if wrong.status != 2:
            fail("TestDirectorySignIn with a wrong password: %s" % wrong)

    jar = "/tmp/orvex-directory-%d.jar" % port
    expect_json("directory login", login(port, "EXAMPLE\\Alice", "alice-pw", jar), 200, {"status": "success"})
    me = expect_json("directory roles", curl(port, "GET", "/me/roles", jar=jar), 200, {"userId": "alice"})
    if [role["id"] for role in me["roles"]] != [3, 4]:
        fail("/me/roles of the directory user: %s" % me)
    # Her panel under a granted role works from that role's record.
    expect_json("directory select-role", curl(port, "POST", "/select-role", json.dumps({"roleId": 3}), jar), 200,
                {"activeRoleId": 3})
    keys = panel_keys(port, jar)
    if keys.get("roleId") != 3 or keys.get("roleName") != "Crew role":
        fail("the keys of the directory user's panel under role 3: %s" % keys)
    # A role removed grants nothing, though the directory's group still names it: it is not one to choose.
    removed = call(engine, "WebUserService", "RemoveRoles", "RemoveWebRolesRequest", {"role_ids": [4]})
    if removed.status != SUCCESS:
        fail("RemoveRoles: %s" % removed)
    expect_json("select a removed role", curl(port, "POST", "/select-role", json.dumps({"roleId": 4}), jar), 403,
                {"error": "Role not assigned to this user"})
    expect_json("roles after the removal", curl(port, "GET", "/me/roles", jar=jar), 200, {"activeRoleId": 3})
    call(engine, "WebUserService", "SetRoles", "SetWebRolesRequest", {"roles": [{"role_id": 4, "name": "Unused"}]})
    expect_json("wrong password", login(port, "alice", "not-it"), 401, {"error": "Invalid User ID or password"})
    expect_json("no group", login(port, "bob", "bob-pw"), 401,
                {"error": "You aren't in a group that may use the panels"})
    # Active Directory binds a qualified name as typed and looks up its bare
    # name: a NUL byte must not let bob's bind stand for carol's entry.
    split = "uid=bob,ou=people,dc=example,dc=org\x00\\carol"
    qualified = dict(config, kind="DIRECTORY_KIND_ACTIVE_DIRECTORY", bind_format="", user_filter="(uid={user})")
    if call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest",
            {"config": qualified}).status != SUCCESS:
        fail("SetDirectoryConfig of Active Directory settings")
    expect_json("a typed name holding a NUL byte", login(port, split, "bob-pw"), 401,
                {"error": "Invalid User ID or password"})
    tested = call(engine, "WebUserService", "TestDirectorySignIn", "TestDirectorySignInRequest",
                  {"user_id": split, "password": "bob-pw"})
    if tested.status != FAIL or tested.user_dn:
        fail("TestDirectorySignIn of a typed name holding a NUL byte: %s" % tested)
    if call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest",
            {"config": config}).status != SUCCESS:
        fail("SetDirectoryConfig back to LDAP")
    # Settings that cannot be saved are answered as failed and leave those
    # stored in force: alice's server and session stay.
    blocked = os.path.join(os.path.dirname(socket_path), "web_directory.json.tmp", "in the way")
    os.makedirs(blocked)
    unsaved = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest",
                   {"config": {"servers": [dict(server, id="other", name="Other")]}})
    os.rmdir(blocked)
    os.rmdir(os.path.dirname(blocked))
    if unsaved.status != FAIL or unsaved.error != "The core couldn't save the directory settings":
        fail("SetDirectoryConfig that cannot be saved: %s" % unsaved)
    kept = engine.call("WebUserService", "GetDirectoryConfig", message("google.protobuf.Empty"))
    if kept != read:
        fail("GetDirectoryConfig after a failed save: %s" % kept)
    expect_json("session after a failed save", curl(port, "GET", "/me", jar=jar), 200, {"userId": "alice"})
    # The server that signed alice in goes: so do her grant and her session.
    moved = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest",
                 {"config": {"servers": [dict(server, id="other", name="Other")]}})
    if moved.status != SUCCESS:
        fail("SetDirectoryConfig with another server: %s" % moved)
    expect_json("session of a removed server", curl(port, "GET", "/me", jar=jar), 401, {"error": "Not authenticated"})
    # Two directories without ids, the first unreachable: carol signs in at
    # the second, whose groups give her role 3 (the first's would give 4),
    # and the same settings saved again leave her the second's.
    unnamed = [dict(server, name="Unreachable", port=free_ports.free_port(),
                    group_roles=[{"group": "crew", "role_ids": [4]}]),
               dict(server, name="Second", group_roles=[{"group": "crew", "role_ids": [3]}])]
    carol_jar = os.path.join(os.path.dirname(socket_path), "carol.jar")
    for step in ("set", "saved again"):
        stored = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest",
                      {"config": {"servers": unnamed}})
        if stored.status != SUCCESS:
            fail("SetDirectoryConfig of two directories without ids, %s: %s" % (step, stored))
        if step == "set":
            expect_json("login at the second directory", login(port, "carol", "carol-pw", carol_jar), 200,
                        {"status": "success"})
        me = expect_json("roles of the second directory, " + step, curl(port, "GET", "/me/roles", jar=carol_jar),
                         200, {"userId": "carol"})
        if [role["id"] for role in me["roles"]] != [3]:
            fail("/me/roles after the settings were %s: %s" % (step, me))
    stored = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest", {"config": config})
    if stored.status != SUCCESS:
        fail("SetDirectoryConfig back: %s" % stored)
    # Sessions that outlive a restart (the mesh node keeps them): carol's (a
    # directory user whose sessions were never ended) and that of "keeper",
    # a panel account without a password.
    folder = os.path.dirname(socket_path)
    users = engine.call("WebUserService", "GetUsers", message("google.protobuf.Empty")).users
    if "keeper" not in [user.user_id for user in users]:
        keeper = call(engine, "WebUserService", "CreateUser", "CreateWebUserRequest", {"user_id": "keeper"})
        call(engine, "WebUserService", "UpdateUser", "UpdateWebUserRequest",
             {"user_id": "keeper", "allow_empty_password": True})
        expect_json("keeper without a password", curl(port, "POST", "/reset-password", json.dumps(
            {"userId": "keeper", "currentPassword": keeper.reset_token, "password": ""})), 200, {"status": "success"})
    expect_json("keeper login", login(port, "keeper", "", os.path.join(folder, "keeper.jar")), 200,
                {"status": "success"})
    expect_json("carol login kept", login(port, "carol", "carol-pw", carol_jar), 200, {"status": "success"})
    print("directory ok")


def restarted(socket_path, port):
    """After a restart: once the kept sessions are back (keeper's serves
    again), carol's stands for no directory grant here, so she signs in again."""
    folder = os.path.dirname(socket_path)
    deadline = time.monotonic() + 20
    while curl(port, "GET", "/me", jar=os.path.join(folder, "keeper.jar"))[0] != 200:
        if time.monotonic() > deadline:
            fail("keeper's session did not come back after the restart")
        time.sleep(0.1)
    expect_json("carol's session after the restart", curl(port, "GET", "/me", jar=os.path.join(folder, "carol.jar")),
                401, {"error": "Not authenticated"})
    print("restarted ok")


def ldaps_settings(ldaps_port, ca):
    return {"enabled": True, "kind": "DIRECTORY_KIND_LDAP", "host": "127.0.0.1", "port": ldaps_port,
            "transport": "DIRECTORY_TRANSPORT_LDAPS", "ca_certificate_pem": ca, "base_dn": "dc=example,dc=org",
            "bind_format": "uid={user},ou=people,dc=example,dc=org", "domain": "example",
            "group_roles": [{"group": "crew", "role_ids": [3]}]}


def test_alice(engine):
    return call(engine, "WebUserService", "TestDirectorySignIn", "TestDirectorySignInRequest",
                {"user_id": "alice", "password": "alice-pw"})


def replaced(socket_path, ldaps_port, ca_file, other_ca_file):
    engine = Engine(socket_path)
    for ca, outcome in ((open(ca_file).read(), SUCCESS), (open(other_ca_file).read(), FAIL)):
        stored = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest",
                      {"config": ldaps_settings(ldaps_port, ca)})
        if stored.status != SUCCESS:
            fail("SetDirectoryConfig: %s" % stored)
        tested = test_alice(engine)
        if tested.status != outcome:
            fail("TestDirectorySignIn with the %s CA: %s" % ("right" if outcome == SUCCESS else "other", tested))
    print("replaced ok")


def tested(socket_path, ca_file):
    engine = Engine(socket_path)
    read = engine.call("WebUserService", "GetDirectoryConfig", message("google.protobuf.Empty"))
    if read.ca_certificate_pem != open(ca_file).read():
        fail("GetDirectoryConfig does not trust the CA: %s" % read)
    if read.HasField("entra"):
        fail("GetDirectoryConfig holds Microsoft settings never set: %s" % read)
    answer = test_alice(engine)
    if answer.status != SUCCESS:
        fail("TestDirectorySignIn with the settings in force: %s" % answer)
    print("tested ok")


def unavailable(port):
    # More attempts than the throttle lets through: none of them is counted.
    for attempt in range(8):
        expect_json("attempt %d" % attempt, login(port, "alice", "alice-pw"), 401,
                    {"error": "Directory sign-in isn't available right now"})
    print("unavailable ok")


def silent(socket_path, port, ca_file, bound_ms, attempts, ldaps_ports):
    engine = Engine(socket_path)
    server = {key: value for key, value in ldaps_settings(0, open(ca_file).read()).items() if key != "enabled"}
    servers = [dict(server, id="s%d" % i, name="Silent %d" % i, port=p) for i, p in enumerate(ldaps_ports)]
    stored = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest",
                  {"config": {"servers": servers}})
    if stored.status != SUCCESS:
        fail("SetDirectoryConfig with silent servers: %s" % stored)
    # More attempts than the throttle lets through: a directory that never
    # answered refused nothing, so none of them is counted.
    for attempt in range(attempts):
        start = time.monotonic()
        answer = login(port, "alice", "alice-pw")
        took_ms = (time.monotonic() - start) * 1000
        expect_json("attempt %d" % attempt, answer, 401, {"error": "Directory sign-in isn't available right now"})
        if took_ms > bound_ms:
            fail("attempt %d took %d ms, more than %d ms" % (attempt, took_ms, bound_ms))
    tested = call(engine, "WebUserService", "TestDirectorySignIn", "TestDirectorySignInRequest",
                  {"user_id": "alice", "password": "alice-pw"})
    if tested.status != FAIL or "refused" in tested.error:
        fail("TestDirectorySignIn against silent servers: %s" % tested)
    print("silent ok: %s" % tested.error)


def hangs_up(socket_path, ca_file, ldaps_port):
    engine = Engine(socket_path)
    settings = dict(ldaps_settings(ldaps_port, open(ca_file).read()),
                    group_roles=[{"group": "group1", "role_ids": [3]}, {"group": "group7", "role_ids": [4]}])
    stored = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest", {"config": settings})
    if stored.status != SUCCESS:
        fail("SetDirectoryConfig: %s" % stored)
    groups = ["cn=group%d,ou=groups,dc=example,dc=org" % i for i in range(3)]
    for attempt in range(2):
        answer = test_alice(engine)
        if (answer.status != SUCCESS or answer.user_dn != "uid=alice,ou=people,dc=example,dc=org" or
                list(answer.groups) != groups or list(answer.role_ids) != [3]):
            fail("TestDirectorySignIn %d at a directory that hangs up at the group search: %s" % (attempt, answer))
    engine.call("WebUserService", "GetUsers", message("google.protobuf.Empty"))
    print("hangs-up ok")


def long_groups(socket_path, ca_file, ldaps_port, port):
    engine = Engine(socket_path)
    settings = dict(ldaps_settings(ldaps_port, open(ca_file).read()),
                    group_roles=[{"group": "group999", "role_ids": [3]}])
    stored = call(engine, "WebUserService", "SetDirectoryConfig", "SetDirectoryConfigRequest", {"config": settings})
    if stored.status != SUCCESS:
        fail("SetDirectoryConfig: %s" % stored)
    start = time.monotonic()
    answer = login(port, "alice", "alice-pw")
    took_ms = (time.monotonic() - start) * 1000
    # group999 is the last of her groups: all 1000 were collected.
    expect_json("a sign-in with 1000 long groups", answer, 200, {"status": "success"})
    if took_ms > 20000:
        fail("a sign-in with 1000 long groups took %d ms, more than the sign-in's 20000 ms" % took_ms)
    # 64 MB of groups pass what a client takes in one reply: the test lists
    # those that fit, says how many more there are, and grants from them all.
    answer = test_alice(engine)
    listed = list(answer.groups)
    unlisted = "%d of the user's 1000 groups are not listed: they don't fit in one reply" % (1000 - len(listed))
    if (answer.status != SUCCESS or list(answer.role_ids) != [3] or not 0 < len(listed) < 1000 or
            answer.error != unlisted or
            any(not group.startswith("cn=group%d,ou=groups," % i) for i, group in enumerate(listed))):
        fail("TestDirectorySignIn with 1000 long groups: %s %s %d groups" %
             (answer.status, answer.error, len(listed)))
    print("long-groups ok")


def set_controller(engine, admin_port, folder):
    """The administration application's record, with the keys panel_auth_admin.py made in folder."""
    facts = json.load(open(folder + "/facts.json"))
    controller = {"admin_id": "0123456789abcdef0123456789abcdef", "admin_name": "Test Admin",
                  "admin_url": "http://127.0.0.1:%d/" % admin_port,
                  "panel_auth_public_key": facts["panel_key"], "panel_auth_key_endorsement": facts["endorsement"],
                  "panel_auth_core_secret": facts["core_secret"]}
    # A key of another 256-bit curve is no P-256 key: the sign-in's key
    # agreement with it fails, so the record is refused, not stored.
    for curve in (ec.SECP256K1(), ec.BrainpoolP256R1()):
        other = ec.generate_private_key(curve).public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        refused = call(engine, "AuthService", "SetController", "SetControllerRequest",
                       {"controller": dict(controller, panel_auth_public_key=base64.b64encode(other).decode())})
        if refused.status != FAIL or refused.error != "panel_auth_public_key must be a P-256 public key":
            fail("SetController with a %s key: %s" % (curve.name, refused))
    stored = call(engine, "AuthService", "SetController", "SetControllerRequest", {"controller": controller})
    if stored.status != SUCCESS:
        fail("SetController: %s" % stored)


def managed(socket_path, port, admin_port, folder):
    engine = Engine(socket_path)
    set_controller(engine, admin_port, folder)
    expect_json("wrong password", login(port, "dave", "not-it"), 401, {"error": "Invalid User ID or password"})
    jar = "/tmp/orvex-managed-%d.jar" % port
    expect_json("relayed login", login(port, "dave", "dave-secret", jar), 200, {"status": "success"})
    expect_json("relayed me", curl(port, "GET", "/me", jar=jar), 200, {"userId": "dave"})
    expect_json("me can change", curl(port, "GET", "/me", jar=jar), 200, {"canChangePassword": True})
    other = "/tmp/orvex-managed-other-%d.jar" % port
    expect_json("second session", login(port, "dave", "dave-secret", other), 200, {"status": "success"})
    change = json.dumps({"currentPassword": "wrong", "newPassword": "dave-secret-2"})
    expect_json("change refused", curl(port, "POST", "/change-password", change, jar=jar), 400,
                {"error": "Wrong user name or password"})
    # Four characters of two bytes each: counted as characters, as a reset or first setup counts them.
    change = json.dumps({"currentPassword": "dave-secret", "newPassword": "\u00e9\u00e9\u00e9\u00e9"})
    expect_json("four characters in eight bytes", curl(port, "POST", "/change-password", change, jar=jar), 400,
                {"error": "Password must be between 5 and 64 characters"})
    change = json.dumps({"currentPassword": "dave-secret", "newPassword": "dave-secret-2"})
    expect_json("change", curl(port, "POST", "/change-password", change, jar=jar), 200, {"status": "success"})
    expect_json("changing session stays", curl(port, "GET", "/me", jar=jar), 200, {"userId": "dave"})
    expect_json("other session ended", curl(port, "GET", "/me", jar=other), 401, {"error": "Not authenticated"})
    users = engine.call("WebUserService", "GetUsers", message("google.protobuf.Empty"))
    if not any(u.user_id == "dave" for u in users.users):
        fail("GetUsers: %s" % users)
    print("managed ok")


def cached(port):
    expect_json("cached login", login(port, "dave", "dave-secret-2"), 200, {"status": "success"})
    change = json.dumps({"currentPassword": "dave-secret-2", "newPassword": "dave-secret-3"})
    jar = "/tmp/orvex-cached-%d.jar" % port
    login(port, "dave", "dave-secret-2", jar)
    expect_json("change while unreachable", curl(port, "POST", "/change-password", change, jar=jar), 503,
                {"error": "Orvex Admin isn't reachable, so your password can't be changed right now."})
    expect_json("cached wrong", login(port, "dave", "not-it"), 401, {"error": "Invalid User ID or password"})
    print("cached ok")


DAVE_UUID = "9f0c6c2e-1b7a-4c55-a1d2-3e4f5a6b7c8d"
ERIN_UUID = "0e1d2c3b-4a59-4687-9586-a4b3c2d1e0f9"


def full_configuration(engine, users, delta=False, manages=True):
    """The users given to the administration application, whole or as a delta apply."""
    configuration = {"manages_panel_users": manages, "panel_users": users,
                     "panel_roles": [{"role_id": 3, "name": "Crew"}, {"role_id": 0, "name": "dropped"}]}
    request = message("ApplyConfigurationChangesRequest" if delta else "FullConfigurationRequest")
    json_format.ParseDict({"configuration": configuration} if delta else configuration, request)
    answer = engine.call("SystemService", "ApplyConfigurationChanges" if delta else "FullConfiguration", request)
    if answer.status != SUCCESS:
        fail("%s: %s" % ("ApplyConfigurationChanges" if delta else "FullConfiguration", answer))


def read_back(engine):
    full = engine.call("SystemService", "GetFullConfiguration", message("GetFullConfigurationRequest"))
    if not full.manages_panel_users:
        fail("GetFullConfiguration does not say the panel users are managed")
    if b"pbkdf2" in full.SerializeToString():
        fail("GetFullConfiguration carries a password hash")
    for user in full.panel_users:
        if user.password_hash or user.reset_token or user.password_changed_at_ms or user.created_at:
            fail("GetFullConfiguration carries a secret or a time: %s" % user)
    if [role.role_id for role in full.panel_roles] != [3]:
        fail("GetFullConfiguration roles: %s" % list(full.panel_roles))
    return sorted(user.user_id for user in full.panel_users)


def configured(socket_path, port, admin_port, folder):
    engine = Engine(socket_path)
    set_controller(engine, admin_port, folder)
    full_configuration(engine, [{"user_id": "dave", "user_uuid": DAVE_UUID, "role_ids": [3]},
                                {"user_id": "erin", "user_uuid": ERIN_UUID, "role_ids": [3]}])
    if read_back(engine) != ["dave", "erin"]:
        fail("the managed users read back: %s" % read_back(engine))

    changing = "/tmp/orvex-configured-a-%d.jar" % port
    other = "/tmp/orvex-configured-b-%d.jar" % port
    erin = "/tmp/orvex-configured-e-%d.jar" % port
    expect_json("dave", login(port, "dave", "dave-secret", changing), 200, {"status": "success"})
    expect_json("dave again", login(port, "dave", "dave-secret", other), 200, {"status": "success"})
    expect_json("erin", login(port, "erin", "erin-secret", erin), 200, {"status": "success"})
    roles = expect_json("roles", curl(port, "GET", "/me/roles", jar=changing), 200, {"userId": "dave"})
    if [role["id"] for role in roles["roles"]] != [3]:
        fail("/me/roles of a managed user: %s" % roles)

    # The password change goes through the administration application and ends the other session only.
    change = json.dumps({"currentPassword": "dave-secret", "newPassword": "dave-secret-2"})
    expect_json("change", curl(port, "POST", "/change-password", change, jar=changing), 200, {"status": "success"})
    expect_json("changing session stays", curl(port, "GET", "/me", jar=changing), 200, {"userId": "dave"})
    expect_json("other session ended", curl(port, "GET", "/me", jar=other), 401, {"error": "Not authenticated"})
    expect_json("erin stays", curl(port, "GET", "/me", jar=erin), 200, {"userId": "erin"})

    # Renamed by the application: the session follows; removed: the session ends.
    full_configuration(engine, [{"user_id": "david", "user_uuid": DAVE_UUID, "role_ids": [3]}], delta=True)
    expect_json("renamed keeps the session", curl(port, "GET", "/me", jar=changing), 200, {"userId": "david"})
    expect_json("removed loses it", curl(port, "GET", "/me", jar=erin), 401, {"error": "Not authenticated"})
    if read_back(engine) != ["david"]:
        fail("the managed users read back after the rename: %s" % read_back(engine))
    print("configured ok")


def unreachable(socket_path, port):
    jar = "/tmp/orvex-configured-a-%d.jar" % port
    change = json.dumps({"currentPassword": "dave-secret-2", "newPassword": "dave-secret-3"})
    expect_json("change while unreachable", curl(port, "POST", "/change-password", change, jar=jar), 503,
                {"error": "Orvex Admin isn't reachable, so your password can't be changed right now."})
    expect_json("still signed in", curl(port, "GET", "/me", jar=jar), 200, {"userId": "david"})
    # A configuration that does not manage the users hands them back, as they are.
    engine = Engine(socket_path)
    full_configuration(engine, [], delta=True, manages=False)
    expect_json("owned by the core again", curl(port, "GET", "/me", jar=jar), 200,
                {"userId": "david", "canChangePassword": False})
    full = engine.call("SystemService", "GetFullConfiguration", message("GetFullConfigurationRequest"))
    if full.manages_panel_users or len(full.panel_users) != 0:
        fail("GetFullConfiguration of a core that owns its users: %s" % full.panel_users)
    expect_json("the cached password is the core's now", login(port, "david", "dave-secret-2"), 200,
                {"status": "success"})
    print("unreachable ok")


def main():
    command = sys.argv[1]
    if command == "directory":
        directory(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif command == "replaced":
        replaced(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    elif command == "tested":
        tested(sys.argv[2], sys.argv[3])
    elif command == "unavailable":
        unavailable(int(sys.argv[2]))
    elif command == "restarted":
        restarted(sys.argv[2], int(sys.argv[3]))
    elif command == "managed":
        managed(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif command == "cached":
        cached(int(sys.argv[2]))
    elif command == "configured":
        configured(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif command == "unreachable":
        unreachable(sys.argv[2], int(sys.argv[3]))
    elif command == "hangs-up":
        hangs_up(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif command == "long-groups":
        long_groups(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif command == "silent":
        silent(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6]),
               [int(p) for p in sys.argv[7:]])
    else:
        fail("unknown command " + command)


if __name__ == "__main__":
    main()
