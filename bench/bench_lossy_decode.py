"""Whole-image lossy decode speed of kelp_v2_cpp builds, side by side, on scikit-image photos.

    python bench/bench_lossy_decode.py --build old=DIR --build new=DIR2 [--rounds 7]

Each DIR holds a kelp_v2_cpp build (an empty DIR means the module on sys.path). Every round
starts one worker process per build, in turn, so the builds see the same machine load; a
worker encodes each photo once (tile 256, lossy quality 6 unless told otherwise) and times
kelp_v2_cpp.decode_image a few times (threads as given; 0, the default, lets the module choose). The figure kept per build and photo is the
best over all rounds. The containers and decoded samples of all builds are compared too.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

WORKER = r"""
import hashlib, json, sys, time
if sys.argv[1]:
    sys.path.insert(0, sys.argv[1])
import numpy as np
import kelp_v2_cpp as k
from skimage import data
quality, tile, repeats = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
names = sys.argv[5].split(",")
threads = int(sys.argv[6])
result = {}
for name in names:
    img = np.ascontiguousarray(getattr(data, name)())
    h, w = img.shape[:2]
    c = 1 if img.ndim == 2 else img.shape[2]
    raw = img.tobytes()
    container, _ = k.encode_image(raw, w, h, c, 8, quality, False, "Balanced", "auto", tile,
                                  synchronous=True)
    best = 1e9
    out = None
    for _ in range(repeats):
        start = time.perf_counter()
        out = k.decode_image(container, threads=threads, synchronous=True)
        best = min(best, time.perf_counter() - start)
    pixels = out["pixels"]
    result[name] = {"bytes": len(raw), "decode": best,
                    "container": hashlib.sha256(container).hexdigest()[:16],
                    "samples": hashlib.sha256(bytes(pixels)).hexdigest()[:16]}
print(json.dumps(result))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True, help="NAME=DIR")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeats", type=int, default=5, help="decodes per worker")
    parser.add_argument("--quality", type=int, default=6)
    parser.add_argument("--tile", type=int, default=256)
    parser.add_argument("--threads", type=int, default=0, help="0: the module's default")
    parser.add_argument("--images", default="astronaut,coffee,camera,moon")
    args = parser.parse_args()
    builds = dict(b.split("=", 1) for b in args.build)
    builds = {n: (os.path.abspath(d) if d else "") for n, d in builds.items()}
    best: dict[str, dict] = {b: {} for b in builds}
    seen: dict[str, dict] = {b: {} for b in builds}
    for r in range(args.rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for build in order:
            out = subprocess.run(
                [sys.executable, "-c", WORKER, builds[build], str(args.quality), str(args.tile),
                 str(args.repeats), args.images, str(args.threads)],
                check=True, capture_output=True, text=True,
                env=dict(os.environ, OMP_NUM_THREADS="1"))
            for name, v in json.loads(out.stdout).items():
                e = best[build].setdefault(name, {"bytes": v["bytes"], "decode": 1e9})
                e["decode"] = min(e["decode"], v["decode"])
                seen[build][name] = (v["container"], v["samples"])
    names = args.images.split(",")
    first = next(iter(builds))
    print(f"lossy q{args.quality}, tile {args.tile}, threads {args.threads}, best of {args.rounds} rounds x "
          f"{args.repeats} decodes; ms (MB/s); x = speed against {first}")
    print(f"| image |" + "".join(f" {b} |" for b in builds) +
          "".join(f" {b} x |" for b in builds if b != first) + " same |")
    print("|---|" + "---|" * (2 * len(builds) - 1) + "---|")
    for name in names:
        line = f"| {name} |"
        for b in builds:
            e = best[b][name]
            line += f" {e['decode'] * 1e3:.2f} ({e['bytes'] / e['decode'] / 1e6:.1f}) |"
        for b in builds:
            if b != first:
                line += f" {best[first][name]['decode'] / best[b][name]['decode']:.2f} |"
        same = all(seen[b][name] == seen[first][name] for b in builds)
        print(line + f" {'yes' if same else 'NO'} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
