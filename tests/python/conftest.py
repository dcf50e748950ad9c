"""Shared image fixtures: small synthetic images with smooth, noisy and flat regions."""
import random
import signal

import pytest

# A shell without job control starts background commands with Ctrl-C ignored, and every
# interpreter they start inherits that; the tests of Ctrl-C (in this process and in the
# command-line tool's) need it delivered as an interactive run would.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def make_image(width, height, channels, bit_depth, seed=1):
    """Interleaved little-endian samples: a gradient, some noise and a flat block."""
    rng = random.Random(seed)
    top = (1 << bit_depth) - 1
    bps = 1 if bit_depth == 8 else 2
    out = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                if x < width // 3 and y < height // 2:
                    value = (c * 37) % (top + 1)  # flat, few colours
                else:
                    value = ((x * 3 + y * 2 + c * 50) * (top // 255 or 1)) + rng.randint(0, 6)
                value = min(max(value, 0), top)
                out += value.to_bytes(bps, "little")
    return bytes(out)


@pytest.fixture
def image():
    return make_image
