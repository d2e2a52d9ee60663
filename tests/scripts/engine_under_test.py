"""The engine program on a fresh data folder of its own, for the tests of the
scripts: XDG_DATA_HOME points at a temporary folder, so the engine's default
data folder ("OrvexCore" in it) and the scripts' default socket are the
test's, and the settings files name ports the test chose."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from api_client import Api, LogFile  # noqa: E402
from free_ports import free_port, free_port_block  # noqa: E402
import owned_processes  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def free_tcp_and_udp_port():
    """A port leased for both TCP and UDP (the panel's HTTPS and WebRTC share one)."""
    return free_port(socket.SOCK_STREAM)


class EngineUnderTest:
    def __init__(self, engine_path, web_panel_extra=""):
        self.engine_path = engine_path
        self.home = tempfile.mkdtemp(prefix="orvex-scripts-")
        self.data = os.path.join(self.home, "OrvexCore")
        os.makedirs(self.data, mode=0o700)
        self.rpc_port = free_port(socket.SOCK_STREAM)
        self.panel_port = free_tcp_and_udp_port()
        # Every listener on a port of its own: the engine's defaults (Raft 50151, SIP 5060) would be
        # taken by the other engines of a parallel run.
        with open(os.path.join(self.data, "audio_mixing_engine.ini"), "w") as ini:
            ini.write("[system_config]\nrpc_port = %d\nsip_port = %d\n" % (self.rpc_port, free_port_block(1)))
        with open(os.path.join(self.data, "intramesh.ini"), "w") as ini:
            ini.write("[intramesh]\nraft_endpoint = :%d\n" % free_port(socket.SOCK_STREAM))
        with open(os.path.join(self.data, "web_panel.ini"), "w") as ini:
            ini.write("[web_panel]\nweb_port = %d\nwebrtc_udp_port = %d\n%s"
                      % (self.panel_port, self.panel_port, web_panel_extra))
        self.env = dict(os.environ, XDG_DATA_HOME=self.home)
        self.log_path = os.path.join(self.home, "engine.log")
        self.process = None

    def start(self, args=("--no-startup-delay",)):
        """Starts the engine with args (on its default data folder, the test's)."""
        self.log = open(self.log_path, "ab")
        self.process = owned_processes.popen([self.engine_path] + list(args), env=self.env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        return self.process

    def wait_for_socket(self, timeout=60):
        socket_path = os.path.join(self.data, "grpc.sock")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(socket_path):
                return socket_path
            if self.process is not None and self.process.poll() is not None:
                raise RuntimeError("the engine ended with %s:\n%s" % (self.process.returncode, self.log_tail()))
            time.sleep(0.1)
        raise RuntimeError("no local socket after %d s:\n%s" % (timeout, self.log_tail()))

    def log_file(self):
        """The engine's output as a LogFile, read from its start: waited on, judged absent up to a marker."""
        return LogFile(self.log_path)

    def api(self):
        """A client of the engine's local socket (for the log's markers)."""
        return Api(os.path.join(self.data, "grpc.sock"))

    def wait_serving(self, api, timeout=60):
        """Waits until the health service answers SERVING: the API answers while the stored state is being
        restored, the health service only once it is back."""
        check = api.channel.unary_unary("/grpc.health.v1.Health/Check")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if check(b"", timeout=5) == b"\x08\x01":  # status: SERVING
                    return
            except Exception:  # noqa: BLE001 - not answering yet
                pass
            time.sleep(0.05)
        raise RuntimeError("not SERVING after %d s:\n%s" % (timeout, self.log_tail()))

    def log_tail(self, lines=40):
        """The last lines of the engine's output so far: for failure messages."""
        try:
            with open(self.log_path, "rb") as f:
                return "\n".join(f.read().decode("utf-8", "replace").splitlines()[-lines:])
        except OSError:
            return ""

    def stop(self):
        if self.process is not None:
            owned_processes.stop(self.process, timeout=20)
            self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)
