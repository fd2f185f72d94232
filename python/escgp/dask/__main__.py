"""python3 -m escgp.dask [--scheduler ADDRESS] [--to EXT] [--out DIR] [-r] [--force] INPUT...

kvxtool batch on a Dask cluster: one line per file as it finishes, then the counts and every
failure. Exit code 0 when no file failed (files kept because they exist do not count as
failures), 1 otherwise, 2 for a wrong command line.
"""

import argparse
import sys
import time

import escgp
from escgp.dask import convert_many


def _pixel_count(text):
    if "x" in text.lower():
        width, height = text.lower().split("x", 1)
        if not (width.isdigit() and height.isdigit()) or not 0 < int(width) <= 65535 \
                or not 0 < int(height) <= 65535:
            raise argparse.ArgumentTypeError(f"{text!r} is no WIDTHxHEIGHT")
        return int(width) * int(height)
    if not text.isdigit() or int(text) == 0:
        raise argparse.ArgumentTypeError(f"{text!r} is no pixel count")
    return int(text)


def _quality(text):
    if not text.isdigit() or not 1 <= int(text) <= 100:
        raise argparse.ArgumentTypeError("quality is 1 to 100")
    return int(text)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m escgp.dask",
        description="Convert files and folders of pictures on a Dask cluster, one task per file.",
        epilog="Example: python3 -m escgp.dask --scheduler tcp://10.0.0.5:8786 --to png "
               "--out /shared/converted -r /shared/archive")
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="picture files and folders")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="the Dask scheduler (tcp://host:8786); without it, local threads")
    parser.add_argument("--to", default="png", help="output format by extension (default png)")
    parser.add_argument("--out", metavar="DIR", help="folder for the results (made when missing)")
    parser.add_argument("-r", "--recursive", action="store_true", help="take sub-folders too")
    parser.add_argument("--force", action="store_true", help="replace files that exist")
    parser.add_argument("--quality", type=_quality, help="JPEG quality, 1 to 100 (default 90)")
    parser.add_argument("--optimal", action="store_true", help="KVX/KVZ: the optimal parse")
    parser.add_argument("--no-dither", action="store_true",
                        help="GIF/KVX: no dithering when colours are reduced")
    parser.add_argument("--max-pixels", type=_pixel_count, default=escgp.DEFAULT_MAX_PIXELS,
                        help="largest picture taken, a count or WIDTHxHEIGHT (default 16384x16384)")
    args = parser.parse_args(argv)
    try:
        escgp.format_code(args.to)
    except ValueError as error:
        parser.error(str(error))

    def report(result):
        if result.status == "converted":
            print(f"{result.source} -> {result.destination}", flush=True)
        else:
            print(f"{result.source}: {result.status}: {result.reason}", file=sys.stderr, flush=True)

    start = time.monotonic()
    results = convert_many(args.inputs, args.out, to=args.to, recursive=args.recursive,
                           force=args.force, quality=args.quality, optimal=args.optimal,
                           dither=not args.no_dither, max_pixels=args.max_pixels,
                           scheduler=args.scheduler, on_result=report)
    if not results:
        print("python3 -m escgp.dask: no pictures found in the given folders", file=sys.stderr)
        return 1
    seconds = time.monotonic() - start
    counts = {s: sum(r.status == s for r in results) for s in ("converted", "skipped", "failed")}
    print(f"{counts['converted']} converted, {counts['skipped']} skipped, {counts['failed']} failed"
          f" in {seconds:.1f} s")
    failed = [r for r in results if r.status == "failed"]
    if failed:
        print(f"Failed ({len(failed)}):", file=sys.stderr)
        for r in failed:
            print(f"  {r.source}: {r.reason}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
