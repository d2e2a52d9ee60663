"""The Debian package that scripts/package built from this build (ctest's
packaging.build fixture), judged by Debian's own tools: lintian, dpkg-deb
reading back its control data and files, systemd-analyze verifying its
service unit, and dpkg installing it into a throw-away root (dpkg --root,
its maintainer scripts run outside a chroot with DPKG_ROOT set), where the
engine answers --version and --check-config on the service's data folder as
the service's user; then removed and purged. In another such root the
installed engine runs as the service's user with its speech library found
beside it, and the installed client orvex (with no protoc and no source tree
to read) makes the README's quick start there: the panel's certificate, the
party line with its tone, the role and the first user, whose panel then
answers over HTTPS trusted through the CA file the README names. The Containerfile is parsed;
where podman, runc and debootstrap are installed the image is also built
from it (on a Debian 12 base made with debootstrap, in a podman storage of
the test's own) by scripts/package --container, and the engine run in it as
PID 1 on its volume as the install guide's podman run does (with the host's
limits), answering its health check, reporting that it runs in a container
and making the quick start with the image's own client through podman exec.

  /usr/bin/python3 package_test.py [unittest arguments]
with ORVEX_PACKAGE_DIR (the folder with the .deb), ORVEX_SOURCE_DIR and
ORVEX_BUILD_DIR set.
"""

import gzip
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from free_ports import free_port, free_port_block  # noqa: E402

PACKAGE_DIR = os.environ.get("ORVEX_PACKAGE_DIR", "")
SOURCE_DIR = os.environ.get("ORVEX_SOURCE_DIR", "")
BUILD_DIR = os.environ.get("ORVEX_BUILD_DIR", "")
APP = "/opt/orvexcore"
UNIT = "/lib/systemd/system/orvex-core.service"
DATA = "/var/lib/orvex-core"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def the_package():
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    path = os.path.join(PACKAGE_DIR, "orvex-core_%s_%s.deb" % (engine_version(), arch))
    if not os.path.exists(path):
        raise unittest.SkipTest("no %s (the packaging.build fixture makes it)" % path)
    return path


def engine_version():
    with open(os.path.join(SOURCE_DIR, "engine/common/BuildVersion.h")) as f:
        return re.search(r'kVersion = "([^"]+)"', f.read()).group(1)


def quick_start_calls():
    """The README's quick-start calls of scripts/orvex (its second sh block), each as arguments after the program."""
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        text = f.read()
    section = re.search(r"^## Quick start\n(.*?)(?=^## )", text, re.S | re.M).group(1)
    block = re.findall(r"^```sh\n(.*?)^```", section, re.S | re.M)[1]
    calls = [shlex.split(line) for line in block.splitlines() if line.strip()]
    assert calls and all(call[0] == "scripts/orvex" for call in calls), block
    return [call[1:] for call in calls]


def free_ports(count):
    """Ports leased for TCP and UDP alike (the panel's HTTPS and WebRTC share one)."""
    return [free_port(socket.SOCK_STREAM) for _ in range(count)]


def write_settings(data, rpc_port, panel_port, owner=None):
    # SIP and Raft on leased ports too: their defaults would be taken by the other engines of a parallel run.
    for name, text in (("audio_mixing_engine.ini", "[system_config]\nrpc_port = %d\nsip_port = %d\n"
                        % (rpc_port, free_port_block(1))),
                       ("web_panel.ini", "[web_panel]\nweb_port = %d\nwebrtc_udp_port = %d\n" % (panel_port, panel_port)),
                       ("intramesh.ini", "[intramesh]\nraft_endpoint = :%d\n" % free_port(socket.SOCK_STREAM))):
        path = os.path.join(data, name)
        with open(path, "w") as f:
            f.write(text)
        if owner:
            os.chown(path, *owner)


class LoopbackNamespace:
    """A network namespace of the case's own with loopback alone: an engine run in it on its
    defaults (mDNS, SAP, the ports no setting of the case moves) sends nothing onto the host's
    networks and takes no port of an engine beside it. within(command) runs a command there."""

    def __init__(self, test):
        self.name = "orvex-package-%d" % os.getpid()
        ip, self.nsenter = shutil.which("ip"), shutil.which("nsenter")
        if not ip or not self.nsenter:
            test.skipTest("no ip or nsenter here")
        for command in ([ip, "netns", "add", self.name], [ip, "-n", self.name, "link", "set", "lo", "up"]):
            made = run(command)
            if made.returncode != 0:
                run([ip, "netns", "del", self.name])
                test.skipTest("no network namespace here (%s: %s)" % (" ".join(command), made.stderr.strip()))
        test.addCleanup(run, [ip, "netns", "del", self.name])

    def within(self, command):
        # The network namespace alone: "ip netns exec" would also mount a sysfs of
        # its own, without the cgroups a container runtime needs.
        return [self.nsenter, "--net=/run/netns/" + self.name, "--"] + command


def panel_answers(port, ca_file, within=lambda command: command):
    """The HTTP status of the panel's page, fetched over TLS trusting only ca_file."""
    fetched = run(within(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", ca_file,
                   "--resolve", "localhost:%d:127.0.0.1" % port, "https://localhost:%d/" % port]))
    return fetched.stdout.strip() + fetched.stderr


def check_quick_start(test, client):
    """Runs the README's quick-start calls with client (a function of the call's arguments giving
    (exit code, out, err)); the answers of CreateUser and the party line read back."""
    answers = {}
    for call in quick_start_calls():
        code, out, err = client(call)
        test.assertEqual(code, 0, "orvex %s: %s%s" % (" ".join(call), out, err))
        answers[call[-2] if call[-1].startswith("{") else call[-1]] = json.loads(out)
    test.assertRegex(answers["WebUserService/CreateUser"].get("resetToken", ""), r"^\S{6}$")
    code, out, err = client(["PartyLineService/GetPartyLine", '{"partyLineId": 1}'])
    test.assertEqual(code, 0, err)
    test.assertEqual(json.loads(out)["partyline"]["partyLineName"], "Production")
    code, out, err = client(["WebUserService/GetUsers"])
    test.assertEqual(code, 0, err)
    test.assertIn('"alice"', out)
    return answers


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].rstrip("\n")
    return None


def unit_settings(text):
    """The unit's settings as {key: [values]} per section name."""
    sections, current = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
        else:
            key, value = line.split("=", 1)
            current.setdefault(key.strip(), []).append(value.strip())
    return sections


def dependencies(field):
    """(name, operator, version) of each dependency; alternatives are not used."""
    out = []
    for part in field.split(","):
        m = re.fullmatch(r"\s*([a-z0-9.+-]+)(?:\s*\(([<>=]+)\s*([^)]+)\))?\s*", part)
        assert m, "cannot read the dependency %r" % part
        out.append(m.groups())
    return out


class ThrowAwayRoot:
    """A folder dpkg treats as a system root: its own database, nothing else."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="orvex-root-")
        # A root is open to every user, as / is: the service user must reach
        # its data folder.
        os.chmod(self.path, 0o755)
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc"):
            os.makedirs(os.path.join(self.path, folder))
        for name in ("status", "available"):
            open(os.path.join(self.path, "var/lib/dpkg", name), "w").close()

    def dpkg(self, *args):
        # The scripts run here, not chrooted, and act on DPKG_ROOT; the
        # libraries the package depends on are this host's, not the root's.
        return run(["dpkg", "--root=" + self.path, "--force-script-chrootless", "--force-depends",
                    "--log=/dev/null", *args])

    def at(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


class LintianTest(unittest.TestCase):
    def test_lintian_reports_no_error(self):
        deb = the_package()
        result = run(["lintian", "--info", "--show-overrides", "--tag-display-limit", "0", deb])
        output = result.stdout + result.stderr
        lines = [line for line in output.splitlines() if re.match(r"^[EWIPXO]: ", line)]
        print("\n".join(["lintian:"] + lines))
        # Shown overrides of errors make lintian exit with 2, as errors do.
        self.assertIn(result.returncode, (0, 2), output)
        self.assertNotIn("internal error", output)
        self.assertTrue(lines, output)
        errors = [line for line in lines if line.startswith("E: ")]
        self.assertEqual(errors, [], "lintian errors")
        # The one override is the application folder in /opt, which the
        # launcher replaces whole; nothing else may hide behind it.
        overridden = {re.sub(r" \[.*", "", line) for line in lines if line.startswith("O: ")}
        self.assertLessEqual(overridden, {"O: orvex-core: dir-or-file-in-opt"})


class PackageContentsTest(unittest.TestCase):
    def field(self, deb, name):
        result = run(["dpkg-deb", "--field", deb, name])
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_control_names_the_release_and_its_dependencies(self):
        deb = the_package()
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        version = engine_version()
        self.assertEqual(os.path.basename(deb), "orvex-core_%s_%s.deb" % (version, arch))
        expected = {"Package": "orvex-core", "Version": version, "Architecture": arch,
                    # The launcher installs only packages of its own name and maintainer.
                    "Maintainer": cache_value("ORVEX_LAUNCHER_MAINTAINER"), "Section": "net"}
        for name, value in expected.items():
            self.assertEqual(self.field(deb, name), value, name)
        depends = dependencies(self.field(deb, "Depends"))
        recommends = dependencies(self.field(deb, "Recommends"))
        names = {d[0] for d in depends}
        # The engine's libraries, and Debian's Python gRPC for the API client.
        for library in ("libc6", "libstdc++6", "libgrpc++1.51", "libprotobuf32", "libssl3", "libopus0",
                        "python3", "python3-grpcio", "python3-protobuf"):
            self.assertIn(library, names)
        # The launcher's desktop libraries are only recommended: a server or
        # a container installs the engine without them.
        self.assertIn("libgtk-3-0", {d[0] for d in recommends})
        # The certificate authorities the engine's HTTPS clients verify
        # public servers against (the public address services among them).
        self.assertIn("ca-certificates", {d[0] for d in recommends})
        self.assertFalse([n for n in names if n.startswith(("libgtk", "libayatana"))])
        # Each dependency is a real package that this host has in a version
        # that satisfies it (the engine built here runs here).
        for name, op, wanted in depends + recommends:
            have = run(["dpkg-query", "-W", "-f=${Version}", name])
            self.assertEqual(have.returncode, 0, "%s is no installed package" % name)
            if op:
                relation = {">=": "ge", "<=": "le", "=": "eq", ">>": "gt", "<<": "lt"}[op]
                self.assertEqual(run(["dpkg", "--compare-versions", have.stdout, relation, wanted]).returncode, 0,
                                 "%s %s does not satisfy %s %s" % (name, have.stdout, op, wanted))

    def test_files_and_control_archive_read_back(self):
        deb = the_package()
        listing = run(["dpkg-deb", "--contents", deb])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        entries = {}
        for line in listing.stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path.split(" -> ")[0].lstrip(".")] = (mode, owner, path)
        self.assertTrue(all(owner == "root/root" for _, owner, _ in entries.values()))
        files = {
            APP + "/OrvexCoreEngine": "-rwxr-xr-x",
            APP + "/OrvexCoreLauncher": "-rwxr-xr-x",
            APP + "/orvex": "-rwxr-xr-x",
            APP + "/orvex-api.desc": "-rw-r--r--",
            UNIT: "-rw-r--r--",
            "/usr/lib/sysusers.d/orvex-core.conf": "-rw-r--r--",
            "/usr/lib/tmpfiles.d/orvex-core.conf": "-rw-r--r--",
            "/usr/share/applications/orvexcore-launcher.desktop": "-rw-r--r--",
            "/usr/share/man/man1/OrvexCoreEngine.1.gz": "-rw-r--r--",
            "/usr/share/man/man1/OrvexCoreLauncher.1.gz": "-rw-r--r--",
            "/usr/share/man/man1/orvex.1.gz": "-rw-r--r--",
            "/usr/share/doc/orvex-core/README.md": "-rw-r--r--",
            "/usr/share/doc/orvex-core/docs/api.md": "-rw-r--r--",
            "/usr/share/doc/orvex-core/copyright": "-rw-r--r--",
            "/usr/share/doc/orvex-core/changelog.gz": "-rw-r--r--",
        }
        for path, mode in files.items():
            self.assertIn(path, entries)
            self.assertEqual(entries[path][0], mode, path)
        for program in ("OrvexCoreEngine", "OrvexCoreLauncher", "orvex"):
            self.assertTrue(entries["/usr/bin/" + program][2].endswith(" -> %s/%s" % (APP, program)))
        # The data folder is the service user's, made at install, not a file
        # of the package (whose removal would take it along).
        self.assertFalse([p for p in entries if p.startswith("/var/")])

        info = run(["dpkg-deb", "--info", deb])
        self.assertEqual(info.returncode, 0, info.stderr)
        for script in ("postinst", "prerm", "postrm"):
            self.assertRegex(info.stdout, r"\n\s+\d+ bytes,\s+\d+ lines\s+\*\s+%s\s+#!/bin/sh" % script)
        # md5sums covers every file, as the launcher checks the application
        # folder against it.
        md5sums = run(["dpkg-deb", "--info", deb, "md5sums"]).stdout
        listed = {"/" + line[34:] for line in md5sums.splitlines()}
        regular = {path for path, (mode, _, _) in entries.items() if mode.startswith("-")}
        self.assertEqual(listed, regular)

    def test_programs_are_stripped_and_documented(self):
        deb = the_package()
        with tempfile.TemporaryDirectory() as unpacked:
            self.assertEqual(run(["dpkg-deb", "-x", deb, unpacked]).returncode, 0)
            for program in ("OrvexCoreEngine", "OrvexCoreLauncher"):
                sections = run(["readelf", "-S", "-W", unpacked + APP + "/" + program]).stdout
                self.assertNotIn(".debug_info", sections)
                self.assertNotIn(".comment", sections)
                # Installed, a program looks beside itself and in the system's
                # library path, never in the folder it was built in.
                self.assertTrue(BUILD_DIR, "ORVEX_BUILD_DIR names no build folder")
                texts = run(["strings", "-a", unpacked + APP + "/" + program]).stdout
                built = [line for line in texts.splitlines() if os.path.realpath(BUILD_DIR) in line or BUILD_DIR in line]
                self.assertEqual(built, [], "%s names its build folder %s" % (program, BUILD_DIR))
            with gzip.open(unpacked + "/usr/share/man/man1/OrvexCoreEngine.1.gz", "rt") as f:
                page = f.read()
            # help2man's page from the engine's own --help, with the written sections.
            self.assertRegex(page, r'\.TH ORVEXCOREENGINE "1" .*"OrvexCore %s"' % re.escape(engine_version()))
            # Its ports, the panel's address, the first user, the API and the documents.
            for text in (r"\-\-check\-config", r"\-\-data\-dir", "EXIT STATUS", "/var/lib/orvex-core", "50051",
                         ":8443/", "WebUserService/CreateUser", ".BR orvex (1)", "/usr/share/doc/orvex-core/docs/",
                         "certs/local-ca/ca.crt"):
                self.assertIn(text, page)
            # The client's page, from its own --help.
            with gzip.open(unpacked + "/usr/share/man/man1/orvex.1.gz", "rt") as f:
                page = f.read()
            for text in (r"\-\-wait", "seconds", "Exit status", "/var/lib/orvex-core/grpc.sock", "podman exec"):
                self.assertIn(text, page)
            with open(unpacked + "/usr/share/applications/orvexcore-launcher.desktop") as f:
                desktop = f.read()
            self.assertIn("\nExec=%s/OrvexCoreLauncher\n" % APP, desktop)


class ServiceUnitTest(unittest.TestCase):
    def verify_root(self, unpacked):
        """The package unpacked beside this host's systemd units, which the unit's dependencies name."""
        self.assertEqual(run(["dpkg-deb", "-x", the_package(), unpacked]).returncode, 0)
        # Copies (systemd refuses some units as links), the package's own unit kept.
        copied = run(["cp", "-a", "--no-clobber", "/lib/systemd/system/.", unpacked + "/lib/systemd/system/"])
        self.assertEqual(copied.returncode, 0, copied.stderr)

    def verify(self, root, unit):
        # The manual page named by Documentation= is checked in the package
        # contents; systemd-analyze looks for it with man on this host.
        return run(["systemd-analyze", "verify", "--man=no", "--root=" + root, unit])

    def test_systemd_analyze_verifies_the_unit_clean(self):
        with tempfile.TemporaryDirectory() as root:
            self.verify_root(root)
            for unit in ("orvex-core.service", "orvex-core-update.service"):
                result = self.verify(root, unit)
                self.assertEqual(result.returncode, 0, unit + ": " + result.stdout + result.stderr)
                self.assertEqual(result.stdout + result.stderr, "", unit)
            # The check sees a fault: the unit with a misspelt setting and a
            # program that is not in the package.
            with open(root + UNIT) as f:
                text = f.read()
            with open(root + "/lib/systemd/system/orvex-core-broken.service", "w") as f:
                f.write(text.replace("Restart=on-failure", "Restart=onfailure")
                        .replace(APP + "/OrvexCoreEngine", APP + "/OrvexCoreEngin"))
            broken = self.verify(root, "orvex-core-broken.service")
            self.assertIn("restart specifier, ignoring: onfailure", broken.stdout + broken.stderr)
            self.assertIn(APP + "/OrvexCoreEngin is not executable", broken.stdout + broken.stderr)

    def test_unit_runs_the_engine_as_its_user_with_only_the_capabilities_it_needs(self):
        with tempfile.TemporaryDirectory() as root:
            self.verify_root(root)
            with open(root + UNIT) as f:
                service = unit_settings(f.read())["Service"]
        expected = {
            "Type": ["notify"], "WatchdogSec": ["20"], "User": ["orvex"], "StateDirectory": ["orvex-core"],
            "Restart": ["on-failure"], "RestartForceExitStatus": ["75"],
            "AmbientCapabilities": ["CAP_NET_RAW CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_SYS_NICE"],
            "CapabilityBoundingSet": ["CAP_NET_RAW CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_SYS_NICE"],
            "NoNewPrivileges": ["yes"], "ProtectSystem": ["strict"], "ProtectHome": ["yes"], "PrivateTmp": ["yes"],
        }
        for key, value in expected.items():
            self.assertEqual(service.get(key), value, key)
        self.assertGreaterEqual(int(service["LimitNOFILE"][0]), 16384)
        # The engine's data folder is the state folder systemd makes for the user.
        command = shlex.split(service["ExecStart"][0])
        self.assertEqual(command[0], APP + "/OrvexCoreEngine")
        self.assertEqual(command[command.index("--data-dir") + 1], DATA)
        self.assertEqual(DATA, "/var/lib/" + service["StateDirectory"][0])

    def test_update_unit_runs_the_checking_installer_on_the_services_data_folder(self):
        with tempfile.TemporaryDirectory() as root:
            self.verify_root(root)
            with open(root + "/lib/systemd/system/orvex-core-update.service") as f:
                service = unit_settings(f.read())["Service"]
        self.assertEqual(service.get("Type"), ["oneshot"])
        self.assertNotIn("User", service)
        self.assertEqual(shlex.split(service["ExecStart"][0]),
                         [APP + "/OrvexCoreLauncher", "--install-service-update", DATA])
        # The unit's stop restarts the service when the installer did not end
        # by itself, and the unit's limit leaves the installer the 15 minutes
        # it gives the package manager and time for its own restart.
        self.assertEqual(shlex.split(service["ExecStopPost"][0]), [APP + "/OrvexCoreLauncher", "--after-service-update"])
        self.assertEqual(service.get("TimeoutStartSec"), ["20min"])


class InstallIntoRootTest(unittest.TestCase):
    def setUp(self):
        self.root = ThrowAwayRoot()
        self.addCleanup(self.root.close)

    def host_state(self):
        state = {}
        for path in ("/etc/passwd", "/etc/group"):
            with open(path) as f:
                state[path] = f.read()
        for folder in ("/etc/systemd/system", "/var/lib/orvex-core", "/opt/orvexcore"):
            state[folder] = sorted(os.listdir(folder)) if os.path.isdir(folder) else None
        return state

    def test_install_runs_the_engine_on_its_data_folder_and_removal_keeps_it_until_purge(self):
        deb = the_package()
        root = self.root
        host_before = self.host_state()
        installed = root.dpkg("--install", deb)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(self.host_state(), host_before, "the install changed this host")

        # The service user, its data folder, and the unit enabled.
        users = {}
        with open(root.at("/etc/passwd")) as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                users[fields[0]] = fields
        self.assertIn("orvex", users)
        uid, gid = int(users["orvex"][2]), int(users["orvex"][3])
        self.assertLess(uid, 1000, "a system user")
        self.assertEqual(users["orvex"][5:], [DATA, "/usr/sbin/nologin"])
        status = os.stat(root.at(DATA))
        self.assertEqual((status.st_uid, status.st_gid, status.st_mode & 0o7777), (uid, gid, 0o750))
        self.assertEqual(os.readlink(root.at("/etc/systemd/system/multi-user.target.wants/orvex-core.service")),
                         UNIT)

        # What the unit names is where it looks for it.
        with open(root.at(UNIT)) as f:
            service = unit_settings(f.read())["Service"]
        engine = root.at(shlex.split(service["ExecStart"][0])[0])
        self.assertTrue(os.access(engine, os.X_OK))
        self.assertEqual(service["WorkingDirectory"], [DATA])
        speech = dict(v.split("=", 1) for v in service["Environment"])["ORVEX_SHERPA_ONNX_LIBRARY"]
        if os.path.exists(root.at(speech)):
            # onnxruntime is found beside it.
            linked = run(["ldd", root.at(speech)]).stdout
            self.assertIn("libonnxruntime.so => " + root.at(APP + "/lib/libonnxruntime.so"), linked)

        version = run([engine, "--version"])
        self.assertEqual((version.returncode, version.stdout), (0, "OrvexCore %s\n" % engine_version()))
        # As the service's user, on the service's data folder: clean, then a
        # settings file with a fault that the check must find there.
        as_service = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", engine,
                      "--data-dir", root.at(DATA), "--check-config"]
        checked = run(as_service)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("Settings in %s/" % root.at(DATA), checked.stdout)
        self.assertIn("No problems found.", checked.stdout)
        settings = root.at(DATA + "/audio_mixing_engine.ini")
        self.check_api_closed_to_the_network(engine, settings, (uid, gid))
        with open(settings, "w") as f:
            f.write("[system_config]\nrpc_port = 70000\n")
        os.chown(settings, uid, gid)
        faulty = run(as_service)
        self.assertEqual(faulty.returncode, 1)
        self.assertIn("rpc_port value '70000' is out of range", faulty.stdout)

        # Removal: the programs go, the data folder stays, the unit is masked.
        removed = root.dpkg("--remove", "orvex-core")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertFalse(os.path.exists(engine))
        self.assertTrue(os.path.exists(settings))
        self.assertEqual(os.readlink(root.at("/etc/systemd/system/orvex-core.service")), "/dev/null")
        # Purge: the data folder and every trace of the unit go too.
        purged = root.dpkg("--purge", "orvex-core")
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        self.assertFalse(os.path.exists(root.at(DATA)))
        left = [os.path.join(d, n) for d, _, names in os.walk(root.at("/etc/systemd")) for n in names]
        self.assertEqual(left, [])
        self.assertEqual(self.host_state(), host_before, "the removal changed this host")


    def check_api_closed_to_the_network(self, engine, settings, owner):
        """The first settings bind the API's TCP port to loopback: the installed engine, run as the
        service runs it, listens there alone, a host address of this machine refuses the port, and
        its check of the settings is clean."""
        with open(settings) as f:
            first = f.read()
        self.assertEqual(first, "[system_config]\nrpc_bind_address = 127.0.0.1\n")
        status = os.stat(settings)
        self.assertEqual((status.st_uid, status.st_gid, status.st_mode & 0o777), owner + (0o600,))
        data = os.path.dirname(settings)
        rpc_port, panel_port = free_ports(2)
        with open(settings, "a") as f:
            f.write("rpc_port = %d\n" % rpc_port)
        panel = os.path.join(data, "web_panel.ini")
        with open(panel, "w") as f:
            f.write("[web_panel]\nweb_port = %d\nwebrtc_udp_port = %d\n" % (panel_port, panel_port))
        os.chown(panel, *owner)
        folder = tempfile.mkdtemp(prefix="orvex-closed-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        log_path = os.path.join(folder, "engine.log")
        as_service = [shutil.which("setpriv"), "--reuid=%d" % owner[0], "--regid=%d" % owner[1], "--clear-groups"]
        with open(log_path, "wb") as log:
            running = subprocess.Popen(as_service + [engine, "--data-dir", data, "--no-startup-delay"],
                                       env={"PATH": folder, "HOME": data, "LANG": "C.UTF-8"}, stdout=log,
                                       stderr=subprocess.STDOUT, cwd=data)

        def engine_log():
            with open(log_path, errors="replace") as f:
                return f.read()

        try:
            listening = "gRPC Server listening on 127.0.0.1:%d " % rpc_port
            deadline = time.monotonic() + 60
            while listening not in engine_log() and running.poll() is None and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertIn(listening, engine_log())
            sockets = run(["ss", "-Hltn", "sport = :%d" % rpc_port]).stdout.split()
            self.assertEqual([s for s in sockets if s.endswith(":%d" % rpc_port)], ["127.0.0.1:%d" % rpc_port])
            with socket.create_connection(("127.0.0.1", rpc_port), timeout=5):
                pass
            addresses = run(["ip", "-o", "-4", "addr", "show", "scope", "global"]).stdout.split()
            hosts = [a.split("/")[0] for i, a in enumerate(addresses) if i > 0 and addresses[i - 1] == "inet"]
            for host in hosts[:1]:
                with self.assertRaises(ConnectionRefusedError, msg=host):
                    socket.create_connection((host, rpc_port), timeout=5).close()
            checked = run(as_service + [engine, "--data-dir", data, "--check-config"])
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertIn("No problems found.", checked.stdout)
        finally:
            running.terminate()
            try:
                running.wait(timeout=30)
            except subprocess.TimeoutExpired:
                running.kill()
                running.wait()
        os.remove(panel)


class InstalledQuickStartTest(unittest.TestCase):
    """The installed engine and client, run from a throw-away root, without this checkout."""

    def setUp(self):
        self.root = ThrowAwayRoot()
        self.addCleanup(self.root.close)
        self.engine = None
        self.network = LoopbackNamespace(self)

    def tearDown(self):
        if self.engine and self.engine.poll() is None:
            self.engine.terminate()
            try:
                self.engine.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.engine.kill()
                self.engine.wait()

    def test_the_installed_client_makes_the_quick_start_on_the_installed_engine(self):
        deb = the_package()
        root = self.root
        installed = root.dpkg("--install", deb)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        client = root.at(APP + "/orvex")
        self.assertEqual(os.readlink(root.at("/usr/bin/orvex")), APP + "/orvex")
        self.assertTrue(os.access(client, os.X_OK))
        self.assertTrue(os.path.exists(root.at("/usr/share/man/man1/orvex.1.gz")))
        with open(root.at("/etc/passwd")) as f:
            user = [line.split(":") for line in f if line.startswith("orvex:")][0]
        owner = (int(user[2]), int(user[3]))
        data = root.at(DATA)
        rpc_port, panel_port = free_ports(2)
        write_settings(data, rpc_port, panel_port, owner)

        # As the service runs it, but by hand: no ORVEX_SHERPA_ONNX_LIBRARY, the
        # programs found on no PATH of this checkout's, protoc nowhere.
        empty = tempfile.mkdtemp(prefix="orvex-path-")
        self.addCleanup(shutil.rmtree, empty, ignore_errors=True)
        environment = {"PATH": empty, "HOME": data, "LANG": "C.UTF-8"}
        as_service = [shutil.which("setpriv"), "--reuid=%d" % owner[0], "--regid=%d" % owner[1], "--clear-groups"]
        log_path = os.path.join(empty, "engine.log")
        with open(log_path, "wb") as log:
            self.engine = subprocess.Popen(self.network.within(as_service + [root.at(APP + "/OrvexCoreEngine"),
                                                                             "--data-dir", data, "--no-startup-delay"]),
                                           env=environment, stdout=log, stderr=subprocess.STDOUT, cwd=data)

        def engine_log():
            with open(log_path, errors="replace") as f:
                return f.read()

        def orvex(call):
            done = run(self.network.within(as_service + [client, "--data-dir", data] + call), env=environment, cwd=empty,
                       timeout=120)
            return done.returncode, done.stdout, done.stderr + engine_log()[-3000:]

        code, out, err = orvex(["--wait", "60", "grpc.health.v1.Health/Check"])
        self.assertEqual((code, json.loads(out or "{}").get("status")), (0, "SERVING"), err)
        check_quick_start(self, orvex)
        # The certificate the quick start made, trusted through the CA file the README names.
        ca_file = os.path.join(data, "certs/local-ca/ca.crt")
        self.assertTrue(os.path.exists(ca_file), sorted(os.listdir(os.path.join(data, "certs"))))
        deadline = time.monotonic() + 30
        while panel_answers(panel_port, ca_file, self.network.within) != "200" and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(panel_answers(panel_port, ca_file, self.network.within), "200", engine_log()[-3000:])

        # The speech library the package holds is found beside the program.
        speech = root.at(APP + "/lib/libsherpa-onnx-c-api.so")
        if os.path.exists(speech):
            self.assertIn("sherpa-onnx: version ", engine_log())
            self.assertIn(" loaded from " + speech + "\n", engine_log())
        self.engine.terminate()
        self.assertEqual(self.engine.wait(timeout=30), 0, engine_log()[-3000:])


class ContainerfileTest(unittest.TestCase):
    KNOWN = {"FROM", "ARG", "ENV", "COPY", "ADD", "RUN", "VOLUME", "WORKDIR", "USER", "EXPOSE", "HEALTHCHECK",
             "ENTRYPOINT", "CMD", "LABEL", "STOPSIGNAL", "SHELL", "ONBUILD"}

    def instructions(self):
        with open(os.path.join(SOURCE_DIR, "packaging/Containerfile")) as f:
            text = f.read()
        joined = re.sub(r"\\\n", " ", text)
        out = []
        for line in joined.splitlines():
            line = line.strip()
            if line and not line.startswith("#"):
                keyword, _, rest = line.partition(" ")
                out.append((keyword, rest.strip()))
        return out

    def test_containerfile_installs_the_package_and_runs_the_engine_on_its_volume(self):
        steps = self.instructions()
        self.assertTrue(all(keyword in self.KNOWN for keyword, _ in steps), steps)
        # The base is an argument: scripts/package --container gives the one it made.
        self.assertEqual(steps[0], ("ARG", "BASE=docker.io/library/debian:bookworm-slim"))
        self.assertEqual(steps[1], ("FROM", "${BASE}"))
        by = {}
        for keyword, rest in steps:
            by.setdefault(keyword, []).append(rest)
        self.assertEqual(len(by["ENTRYPOINT"]), 1)
        self.assertRegex(by["COPY"][0], r"^\$\{DEB\} /tmp/orvex-core\.deb$")
        self.assertTrue(any("apt-get install" in r and "/tmp/orvex-core.deb" in r for r in by["RUN"]))
        # With the certificate authorities, which the base image lacks and
        # the install without recommended packages would leave out.
        self.assertTrue(any("apt-get install" in r and " ca-certificates " in r for r in by["RUN"]))
        self.assertEqual(json.loads(by["VOLUME"][0]), [DATA])
        self.assertEqual(by["USER"], ["orvex"])
        ports = " ".join(by["EXPOSE"]).split()
        for port in ("50051/tcp", "8443/tcp", "8443/udp", "319/udp", "320/udp"):
            self.assertIn(port, ports)
        # Exec forms (JSON arrays), so the engine is PID 1 and gets the stop signal.
        entry = json.loads(by["ENTRYPOINT"][0])
        self.assertEqual(entry[0], APP + "/OrvexCoreEngine")
        self.assertEqual(entry[entry.index("--data-dir") + 1], DATA)
        health = by["HEALTHCHECK"][0]
        check = json.loads(health[health.index("CMD ") + 4:])
        self.assertEqual(check[0], APP + "/OrvexCoreEngine")
        self.assertEqual(check[-1], "--health-check")
        self.assertEqual(check[check.index("--data-dir") + 1], DATA)
        # The programs named are in the package.
        listing = run(["dpkg-deb", "--contents", the_package()]).stdout
        self.assertIn("." + APP + "/OrvexCoreEngine\n", listing)


def documented_run():
    """The install guide's podman run of the image, as arguments after "podman"."""
    with open(os.path.join(SOURCE_DIR, "docs/INSTALL.md")) as f:
        text = re.sub(r"\\\n\s*", "", f.read())
    line = re.search(r"^podman run -d --name orvex-core .*$", text, re.M).group(0)
    return shlex.split(line)[1:]


class ContainerImageTest(unittest.TestCase):
    """The image that scripts/package --container builds from the package, run as the install guide says."""
    NAME = "orvex-core-image-test"

    def setUp(self):
        for tool in ("podman", "runc", "debootstrap"):
            if shutil.which(tool) is None:
                self.skipTest("no %s here (scripts/packages/packaging.txt)" % tool)
        self.folder = tempfile.mkdtemp(prefix="orvex-image-", dir=BUILD_DIR or None)
        # A storage of the test's own, with plain copies of layers (no
        # overlay mounts left behind), and no systemd to ask.
        self.podman = ["podman", "--root", self.folder + "/storage", "--runroot", self.folder + "/run",
                       "--storage-driver", "vfs", "--runtime", shutil.which("runc"), "--cgroup-manager", "cgroupfs",
                       "--events-backend", "file"]
        probe = run(self.podman + ["info", "--format", "{{.Host.OCIRuntime.Name}}"])
        if probe.returncode != 0:
            self.skipTest("podman does not work here: " + (probe.stderr or probe.stdout)[-500:])
        # The guide's host network is the namespace's: the image is built on the host's.
        self.network = LoopbackNamespace(self)

    def tearDown(self):
        run(self.podman + ["rm", "-f", "-t", "0", self.NAME])
        run(self.podman + ["rmi", "-a", "-f"])
        shutil.rmtree(self.folder, ignore_errors=True)

    def build_image(self):
        """scripts/package --container into the test's folder; its Debian base is kept in the build folder."""
        # The image takes the package the fixture built, which the other cases judge.
        environment = dict(os.environ, ORVEX_PODMAN=" ".join(self.podman), ORVEX_PACKAGE_DEB=the_package(),
                           ORVEX_CONTAINER_BASE=os.path.join(BUILD_DIR, "tests", "packaging",
                                                             "debian-bookworm-minbase.tar"))
        built = run([os.path.join(SOURCE_DIR, "scripts/package"), "--container", BUILD_DIR, self.folder + "/out"],
                    env=environment, timeout=1200)
        if built.returncode != 0 and "debootstrap could not make the Debian 12 base" in built.stderr:
            self.skipTest("no Debian mirror to make the image's base from: " + built.stderr[-500:])
        self.assertEqual(built.returncode, 0, built.stdout[-3000:] + built.stderr[-3000:])
        lines = built.stdout.split()
        self.assertEqual(lines[-2], "orvexaudio/orvexcore:" + engine_version())
        return "localhost/orvexaudio/orvexcore:latest"

    def test_the_image_runs_the_engine_and_its_client_as_the_install_guide_says(self):
        image = self.build_image()
        inspected = json.loads(run(self.podman + ["inspect", image]).stdout)[0]
        config = inspected["Config"]
        self.assertEqual(config["User"], "orvex")
        self.assertIn("ORVEX_IN_CONTAINER=1", config["Env"])
        self.assertEqual(list(config["Volumes"]), [DATA])
        health_check = inspected.get("HealthCheck") or inspected.get("Healthcheck") or config.get("Healthcheck") or {}
        self.assertEqual(health_check.get("Test", [""])[-1], "--health-check", inspected)

        # The guide's command, with a folder of the test's for its volume and ports of the test's choosing.
        command = documented_run()
        self.assertIn("--ulimit", command)
        volume = command.index("-v") + 1
        self.assertEqual(command[volume], "orvex-data:" + DATA)
        data = self.folder + "/data"
        os.makedirs(data)
        command[volume] = data + ":" + DATA
        command[command.index("--name") + 1] = self.NAME
        command[-1] = image
        limits = [word for at, word in enumerate(command) if word == "--ulimit" or command[at - 1] == "--ulimit"]
        probe = run(self.podman + ["run", "--rm", "--network", "host"] + limits + ["--entrypoint", "id", image, "-u"])
        uid = probe.stdout.strip()
        self.assertRegex(uid, r"^[1-9][0-9]*$", probe.stderr)
        rpc_port, panel_port = free_ports(2)
        write_settings(data, rpc_port, panel_port, (int(uid), int(uid)))
        os.chown(data, int(uid), int(uid))
        started = run(self.network.within(self.podman + command))
        self.assertEqual(started.returncode, 0, started.stderr)
        logs = lambda: run(self.podman + ["logs", self.NAME]).stderr + run(self.podman + ["logs", self.NAME]).stdout

        def orvex(call):
            done = run(self.network.within(self.podman + ["exec", self.NAME, "orvex"] + call), timeout=120)
            return done.returncode, done.stdout, done.stderr + logs()[-3000:]

        code, out, err = orvex(["--wait", "60", "grpc.health.v1.Health/Check"])
        self.assertEqual((code, json.loads(out or "{}").get("status")), (0, "SERVING"), err)
        health = run(self.network.within(self.podman + ["healthcheck", "run", self.NAME]))
        self.assertEqual(health.returncode, 0, health.stdout + health.stderr + logs())
        # OpenSSL's store of certificate authorities, against which the
        # engine's HTTPS clients verify public servers, is in the image.
        store = run(self.podman + ["exec", self.NAME, "test", "-s", "/usr/lib/ssl/cert.pem"])
        self.assertEqual(store.returncode, 0, "the image has no certificate authorities for OpenSSL")
        pid1 = run(self.podman + ["exec", self.NAME, "cat", "/proc/1/cmdline"]).stdout.split("\0")
        self.assertEqual(pid1[0], APP + "/OrvexCoreEngine")
        self.assertIn("[Container] Running in a container on a Linux host", logs())
        check_quick_start(self, orvex)
        ca_file = os.path.join(data, "certs/local-ca/ca.crt")
        deadline = time.monotonic() + 30
        while panel_answers(panel_port, ca_file, self.network.within) != "200" and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(panel_answers(panel_port, ca_file, self.network.within), "200", logs()[-3000:])
        # A stop is a normal stop of the engine.
        stopped = run(self.podman + ["stop", "-t", "30", self.NAME], timeout=60)
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        code = run(self.podman + ["inspect", self.NAME, "--format", "{{.State.ExitCode}}"]).stdout.strip()
        self.assertEqual(code, "0", logs())


if __name__ == "__main__":
    unittest.main(verbosity=2)
