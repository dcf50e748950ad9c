"""Balanced lossless encode (and decode) speed on scikit-image photos, two builds side by side.

    python bench/bench_encode.py                          # the installed module only
    python bench/bench_encode.py --baseline DIR           # DIR holds another kelp_v2_cpp build

The second form is how a change is measured: build the old code's module into DIR (for
example `cmake -S OLD -B DIR -DKELP_BUILD_PYTHON=ON ... && cmake --build DIR --target
kelp_v2_cpp`), then run this script from the new build's environment. Each build runs in
its own worker process; rounds alternate between the builds so that both see the same
machine load, and every figure is the best round. MB/s counts the image's sample bytes.
The containers of both builds are compared too (same bytes expected).
"""
from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

WORKER = r"""
import hashlib, json, sys, time
if sys.argv[1]:
    sys.path.insert(0, sys.argv[1])
import numpy as np
import kelp_v2_cpp as k
from skimage import data

photos = {
    "astronaut rgb": data.astronaut(),
    "coffee rgb": data.coffee(),
    "camera grey": data.camera(),
    "moon grey": data.moon(),
}
result = {"module": k.__file__}
for name, img in photos.items():
    img = np.ascontiguousarray(img)
    h, w = img.shape[:2]
    c = 1 if img.ndim == 2 else img.shape[2]
    raw = img.tobytes()
    for preset, lossless, quality in (("Balanced", True, 10), ("Balanced", False, 6)):
        start = time.perf_counter()
        container, _ = k.encode_image(raw, w, h, c, 8, quality, lossless, preset, "auto", 256,
                                      synchronous=True)
        encode = time.perf_counter() - start
        start = time.perf_counter()
        k.decode_image(container, synchronous=True)
        decode = time.perf_counter() - start
        mode = "lossless" if lossless else "lossy"
        result[f"{name} {mode}"] = {
            "bytes": len(raw), "encode": encode, "decode": decode,
            "digest": hashlib.sha256(container).hexdigest()[:16],
        }
print(json.dumps(result))
"""


def run(path: str) -> dict:
    out = subprocess.run([sys.executable, "-c", WORKER, path], check=True, capture_output=True,
                         text=True, env=dict(os.environ, OMP_NUM_THREADS="1"))
    return json.loads(out.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--baseline", default=None, help="directory of another kelp_v2_cpp build")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    builds = {"current": ""}
    if args.baseline:
        builds = {"baseline": os.path.abspath(args.baseline), "current": ""}
    best: dict[str, dict] = {b: {} for b in builds}
    digests: dict[str, dict] = {b: {} for b in builds}
    for _ in range(args.rounds):
        for build, path in builds.items():
            result = run(path)
            for key, value in result.items():
                if key == "module":
                    continue
                entry = best[build].setdefault(key, {"bytes": value["bytes"], "encode": 1e9,
                                                     "decode": 1e9})
                entry["encode"] = min(entry["encode"], value["encode"])
                entry["decode"] = min(entry["decode"], value["decode"])
                digests[build][key] = value["digest"]
    keys = list(best["current"])
    header = f"{'image':28s}" + "".join(f"{b + ' enc':>14s}{b + ' dec':>14s}" for b in builds)
    if args.baseline:
        header += f"{'enc x':>8s}{'dec x':>8s}{'same':>6s}"
    print(header + "   (MB/s)")
    for key in keys:
        line = f"{key:28s}"
        rates = {}
        for build in builds:
            e = best[build][key]
            rates[build] = (e["bytes"] / e["encode"] / 1e6, e["bytes"] / e["decode"] / 1e6)
            line += f"{rates[build][0]:14.1f}{rates[build][1]:14.1f}"
        if args.baseline:
            line += f"{rates['current'][0] / rates['baseline'][0]:8.2f}"
            line += f"{rates['current'][1] / rates['baseline'][1]:8.2f}"
            line += f"{'yes' if digests['current'][key] == digests['baseline'][key] else 'NO':>6s}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
