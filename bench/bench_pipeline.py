"""Whole-image throughput and thread scaling on real photographs (scikit-image's bundled
images). Usage: python bench/bench_pipeline.py [--repeats N] [--preset Balanced]"""
import argparse
import statistics
import time

import numpy as np
import skimage.data

import kelp_v2_cpp as kelp


def photos():
    retina = skimage.data.retina()  # 1411 x 1411 x 3, about 2.0 megapixels
    hubble = skimage.data.hubble_deep_field()  # 872 x 1000 x 3, tiled 2 x 2 to 3.5 megapixels
    return [("retina", retina), ("hubble 2x2", np.tile(hubble, (2, 2, 1)))]


def median_time(fn, repeats):
    fn()  # warm-up
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--preset", default="Balanced")
    parser.add_argument("--tile-size", type=int, default=256)
    args = parser.parse_args()
    print(f"| image | MP | threads | enc MB/s | dec MB/s | enc scaling | dec scaling | bpp |")
    print(f"|---|---|---|---|---|---|---|---|")
    for name, image in photos():
        image = np.ascontiguousarray(image)
        h, w, c = image.shape
        raw = image.nbytes
        base = None
        for threads in (1, 2):
            def enc():
                return kelp.encode_image(image, w, h, c, 8, 8, True, args.preset, "auto",
                                         args.tile_size, threads=threads)

            data, _ = enc()
            t_enc = median_time(enc, args.repeats)
            t_dec = median_time(lambda: kelp.decode_image(data, threads=threads), args.repeats)
            if base is None:
                base = (t_enc, t_dec)
            print(f"| {name} | {w * h / 1e6:.2f} | {threads} | {raw / t_enc / 1e6:.1f} | "
                  f"{raw / t_dec / 1e6:.1f} | {base[0] / t_enc:.2f}x | {base[1] / t_dec:.2f}x | "
                  f"{8 * len(data) / (w * h):.3f} |")


if __name__ == "__main__":
    main()
