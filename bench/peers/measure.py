"""Runs every contender on one image: a checked warm-up round that also measures peak memory, then
timed rounds interleaved across contenders (A B A B ...) so that changing machine load falls on
all of them alike."""
import ctypes
import dataclasses
import gc
import statistics
import time
from typing import List, Optional

import numpy as np

import kelp_v2_cpp as kelp

PROC_STATUS = "/proc/self/status"
PROC_CLEAR_REFS = "/proc/self/clear_refs"
RESET_PEAK_RSS = "5"  # writing this to clear_refs resets VmHWM to the current resident size


@dataclasses.dataclass
class Outcome:
    image: str
    contender: str
    compressed_bytes: int = 0
    encode_seconds: List[float] = dataclasses.field(default_factory=list)
    decode_seconds: List[float] = dataclasses.field(default_factory=list)
    exact: bool = False
    mse: Optional[float] = None
    psnr: Optional[float] = None
    maximum_error: Optional[int] = None
    encode_peak_bytes: Optional[int] = None
    decode_peak_bytes: Optional[int] = None
    error: Optional[str] = None

    @property
    def ok(self):
        return self.error is None

    @property
    def encode_median(self):
        return statistics.median(self.encode_seconds)

    @property
    def decode_median(self):
        return statistics.median(self.decode_seconds)


class PeakMemory:
    """Peak growth of the resident set during a call, from Linux's high-water mark (VmHWM) after
    resetting it. Freed heap is returned to the system first so that reused pages still count."""

    def __init__(self):
        try:
            self._trim = ctypes.CDLL("libc.so.6").malloc_trim
        except OSError:
            self._trim = None
        try:
            self._reset()
            self.available = self._status("VmHWM") is not None
        except OSError:
            self.available = False

    @staticmethod
    def _status(key):
        with open(PROC_STATUS) as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return None

    @staticmethod
    def _reset():
        with open(PROC_CLEAR_REFS, "w") as refs:
            refs.write(RESET_PEAK_RSS)

    def measure(self, fn):
        """Returns (fn(), peak extra bytes or None)."""
        if not self.available:
            return fn(), None
        gc.collect()
        if self._trim is not None:
            self._trim(0)
        self._reset()
        before = self._status("VmRSS")
        result = fn()
        return result, max(0, self._status("VmHWM") - before)


def compare(image, decoded):
    result = kelp.compare_images(image.pixels, decoded, image.width, image.height,
                                 image.channels, image.bit_depth)
    return result["mse"], result["psnr"], result["maximum_error"]


def warm_up(image, contender, memory):
    """Encodes and decodes once, checks the result and measures memory; returns the outcome and
    the encoded bytes for the timed rounds (None when the contender failed)."""
    outcome = Outcome(image.name, contender.key)
    try:
        data, outcome.encode_peak_bytes = memory.measure(lambda: contender.encode(image))
        decoded, outcome.decode_peak_bytes = memory.measure(lambda: contender.decode(data, image))
        decoded = np.ascontiguousarray(decoded, dtype=image.pixels.dtype)
        if decoded.shape != image.pixels.shape:
            raise ValueError(f"decoded shape {decoded.shape} is not {image.pixels.shape}")
    except Exception as exc:  # a peer refusing one input is a result to report, not a crash
        outcome.error = f"{type(exc).__name__}: {exc}"
        return outcome, None
    outcome.compressed_bytes = len(data)
    outcome.mse, outcome.psnr, outcome.maximum_error = compare(image, decoded)
    outcome.exact = outcome.maximum_error == 0
    if not contender.lossy and not outcome.exact:
        outcome.error = f"lossless round trip differs (largest error {outcome.maximum_error})"
        return outcome, None
    return outcome, data


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def run_image(image, contenders, repeats, memory):
    """Outcomes of every contender that supports the image, in contender order."""
    outcomes, active = [], []
    for contender in contenders:
        if not contender.supports(image):
            continue
        outcome, data = warm_up(image, contender, memory)
        outcomes.append(outcome)
        if data is not None:
            active.append((contender, outcome, data))
    gc.disable()
    try:
        for _ in range(repeats):
            for contender, outcome, data in active:
                outcome.encode_seconds.append(timed(lambda: contender.encode(image)))
                outcome.decode_seconds.append(timed(lambda: contender.decode(data, image)))
    finally:
        gc.enable()
    return outcomes
