"""The second independent WebRTC peer of the layer's tests (python3-aiortc):
offers audio, sends a 440 Hz tone and measures the tone the layer sends back.
  FOLDER   writes FOLDER/offer.sdp, waits for FOLDER/answer.sdp; prints
           "received-hz=<frequency>" and "ice=<state>" lines, exits 0 when the
           call carried audio both ways. ORVEX_AIORTC_DEBUG=1 logs aiortc's
           ICE and DTLS steps.
"""

import asyncio
import os
import sys

import numpy
from aiortc import RTCPeerConnection, RTCSessionDescription

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from aiortc_tone import RATE, Tone  # noqa: E402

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
