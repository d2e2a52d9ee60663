#!/usr/bin/python3
"""What scripts/run-engine builds (the orvex_run target of a build folder): the
engine program and the API client's descriptor set, and nothing of the suites
or the benchmarks, read from the build's own graph (ninja -t query, -t inputs).

  run_engine_target_test.py BUILD_FOLDER SOURCE_FOLDER"""

import os
import subprocess
import sys
import unittest

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
SOURCE = sys.argv[2] if len(sys.argv) > 2 else "."


def ninja(*arguments):
    return subprocess.run(["ninja", "-C", BUILD, "-t", *arguments], capture_output=True, text=True, check=True).stdout


class RunEngineTarget(unittest.TestCase):
    def test_the_engine_and_the_descriptor_set_are_built(self):
        query = ninja("query", "orvex_run").split()
        self.assertIn("engine/OrvexCoreEngine", query)
        self.assertIn("proto/orvex_api_descriptor_set", query)

    def test_nothing_of_the_suites_or_benchmarks_is_built(self):
        inputs = ninja("inputs", "orvex_run").split()
        self.assertGreater(len(inputs), 100, "the engine's objects are among the inputs")
        folders = ("tests/", "benchmarks/", os.path.join(os.path.abspath(SOURCE), "tests") + "/",
                   os.path.join(os.path.abspath(SOURCE), "benchmarks") + "/")
        built_for_tests = [path for path in inputs if path.startswith(folders)]
        self.assertEqual(built_for_tests, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
