"""Client of PanelLineProcessTest: N browser panels on one party line of the
running engine, each its own user with python3-aiortc as its WebRTC peer,
talking a tone of its own frequency (300 + 45 x its number, Hz) and
listening to the line. The panels run in worker processes of this script (so
that the browsers' own work is spread over the host's CPUs); every worker
records what its panels hear over the same window and reports it.

    SOCKET DATA_FOLDER PORT PANELS SECONDS

A panel passes when what it heard is continuous (at least 97 % of the
window's samples, no 10 ms block without audio), every other member's tone,
its median level over 200 ms blocks, is within 3 dB of the median of all
pairs, which is itself within 3 dB of the level sent, no block has a member 6
dB under its level, and its own tone is not in its ear. Prints one line per panel
that fails and "line: ok" when none does.
"""

import asyncio
import json
import math
import os
import subprocess
import sys
import time

import numpy

import owned_processes
from aiortc_tone import RATE
from orvex_grpc import Engine
from panel_protocol_client import Panel, Peer, call, fail, make_user

AMPLITUDE = 800  # of 32767: -32 dBFS, so that 63 tones together stay clear of full scale
PANELS_PER_WORKER = 4  # aiortc keeps 4 panels in real time on a busy CPU
BLOCK = RATE // 100


def tone_hz(panel):
    return 300 + 45 * panel


def tone_levels(samples, frequencies):
    """Per frequency, its level (dB of full scale) in every 200 ms block of the
    samples: Hann-windowed, 5 Hz bins, on which every tone lies."""
    size = RATE // 5
    blocks = len(samples) // size
    if blocks == 0:
        return {hz: numpy.full(1, -200.0) for hz in frequencies}
    window = numpy.hanning(size)
    spectra = numpy.abs(numpy.fft.rfft(samples[:blocks * size].reshape(blocks, size) * window, axis=1))
    scale = 2 / window.sum()
    return {hz: 20 * numpy.log10(spectra[:, int(round(hz / 5))] * scale + 1e-12) for hz in frequencies}


def set_up(socket_path, port, panels):
    engine = Engine(socket_path)
    call(engine, "PartyLineService", "AddPartyLines", {"partylines": [{"partyLineId": 1, "partyLineName": "Line"}]})
    call(engine, "WebUserService", "SetRoles", {"roles": [{"roleId": 1, "name": "Crew", "allPartyLines": True}]})
    for panel in range(panels):
        make_user(engine, port, "user%d" % panel, 1)


def worker(folder, port, first, count, panels, seconds):
    """Panels first .. first + count - 1; waits for "record AT" on stdin."""
    async def run():
        peers = []
        for panel in range(first, first + count):
            socket = Panel(port, "user%d" % panel, role=1, folder=folder)
            socket.connect()
            peer = Peer(socket, tone_hz(panel), AMPLITUDE)
            await peer.start()
            for kind in ("talk", "listen"):
                frame = {"type": "orvex.join_party_line_" + kind, "id": 1}
                reply = socket.ask(frame)
                if reply.get("status") != "success":
                    fail("user%d: %s answered %s" % (panel, frame["type"], reply))
            peers.append((panel, peer))
        print("ready", flush=True)
        loop = asyncio.get_event_loop()
        line = await loop.run_in_executor(None, sys.stdin.readline)
        at = float(line.split()[1])
        await asyncio.sleep(max(0.0, at - time.time()))
        for _, peer in peers:
            peer.received.clear()
        await asyncio.sleep(seconds)
        heard = {panel: peer.heard(seconds + 1) for panel, peer in peers}
        results = []
        for panel, samples in heard.items():
            samples = samples.astype(numpy.float64) / 32768.0
            blocks = len(samples) // BLOCK
            rms = numpy.sqrt(numpy.mean(samples[:blocks * BLOCK].reshape(blocks, BLOCK) ** 2, axis=1)) \
                if blocks else numpy.zeros(0)
            # The other tones together make at least -32 dBFS x 0.7 RMS; a block 20 dB under that is a dropout.
            quiet = numpy.flatnonzero(rms < AMPLITUDE / 32768.0 * 0.707 * 0.1)
            blocks = tone_levels(samples, [tone_hz(other) for other in range(panels)])
            levels, gaps = {}, {}
            for other in range(panels):
                level = float(numpy.median(blocks[tone_hz(other)]))
                if other != panel:
                    levels[other] = level
                    gaps[other] = int(numpy.sum(blocks[tone_hz(other)] < level - 6))
            results.append({"panel": panel, "samples": int(len(samples)), "quiet_blocks": int(len(quiet)),
                            "first_quiet": int(quiet[0]) if len(quiet) else -1, "levels": levels, "gaps": gaps,
                            "own": float(numpy.median(blocks[tone_hz(panel)]))})
        print("result " + json.dumps(results), flush=True)
        for _, peer in peers:
            await peer.close()

    asyncio.run(run())


def main():
    if sys.argv[1] == "worker":
        folder, port, first, count, panels, seconds = sys.argv[2:8]
        worker(folder, int(port), int(first), int(count), int(panels), float(seconds))
        sys.stdout.flush()
        os._exit(0)
    socket_path, folder, port, panels, seconds = sys.argv[1:6]
    panels, seconds = int(panels), float(seconds)
    set_up(socket_path, int(port), panels)
    workers = []
    per = PANELS_PER_WORKER
    for first in range(0, panels, per):
        workers.append(owned_processes.popen(
            [sys.executable, os.path.abspath(__file__), "worker", folder, port, str(first),
             str(min(per, panels - first)), str(panels), str(seconds)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True))
    for process in workers:
        line = process.stdout.readline()
        if line.strip() != "ready":
            fail("a worker did not get its panels up: %r" % line)
    at = time.time() + 2.0  # the line settles: every listen stream has all its talkers
    for process in workers:
        process.stdin.write("record %f\n" % at)
        process.stdin.flush()
    results = []
    for process in workers:
        line = process.stdout.readline()
        if not line.startswith("result "):
            fail("a worker reported no result: %r" % line)
        results.extend(json.loads(line[len("result "):]))
        process.wait(timeout=30)
    pairs = sorted(db for result in results for db in result["levels"].values())
    median = pairs[len(pairs) // 2]
    sent = 20 * math.log10(AMPLITUDE / 32768.0)
    print("%d panels, %.0f s: tone level median %.1f dBFS (sent %.1f), lowest %.1f, highest %.1f" % (
        panels, seconds, median, sent, pairs[0], pairs[-1]), flush=True)
    # Which talkers the gaps are in: a talker missing for every listener is the talker's path.
    by_talker = {}
    for result in results:
        for other, count in result["gaps"].items():
            by_talker[int(other)] = by_talker.get(int(other), 0) + count
    if any(by_talker.values()):
        print("blocks with the talker 6 dB under its level, by talker: %s" % {
            talker: count for talker, count in sorted(by_talker.items()) if count}, flush=True)
    failed = 0
    for result in sorted(results, key=lambda r: r["panel"]):
        off = {int(other): round(db, 1) for other, db in result["levels"].items() if abs(db - median) > 3}
        problems = []
        if result["samples"] < 0.97 * seconds * RATE:
            problems.append("heard %d samples of %d" % (result["samples"], seconds * RATE))
        if result["quiet_blocks"]:
            problems.append("%d blocks of 10 ms without audio, the first at %.2f s" % (
                result["quiet_blocks"], result["first_quiet"] * BLOCK / RATE))
        if sum(result["gaps"].values()):
            problems.append("%d blocks of 200 ms with a member 6 dB under its level" % sum(result["gaps"].values()))
        if off:
            problems.append("members off their level: %s" % off)
        if result["own"] > median - 30:
            problems.append("hears itself at %.1f dBFS" % result["own"])
        if problems:
            failed += 1
            print("panel %d: %s" % (result["panel"], "; ".join(problems)), flush=True)
    if abs(median - sent) > 3:
        fail("the members are heard at %.1f dBFS, sent at %.1f" % (median, sent))
    if failed:
        fail("%d of %d panels did not hear the line whole" % (failed, panels))
    print("line: ok", flush=True)


if __name__ == "__main__":
    main()
