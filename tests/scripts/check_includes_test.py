#!/usr/bin/python3
"""scripts/check-includes on small trees of its own: an include across a folder
boundary that the libraries do not allow is refused, an allowed one passes,
and a cycle of libraries is refused."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-includes")


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as out:
        out.write(textwrap.dedent(text))


def tree(root, mesh_deps, raft_deps, raft_source):
    """engine/mesh (orvex_mesh) with engine/mesh/raft (orvex_raft) inside it,
    and engine/net (orvex_net) beside them."""
    write(root, "engine/CMakeLists.txt", "orvex_add_subfolders()\n")
    write(root, "engine/net/CMakeLists.txt", "orvex_area_library(orvex_net SOURCES Socket.cpp)\n")
    write(root, "engine/net/Socket.h", "#pragma once\nstruct Socket {};\n")
    write(root, "engine/net/Socket.cpp", '#include "net/Socket.h"\n')
    write(root, "engine/mesh/CMakeLists.txt",
          f"orvex_area_library(orvex_mesh SOURCES MeshShares.cpp DEPS {mesh_deps})\norvex_add_subfolders()\n")
    write(root, "engine/mesh/MeshShares.h", "#pragma once\nstruct MeshShares {};\n")
    write(root, "engine/mesh/MeshShares.cpp", '#include "mesh/MeshShares.h"\n')
    write(root, "engine/mesh/raft/CMakeLists.txt",
          f"orvex_area_library(orvex_raft SOURCES RaftWorker.cpp DEPS {raft_deps})\n")
    write(root, "engine/mesh/raft/RaftWorker.h", "#pragma once\nstruct RaftWorker {};\n")
    write(root, "engine/mesh/raft/RaftWorker.cpp", raft_source)


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckIncludesTest(unittest.TestCase):
    def test_includes_across_folders(self):
        raft_uses_net = '#include "mesh/raft/RaftWorker.h"\n#include "mesh/MeshShares.h"\n#include "net/Socket.h"\n'
        cases = [
            # (what, mesh deps, raft deps, raft source, refused, text in the report)
            ("allowed by the libraries", "Threads::Threads", "orvex_mesh orvex_net", raft_uses_net, False, ""),
            ("through another library", "orvex_net", "orvex_mesh", raft_uses_net, False, ""),
            ("a sibling folder not depended on", "Threads::Threads", "orvex_mesh", raft_uses_net, True,
             'engine/mesh/raft/RaftWorker.cpp:3: #include "net/Socket.h": orvex_raft does not depend on orvex_net'),
            ("the parent folder not depended on", "orvex_net", "orvex_net", raft_uses_net, True,
             'engine/mesh/raft/RaftWorker.cpp:2: #include "mesh/MeshShares.h": orvex_raft does not depend on orvex_mesh'),
            ("a cycle of libraries", "orvex_raft", "orvex_mesh", '#include "mesh/raft/RaftWorker.h"\n', True,
             "cycle: orvex_mesh -> orvex_raft -> orvex_mesh"),
        ]
        for what, mesh_deps, raft_deps, source, refused, report in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree(root, mesh_deps, raft_deps, source)
                result = run(root)
                self.assertEqual(result.returncode, 1 if refused else 0, result.stdout + result.stderr)
                self.assertIn(report, result.stdout)

    def test_a_child_folder_is_its_own_boundary(self):
        # The mesh library including a header of mesh/raft needs the Raft library.
        with tempfile.TemporaryDirectory() as root:
            tree(root, "orvex_net", "orvex_net", '#include "mesh/raft/RaftWorker.h"\n')
            write(root, "engine/mesh/MeshShares.cpp", '#include "mesh/MeshShares.h"\n#include "mesh/raft/RaftWorker.h"\n')
            result = run(root)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn('engine/mesh/MeshShares.cpp:2: #include "mesh/raft/RaftWorker.h": orvex_mesh does not depend on '
                          "orvex_raft (engine/mesh/raft)", result.stdout)

    def test_no_area_reaches_up_into_the_api(self):
        # The API's libraries may use any area; an area may neither include an
        # API header nor depend on an API library, while the lifecycle at
        # engine/ builds the services and may do both.
        cases = [
            # (what, net's deps, net's source, lifecycle source, refused, text in the report)
            ("the API using an area", "Threads::Threads", "", "", False, ""),
            ("an area including an API header", "Threads::Threads", '#include "RpcServer/audio/Service.h"\n', "", True,
             'engine/net/Socket.cpp:1: #include "RpcServer/audio/Service.h": a header of the API above every area'),
            ("an area depending on an API library", "orvex_audio_services", "", "", True,
             "engine/net: orvex_net depends on orvex_audio_services, a library of the API above it"),
            ("the lifecycle building the services", "Threads::Threads", "", '#include "RpcServer/audio/Service.h"\n',
             False, ""),
        ]
        for what, net_deps, net_source, lifecycle_source, refused, report in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                tree(root, "Threads::Threads", "Threads::Threads", '#include "mesh/raft/RaftWorker.h"\n')
                write(root, "engine/CMakeLists.txt",
                      "orvex_add_subfolders()\norvex_area_library(orvex_engine SOURCES Engine.cpp DEPS orvex_audio_services)\n")
                write(root, "engine/Engine.cpp", lifecycle_source)
                write(root, "engine/RpcServer/audio/CMakeLists.txt",
                      "orvex_area_library(orvex_audio_services SOURCES Service.cpp DEPS orvex_mesh)\n")
                write(root, "engine/RpcServer/audio/Service.h", "#pragma once\nstruct Service {};\n")
                write(root, "engine/RpcServer/audio/Service.cpp",
                      '#include "RpcServer/audio/Service.h"\n#include "mesh/MeshShares.h"\n')
                write(root, "engine/net/CMakeLists.txt", f"orvex_area_library(orvex_net SOURCES Socket.cpp DEPS {net_deps})\n")
                write(root, "engine/net/Socket.cpp", net_source)
                result = run(root)
                self.assertEqual(result.returncode, 1 if refused else 0, result.stdout + result.stderr)
                self.assertIn(report, result.stdout)

    def test_the_checkout_itself_passes(self):
        result = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
