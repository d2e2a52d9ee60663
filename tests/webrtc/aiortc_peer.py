"""The second independent WebRTC peer of the layer's tests (python3-aiortc):
offers audio, sends a 440 Hz tone and measures the tone the layer sends back.
  FOLDER   writes FOLDER/offer.sdp, waits for FOLDER/answer.sdp; prints
           "received-hz=<frequency>" and "ice=<state>" lines, exits 0 when the
           call carried audio both ways. ORVEX_AIORTC_DEBUG=1 logs aiortc's
           ICE and DTLS steps.
"""

import asyncio
import fractions
import math
import os
import sys

import numpy
from aiortc import MediaStreamTrack, RTCPeerConnection, RTCSessionDescription
from av import AudioFrame

RATE = 48000
SAMPLES = 960


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self, hz):
        super().__init__()
        self.hz = hz
        self.pts = 0
        self.start = None

    async def recv(self):
        loop = asyncio.get_event_loop()
        if self.start is None:
            self.start = loop.time()
        wait = self.start + self.pts / RATE - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)
        t = (numpy.arange(SAMPLES) + self.pts) / RATE
        samples = (numpy.sin(2 * math.pi * self.hz * t) * 12000).astype(numpy.int16)
        frame = AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.pts
        frame.time_base = fractions.Fraction(1, RATE)
        self.pts += SAMPLES
        return frame


def frequency(samples):
    signs = numpy.signbit(samples)
    rising = numpy.nonzero(signs[:-1] & ~signs[1:])[0]
    if len(rising) < 3:
        return 0.0
    spacing = numpy.median(numpy.diff(rising))
    return RATE / spacing


async def main(folder):
    pc = RTCPeerConnection()
    pc.addTrack(Tone(440))
    received = []
    done = asyncio.Event()

    @pc.on("track")
    def on_track(track):
        async def read():
            try:
                while True:
                    frame = await track.recv()
                    data = frame.to_ndarray().astype(numpy.float32).reshape(-1)
                    if frame.layout.name == "stereo":
                        data = data[0::2]
                    received.append(data)
                    if sum(len(d) for d in received) >= RATE * 2:
                        done.set()
            except Exception:
                done.set()
        asyncio.ensure_future(read())

    await pc.setLocalDescription(await pc.createOffer())
    with open(os.path.join(folder, "offer.sdp.tmp"), "w") as out:
        out.write(pc.localDescription.sdp)
    os.rename(os.path.join(folder, "offer.sdp.tmp"), os.path.join(folder, "offer.sdp"))
    answer_path = os.path.join(folder, "answer.sdp")
    for _ in range(200):
        if os.path.exists(answer_path):
            break
        await asyncio.sleep(0.05)
    with open(answer_path) as source:
        await pc.setRemoteDescription(RTCSessionDescription(sdp=source.read(), type="answer"))
    try:
        await asyncio.wait_for(done.wait(), 20)
    except asyncio.TimeoutError:
        pass
    print("ice=%s" % pc.iceConnectionState, flush=True)
    samples = numpy.concatenate(received) if received else numpy.zeros(0)
    # Skip the decoder's first half second.
    hz = frequency(samples[RATE // 2:]) if len(samples) > RATE else 0.0
    print("received-hz=%.1f samples=%d" % (hz, len(samples)), flush=True)
    await asyncio.sleep(0.5)
    await pc.close()
    return 0 if abs(hz - 1000) < 20 else 1


if __name__ == "__main__":
    if os.environ.get("ORVEX_AIORTC_DEBUG"):
        import logging
        logging.basicConfig(level=logging.DEBUG)
    sys.exit(asyncio.run(main(sys.argv[1])))
