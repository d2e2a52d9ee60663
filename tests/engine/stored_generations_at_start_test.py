#!/usr/bin/python3
"""The engine program restarted on its own data folder after its files of state
were damaged as a fault of the disk leaves them (their modification times
unchanged): each file is cut to half, emptied, replaced by random bytes of its
length, or has one byte flipped in the middle. The files are the stored
configuration, the panel users, the directory sign-in settings, the API keys,
the revoked certificates and the core id, each written by the engine through its own API (the core id at
its first start). Each damaged file is kept aside as it was found and replaced
by its last good generation: the engine starts with what that generation
holds and raises the file's condition naming both, a WARNING. With the earlier
generation damaged too, the engine starts without the file, with an ALARM that
is raised again at every start until the kept file is removed. No case starts
silently empty. Also: the stored configuration damaged after 300 saved party
lines comes back with the last good generation's lines and the change
journalled beside it (as every damaged configuration does: its last change is
kept with its previous generation); the core's active TLS
certificate version, its certificate or key damaged in each way, gives way to
the version before it with a WARNING naming both, or with that one damaged too
is refused with an ALARM and the engine reports no certificate; a scheduled
event's file damaged in each way comes back from its generation before the
last change with a WARNING naming both; the outcome of the last update
damaged in each way comes back from its generation before the last install
with a WARNING, and a record of a pending install that is not one is refused
with an ALARM, kept aside as found; no damaged file is changed.
  stored_generations_at_start_test.py ENGINE_PATH"""

import glob
import json
import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from engine_under_test import EngineUnderTest  # noqa: E402
import owned_processes  # noqa: E402
from free_ports import free_port_block  # noqa: E402

ENGINE = None
WARNING = "SYSTEM_EVENT_SEVERITY_WARNING"
ALARM = "SYSTEM_EVENT_SEVERITY_ALARM"
# How long a change may take to reach its file (the configuration is saved
# a moment after the answer).
SAVED_WITHIN = 20.0
SCHEDULER_PORTS = 16


def flip_middle(good):
    middle = len(good) // 2
    return good[:middle] + bytes([good[middle] ^ 0x01]) + good[middle + 1:]


DAMAGES = [
    ("cut to half", lambda good: good[:len(good) // 2]),
    ("emptied", lambda good: b""),
    ("random bytes of the same length", lambda good: bytes(random.Random(7).randrange(256) for _ in good)),
    ("one flipped byte in the middle", flip_middle),
]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def damage_in_place(path, bytes_):
    """Writes the bytes over the file and gives it back its modification time."""
    info = os.stat(path)
    with open(path, "r+b") as f:
        f.write(bytes_)
        f.truncate(len(bytes_))
    os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns))


class Engine:
    """The engine on one data folder across restarts."""

    def __init__(self):
        self.under_test = EngineUnderTest(ENGINE)
        self.data = self.under_test.data
        # No mesh: the users come back from their file alone, not from the mesh's state.
        with open(os.path.join(self.data, "intramesh.ini"), "w") as ini:
            ini.write("[intramesh]\nenabled = false\n")
        # The scheduler's ports: a leased block, so that a held event's ports are leased too.
        self.scheduler_ports = free_port_block(SCHEDULER_PORTS)
        with open(os.path.join(self.data, "audio_mixing_engine.ini"), "a") as ini:
            ini.write("[scheduler]\nscheduler_port_range_start = %d\nscheduler_port_range_end = %d\n"
                      % (self.scheduler_ports, self.scheduler_ports + SCHEDULER_PORTS - 1))
        self.api = None

    def start(self):
        self.under_test.start()
        self.under_test.wait_for_socket()
        self.api = self.under_test.api()
        # What the folder held is read back only once the engine says it is restored.
        self.under_test.wait_serving(self.api)

    def stop(self):
        if self.api is not None:
            self.api.channel.close()
            self.api = None
        if self.under_test.process is not None:
            owned_processes.stop(self.under_test.process, timeout=20)
            self.under_test.log.close()
            self.under_test.process = None

    def close(self):
        self.stop()
        self.under_test.stop()

    def call(self, service, method, request=None):
        code, reply, details = self.api.call_dict(service, method, request)
        if reply is None:
            raise AssertionError("%s/%s: %s %s\n%s" % (service, method, code, details, self.under_test.log_tail()))
        return reply

    def conditions(self):
        reply = self.call("SystemEventService", "GetActiveConditions")
        return {c["condition_id"]: c for c in reply.get("conditions", [])}

    def path(self, name):
        return os.path.join(self.data, name)


class Store:
    """One file of state: how to change it through the API and what it holds, as
    the API lists it and as its file holds it."""

    def __init__(self, name, condition, change, listed, stored, journalled=False):
        self.name, self.condition, self.change, self.listed, self.stored = name, condition, change, listed, stored
        # The file's last change is journalled beside its previous generation,
        # so a damaged file comes back whole, its last change included.
        self.journalled = journalled


def line_ids(document):
    return sorted(line.get("party_line_id", 0) for line in document.get("partyLines", []))


STORES = [
    Store("default.config.json", "config/stored_set_aside",
          lambda e, n: e.call("PartyLineService", "AddPartyLines",
                              {"partylines": [{"party_line_id": 100 + n, "party_line_name": "Line %d" % n}]}),
          lambda e: sorted(line["party_line_id"] for line in
                           e.call("PartyLineService", "GetPartyLines").get("partylines", [])),
          lambda text: line_ids(json.loads(text)), journalled=True),
    Store("web_users.json", "web_users/users_file",
          lambda e, n: e.call("WebUserService", "CreateUser", {"user_id": "user%d" % n}),
          lambda e: sorted(u["user_id"] for u in e.call("WebUserService", "GetUsers").get("users", [])),
          lambda text: sorted(u["userId"] for u in json.loads(text)["users"])),
    Store("web_directory.json", "web_users/directory_file",
          lambda e, n: e.call("WebUserService", "SetDirectoryConfig",
                              {"config": {"enabled": False, "domain": "site%d.example" % n}}),
          lambda e: e.call("WebUserService", "GetDirectoryConfig")["domain"],
          lambda text: json.loads(text)["domain"]),
    Store(os.path.join("auth", "api_keys.json"), "grpc_auth/stored_api_keys",
          lambda e, n: e.call("AuthService", "CreateApiKey", {"name": "key%d" % n, "role": 1}),
          lambda e: sorted(k["id"] for k in e.call("AuthService", "ListApiKeys").get("keys", [])),
          lambda text: sorted(k["id"] for k in json.loads(text))),
    Store(os.path.join("auth", "revoked_certificates.json"), "grpc_auth/stored_revoked_certificates",
          lambda e, n: e.call("AuthService", "RevokeCertificate", {"serial": "%X" % (0xA000 + n)}),
          lambda e: sorted(c["serial"] for c in e.call("AuthService", "ListRevokedCertificates")
                           .get("certificates", [])),
          lambda text: sorted(c["serial"] for c in json.loads(text))),
    # Written once, at the first start: its previous generation is a copy.
    Store(os.path.join("auth", "core_id"), "grpc_auth/stored_core_id", None,
          lambda e: e.call("AuthService", "GetAuthStatus")["core_id"],
          lambda text: text.decode().strip()),
]


class StoredGenerationsAtStart(unittest.TestCase):
    def setUp(self):
        self.engine = Engine()
        self.addCleanup(self.engine.close)
        self.engine.start()
        self.round = 0
        self.events = 0

    def change_every_store(self):
        """One change in each store, waited for until its file holds it."""
        self.round += 1
        for store in STORES:
            if store.change:
                store.change(self.engine, self.round)
        deadline = time.monotonic() + SAVED_WITHIN
        for store in STORES:
            if not store.change:
                continue
            while self.listed_in_file(store) != self.listed(store):
                self.assertLess(time.monotonic(), deadline, "%s was not saved" % store.name)
                time.sleep(0.05)

    def listed(self, store):
        return store.listed(self.engine)

    def listed_in_file(self, store, suffix=""):
        path = self.engine.path(store.name) + suffix
        return store.stored(read(path)) if os.path.exists(path) else None

    def kept(self, store, mark):
        return sorted(glob.glob(self.engine.path(store.name) + mark + "*"))

    def test_each_damaged_file_is_replaced_by_its_last_good_generation(self):
        # A first change, so that every later one leaves a generation that holds something.
        self.change_every_store()
        for damage_name, damage in DAMAGES:
            with self.subTest(damage_name):
                self.change_every_store()
                self.engine.stop()
                expected, damaged, good = {}, {}, {}
                for store in STORES:
                    path = self.engine.path(store.name)
                    good[store.name] = read(path + ".prev")
                    expected[store.name] = store.stored(read(path) if store.journalled else good[store.name])
                    damaged[store.name] = damage(read(path))
                    damage_in_place(path, damaged[store.name])
                kept_before = {store.name: self.kept(store, ".damaged-") for store in STORES}
                self.engine.start()
                active = self.engine.conditions()
                for store in STORES:
                    path = self.engine.path(store.name)
                    self.assertEqual(self.listed(store), expected[store.name], store.name)
                    self.assertTrue(expected[store.name], "%s: the good generation holds something" % store.name)
                    kept = [k for k in self.kept(store, ".damaged-") if k not in kept_before[store.name]]
                    self.assertEqual(len(kept), 1, (store.name, os.listdir(os.path.dirname(path))))
                    self.assertEqual(read(kept[0]), damaged[store.name], "%s kept as found" % store.name)
                    if store.journalled:
                        deadline = time.monotonic() + SAVED_WITHIN
                        while self.listed_in_file(store) != expected[store.name]:
                            self.assertLess(time.monotonic(), deadline, "%s was not written again" % store.name)
                            time.sleep(0.05)
                    else:
                        self.assertEqual(read(path), good[store.name], "%s holds its good generation" % store.name)
                    condition = active.get(store.condition)
                    self.assertIsNotNone(condition, (store.name, sorted(active)))
                    self.assertEqual(condition["severity"], WARNING, condition)
                    self.assertIn(kept[0], condition["detail"])
                    self.assertIn(path + ".prev", condition["detail"])

    def test_a_damaged_file_without_a_good_generation_is_refused_until_the_kept_file_goes(self):
        self.change_every_store()
        self.change_every_store()
        self.engine.stop()
        damaged = {}
        for store in STORES:
            path = self.engine.path(store.name)
            damaged[store.name] = flip_middle(read(path))
            damage_in_place(path, damaged[store.name])
            damage_in_place(path + ".prev", read(path + ".prev")[:5])
        self.engine.start()
        active = self.engine.conditions()
        for store in STORES:
            kept = self.kept(store, ".refused-")
            self.assertEqual(len(kept), 1, store.name)
            self.assertEqual(read(kept[0]), damaged[store.name], "%s kept as found" % store.name)
            condition = active.get(store.condition)
            self.assertIsNotNone(condition, (store.name, sorted(active)))
            self.assertEqual(condition["severity"], ALARM, condition)
            self.assertIn(kept[0], condition["detail"])
        # It stays at the next start, though the engine has saved its stores anew meanwhile.
        self.change_every_store()
        self.engine.stop()
        self.engine.start()
        active = self.engine.conditions()
        for store in STORES:
            condition = active.get(store.condition)
            self.assertIsNotNone(condition, (store.name, sorted(active)))
            self.assertEqual(condition["severity"], ALARM, condition)
            self.assertIn(self.kept(store, ".refused-")[0], condition["detail"])
            # The file read this time: the title speaks of the kept copy only.
            self.assertIn("was refused at an earlier start", condition["title"], store.name)
        # The operator has looked at the kept files and removes them.
        self.engine.stop()
        for store in STORES:
            for kept in self.kept(store, ".refused-"):
                os.remove(kept)
        self.engine.start()
        active = self.engine.conditions()
        for store in STORES:
            self.assertNotIn(store.condition, active, store.name)

    def certificate_status(self):
        return self.engine.call("CertificateService", "GetCertificateStatus")

    def generate_certificate(self):
        reply = self.engine.call("CertificateService", "GenerateCertificates", {"common_name": "studio-core"})
        self.assertEqual(reply.get("error", ""), "", reply)
        return os.path.realpath(self.engine.path(os.path.join("certs", "current")))

    def test_a_damaged_active_certificate_gives_way_to_the_version_before_it_or_is_refused(self):
        current = self.engine.path(os.path.join("certs", "current"))
        for file in ("server.crt", "server.key"):
            for damage_name, damage in DAMAGES:
                with self.subTest(file=file, damage=damage_name):
                    earlier = self.generate_certificate()
                    earlier_fingerprint = self.certificate_status()["certificate"]["sha256_fingerprint"]
                    newest = self.generate_certificate()
                    self.assertNotEqual(newest, earlier)
                    self.engine.stop()
                    newest_damaged = damage(read(os.path.join(newest, file)))
                    damage_in_place(os.path.join(newest, file), newest_damaged)
                    self.engine.start()
                    self.assertEqual(os.path.realpath(current), earlier)
                    self.assertEqual(read(os.path.join(newest, file)), newest_damaged, "kept as found")
                    status = self.certificate_status()
                    self.assertEqual(status["certificate"]["sha256_fingerprint"], earlier_fingerprint)
                    condition = self.engine.conditions().get("certificates/damaged")
                    self.assertIsNotNone(condition)
                    self.assertEqual(condition["severity"], WARNING, condition)
                    self.assertIn(newest + " " + file, condition["detail"])
                    self.assertIn(earlier, condition["detail"])

                    # The version before it damaged too: none is good.
                    self.engine.stop()
                    earlier_damaged = damage(read(os.path.join(earlier, file)))
                    damage_in_place(os.path.join(earlier, file), earlier_damaged)
                    self.engine.start()
                    self.assertEqual(os.path.realpath(current), earlier)
                    self.assertEqual(read(os.path.join(earlier, file)), earlier_damaged, "kept as found")
                    self.assertEqual(read(os.path.join(newest, file)), newest_damaged, "kept as found")
                    status = self.certificate_status()
                    self.assertEqual(status.get("certificate_file", ""), "", status)
                    self.assertNotIn("certificate", status)
                    condition = self.engine.conditions().get("certificates/damaged")
                    self.assertIsNotNone(condition)
                    self.assertEqual(condition["severity"], ALARM, condition)
                    self.assertIn(earlier + " " + file, condition["detail"])

    def prepare_held_event(self, event_id):
        """An event an hour ahead (it opens no sockets until then) on the leased ports, then made longer."""
        base = self.engine.scheduler_ports + 2 * self.events
        self.events += 1
        now = int(time.time() * 1000)
        reply = self.engine.call("SchedulerService", "PrepareEvent", {
            "event_id": event_id, "event_name": "Show " + event_id, "admin_now_utc_ms": now,
            "start_utc_ms": now + 3_600_000, "total_duration_seconds": 600,
            "party_lines": [{"party_line_key": "main", "label": "Main",
                             "format": {"number_of_channels": 1, "sample_rate": 48000, "codec": 2, "packet_time": 3},
                             "peers": [{"peer_key": "p1", "peer_label": "Site p1", "send_to_ip_address": "127.0.0.1",
                                        "send_to_port": base + 1, "listen_port": base, "transport_protocol": 1}]}]})
        self.assertEqual(reply.get("status"), "EVENT_ACTION_STATUS_SUCCESS", reply)
        reply = self.engine.call("SchedulerService", "ExtendEvent", {
            "event_id": event_id, "admin_now_utc_ms": int(time.time() * 1000), "start_utc_ms": now + 3_600_000,
            "total_duration_seconds": 900})
        self.assertEqual(reply.get("status"), "EVENT_ACTION_STATUS_SUCCESS", reply)

    def event_durations(self):
        events = self.engine.call("SchedulerService", "QueryEvents").get("events", [])
        return {e["event_id"]: int(e["total_duration_seconds"]) for e in events}

    def test_a_damaged_event_file_comes_back_from_its_generation_before_the_last_change(self):
        for n, (damage_name, damage) in enumerate(DAMAGES):
            with self.subTest(damage_name):
                event_id = "held%d" % n
                self.prepare_held_event(event_id)
                self.assertEqual(self.event_durations().get(event_id), 900)
                self.engine.stop()
                path = self.engine.path(os.path.join("events", event_id + ".json"))
                good = read(path + ".prev")
                self.assertEqual(json.loads(good)["totalDurationSeconds"], 600)
                damaged = damage(read(path))
                damage_in_place(path, damaged)
                self.engine.start()
                self.assertEqual(self.event_durations().get(event_id), 600)
                kept = glob.glob(path + ".damaged-*")
                self.assertEqual(len(kept), 1, os.listdir(os.path.dirname(path)))
                self.assertEqual(read(kept[0]), damaged, "kept as found")
                condition = self.engine.conditions().get("scheduler/stored_event/" + event_id)
                self.assertIsNotNone(condition)
                self.assertEqual(condition["severity"], WARNING, condition)
                self.assertIn(kept[0], condition["detail"])
                self.assertIn(path + ".prev", condition["detail"])

    def wait_for_lines(self, document, count):
        deadline = time.monotonic() + SAVED_WITHIN
        while not os.path.exists(document) or len(line_ids(json.loads(read(document)))) != count:
            self.assertLess(time.monotonic(), deadline, "%d lines were not saved" % count)
            time.sleep(0.05)

    def test_the_configuration_damaged_after_300_saved_lines_comes_back_from_its_last_good_generation(self):
        document = self.engine.path("default.config.json")
        for n in range(300):
            self.engine.call("PartyLineService", "AddPartyLines",
                             {"partylines": [{"party_line_id": 1000 + n, "party_line_name": "Line %03d" % n}]})
        self.wait_for_lines(document, 300)
        # One change more: the generation before it holds the 300 lines.
        self.engine.call("PartyLineService", "AddPartyLines",
                         {"partylines": [{"party_line_id": 2000, "party_line_name": "Latest"}]})
        self.wait_for_lines(document, 301)
        self.engine.stop()
        good = json.loads(read(document + ".prev"))
        self.assertEqual(line_ids(good), list(range(1000, 1300)))
        damaged = flip_middle(read(document))
        damage_in_place(document, damaged)
        self.engine.start()
        lines = self.engine.call("PartyLineService", "GetPartyLines").get("partylines", [])
        # The good generation and the change journalled beside it.
        self.assertEqual(sorted(line["party_line_id"] for line in lines), line_ids(good) + [2000])
        self.assertEqual(sorted(line["party_line_name"] for line in lines),
                         sorted([line["party_line_name"] for line in good["partyLines"]] + ["Latest"]))
        condition = self.engine.conditions().get("config/stored_set_aside")
        self.assertIsNotNone(condition)
        self.assertEqual(condition["severity"], WARNING, condition)
        kept = glob.glob(document + ".damaged-*")
        self.assertEqual(len(kept), 1)
        self.assertEqual(read(kept[0]), damaged)
        self.assertIn(kept[0], condition["detail"])
        self.assertIn(document + ".prev", condition["detail"])

    def finish_install(self, version):
        """A start after an install of the version was handed over, which keeps its outcome."""
        self.engine.stop()
        os.makedirs(self.engine.path("updates"), exist_ok=True)
        with open(self.engine.path("updates/pending_install.json"), "w") as f:
            f.write(json.dumps({"version": version}))
        self.engine.start()
        status = self.engine.call("UpdateService", "GetUpdateStatus")
        self.assertEqual(status.get("last_result_version"), version, status)

    def test_the_outcome_of_the_last_update_comes_back_from_its_generation_before_the_last_install(self):
        path = self.engine.path("updates/last_result.json")
        for damage_name, damage in DAMAGES:
            with self.subTest(damage_name):
                self.finish_install("0.0.1")
                self.finish_install("0.0.2")
                self.engine.stop()
                good = read(path + ".prev")
                self.assertEqual(json.loads(good)["version"], "0.0.1")
                damaged = damage(read(path))
                damage_in_place(path, damaged)
                before = set(glob.glob(path + ".damaged-*"))
                self.engine.start()
                status = self.engine.call("UpdateService", "GetUpdateStatus")
                self.assertEqual(status.get("last_result_version"), "0.0.1", status)
                kept = sorted(set(glob.glob(path + ".damaged-*")) - before)
                self.assertEqual(len(kept), 1, os.listdir(os.path.dirname(path)))
                self.assertEqual(read(kept[0]), damaged, "kept as found")
                self.assertEqual(read(path), good)
                condition = self.engine.conditions().get("update/stored_last_result")
                self.assertIsNotNone(condition)
                self.assertEqual(condition["severity"], WARNING, condition)
                self.assertIn(kept[0], condition["detail"])
                self.assertIn(path + ".prev", condition["detail"])

        # A record of a pending install that is no record: refused, never taken as none.
        self.engine.stop()
        pending = self.engine.path("updates/pending_install.json")
        with open(pending, "wb") as f:
            f.write(b"{\"version\": \"0.0")
        self.engine.start()
        condition = self.engine.conditions().get("update/stored_pending_install")
        self.assertIsNotNone(condition)
        self.assertEqual(condition["severity"], ALARM, condition)
        kept = glob.glob(pending + ".refused-*")
        self.assertEqual(len(kept), 1, os.listdir(os.path.dirname(pending)))
        self.assertEqual(read(kept[0]), b"{\"version\": \"0.0", "kept as found")
        self.assertIn(kept[0], condition["detail"])


if __name__ == "__main__":
    ENGINE = sys.argv.pop(1)
    unittest.main()
