"""KELP v2 against PNG, WebP, JPEG 2000, JPEG XL, QOI and zstd on real images, in one process.

Usage: python bench/bench_peers.py [--quick] [DIR]

Adds every PNG/PPM/PGM in DIR to scikit-image's bundled images. Prints the Markdown table and
writes it to bench/results/latest.md, the raw numbers to latest.json and the rate-distortion
plot to rd_plot.png in the same folder."""
import argparse
import datetime
import json
import os
import pathlib
import sys
import time

from peers import contenders, corpus, measure, plot, report, roi

RESULTS = pathlib.Path(__file__).resolve().parent / "results"


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")


def progress(text):
    print(text, file=sys.stderr, flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("directory", nargs="?", help="folder of extra PNG/PPM/PGM images")
    parser.add_argument("--quick", action="store_true",
                        help="fewer images and settings (about two minutes)")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per measurement")
    parser.add_argument("--tile-size", type=int, default=256, help="KELP v2 tile edge")
    parser.add_argument("--no-roi", action="store_true", help="skip region-of-interest decoding")
    parser.add_argument("--out", type=pathlib.Path, default=RESULTS, help="output folder")
    args = parser.parse_args(argv)
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")
    if args.directory is not None and not os.path.isdir(args.directory):
        parser.error(f"{args.directory} is not a directory")

    started, load_before, clock = now(), os.getloadavg(), time.perf_counter()
    images = corpus.load(args.quick, args.directory)
    contenders_list = contenders.all_contenders(args.tile_size, args.quick)
    memory = measure.PeakMemory()
    progress(f"{len(images)} images x {len(contenders_list)} settings, {args.repeats} timed runs; "
             f"peak memory {'measured' if memory.available else 'not measurable here'}")

    outcomes = []
    for image in images:
        progress(f"  {image.name}: {image.width} x {image.height}, {image.channels} channel(s), "
                 f"{image.bit_depth}-bit, {image.klass}")
        outcomes += measure.run_image(image, contenders_list, args.repeats, memory)
        progress(f"    done at {time.perf_counter() - clock:.0f} s")

    roi_result = None
    if not args.no_roi:
        photo = roi.PHOTOS[args.quick]
        progress(f"  region of interest on {photo} tiled")
        roi_result = roi.run_roi(photo, args.tile_size, args.repeats)
        progress(f"    done at {time.perf_counter() - clock:.0f} s")

    classes = report.aggregate(images, contenders_list, outcomes)
    table = report.per_image(images, contenders_list, outcomes)
    env = report.environment(started, now(), load_before, os.getloadavg(),
                             ["python", "bench/bench_peers.py", *(argv or sys.argv[1:])],
                             args.repeats, args.tile_size)
    env["seconds"] = round(time.perf_counter() - clock, 1)
    text = report.markdown(env, images, contenders_list, outcomes, classes, table, roi_result)
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "latest.md").write_text(text)
    numbers = report.raw_numbers(env, images, contenders_list, outcomes, classes, table,
                                 roi_result)
    (args.out / "latest.json").write_text(json.dumps(numbers, indent=1) + "\n")
    plotted = plot.write_plot(classes, args.out / "rd_plot.png")
    progress(f"wrote {args.out / 'latest.md'}, latest.json"
             f"{', rd_plot.png' if plotted else ''} in {env['seconds']:.0f} s")
    # Peers refusing an input are reported in the tables; our codec failing is an error.
    ours = {c.key for c in contenders_list if c.codec == contenders.OURS}
    return 0 if all(o.ok for o in outcomes if o.contender in ours) else 1


if __name__ == "__main__":
    sys.exit(main())
