"""A live sine tone as an aiortc audio track: 20 ms frames of 16-bit mono at
48 kHz, paced in real time; its peak is amplitude of 32767."""

import asyncio
import fractions
import math

import numpy
from aiortc import MediaStreamTrack
from av import AudioFrame

RATE = 48000
SAMPLES = 960


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self, hz, amplitude=12000):
        super().__init__()
        self.hz = hz
        self.amplitude = amplitude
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
        samples = (numpy.sin(2 * math.pi * self.hz * t) * self.amplitude).astype(numpy.int16)
        frame = AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.pts
        frame.time_base = fractions.Fraction(1, RATE)
        self.pts += SAMPLES
        return frame
