"""Eight Python threads encode, decode and decode regions of shared inputs while tokens are
cancelled at random: every call returns the single-threaded result or raises
ValueError("operation cancelled"), and nothing else."""
import random
import threading

import kelp_v2_cpp as k
from conftest import make_image

THREADS = 8
CALLS_PER_THREAD = 12
CANCELLED = "operation cancelled"

# width, height, channels, bit depth, lossless, region (x, y, width, height)
SHAPES = [
    (96, 70, 3, 8, True, (5, 9, 60, 40)),
    (64, 48, 1, 16, True, (17, 0, 30, 48)),
    (50, 40, 4, 8, False, (0, 20, 50, 3)),
]


def reference(width, height, channels, depth, lossless, region):
    pixels = make_image(width, height, channels, depth, seed=width)
    options = dict(quality=6, lossless=lossless, preset="Fast", codec="auto", tile_size=16)
    container, stats = k.encode_image(pixels, width, height, channels, depth, synchronous=True,
                                      **options)
    whole = k.decode_image(container, synchronous=True)
    part = k.decode_image(container, roi=region, synchronous=True)
    modes = [stats[key] for key in ("raw", "predictive", "palette", "wavelet")]
    return dict(args=(pixels, width, height, channels, depth), options=options,
                container=container, modes=modes, whole=whole["pixels"],
                region=region, part=part["pixels"])


def call(case, kind, token):
    """Runs one threaded operation and returns what must match the reference."""
    if kind == "encode":
        container, stats = k.encode_image(*case["args"], threads=3, token=token,
                                          **case["options"])
        return container, [stats[key] for key in ("raw", "predictive", "palette", "wavelet")]
    roi = case["region"] if kind == "region" else None
    return k.decode_image(case["container"], roi=roi, threads=3, token=token)["pixels"]


def expected(case, kind):
    if kind == "encode":
        return case["container"], case["modes"]
    return case["part"] if kind == "region" else case["whole"]


def test_threads_with_random_cancellation():
    cases = [reference(*shape) for shape in SHAPES]
    tokens = [k.OperationToken() for _ in range(THREADS)]
    start = threading.Barrier(THREADS + 1)
    done = threading.Event()
    outcomes = {"equal": 0, "cancelled": 0}
    failures = []
    lock = threading.Lock()

    def client(n):
        rng = random.Random(n)
        start.wait()
        for _ in range(CALLS_PER_THREAD):
            case, kind = rng.choice(cases), rng.choice(["encode", "whole", "region"])
            tokens[n].reset()
            try:
                result = call(case, kind, tokens[n])
            except ValueError as error:
                outcome = "cancelled" if str(error) == CANCELLED else f"{kind}: {error!r}"
            except Exception as error:  # anything else is a failure of the test
                outcome = f"{kind}: {error!r}"
            else:
                outcome = "equal" if result == expected(case, kind) else f"{kind}: differs"
            with lock:
                if outcome in outcomes:
                    outcomes[outcome] += 1
                else:
                    failures.append(outcome)

    def canceller():
        rng = random.Random(99)
        start.wait()
        while not done.wait(rng.uniform(0, 0.0015)):
            rng.choice(tokens).cancel()

    workers = [threading.Thread(target=client, args=(n,)) for n in range(THREADS)]
    stopper = threading.Thread(target=canceller)
    for thread in workers + [stopper]:
        thread.start()
    for thread in workers:
        thread.join()
    done.set()
    stopper.join()

    assert failures == []
    assert outcomes["equal"] + outcomes["cancelled"] == THREADS * CALLS_PER_THREAD
    # Without a cancel racing it, a token gives the reference result on every thread.
    for case in cases:
        for kind in ("encode", "whole", "region"):
            token = k.OperationToken()
            assert call(case, kind, token) == expected(case, kind)
            assert not token.cancelled

