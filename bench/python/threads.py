#!/usr/bin/python3
"""Threads converting pictures side by side through escgp: the GIL is released while the
library decodes, quantises and writes, so two threads on two cores should convert at least
1.7 times as fast as one. Run by hand after building with -DESCGP_PYTHON=ON:

    PYTHONPATH=build/python /usr/bin/python3 bench/python/threads.py [--pictures 24] [--to png]

Prints the median time of one and of N threads over a few rounds, and the ratio.
"""

import argparse
import concurrent.futures
import hashlib
import os
import statistics
import tempfile
import time

import numpy as np

import escgp


def make_pictures(folder, count, width, height):
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:height, 0:width]
    paths = []
    for n in range(count):
        # Smooth areas and noise: the encoder finds runs and matches, and literals too.
        indices = ((x // (8 + n % 5) + y // 7 + n) % 64).astype(np.uint8)
        noisy = rng.random((height, width)) < 0.2
        indices[noisy] = rng.integers(64, 256, int(noisy.sum()), dtype=np.uint8)
        palette = [((i * 37) % 256, (i * 91) % 256, (i * 13) % 256) for i in range(256)]
        path = os.path.join(folder, f"p{n:03}.kvx")
        escgp.save(escgp.Picture(indices, palette), path)
        paths.append(path)
    return paths


def convert(path, out_folder, to):
    out = os.path.join(out_folder, os.path.basename(path).rsplit(".", 1)[0] + "." + to)
    escgp.save(escgp.open(path), out)
    return out


def run(paths, out_folder, to, threads):
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        outputs = list(pool.map(lambda p: convert(p, out_folder, to), paths))
    return time.perf_counter() - start, outputs


def machine_ratio(threads, rounds):
    """The same ratio for work known to run without the GIL (SHA-256 of large buffers): what
    the machine allows at the moment, since other load on the cores lowers both."""
    data = b"\x5a" * (32 << 20)
    jobs = 8 * threads

    def timed(workers):
        start = time.perf_counter()
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            list(pool.map(lambda _: hashlib.sha256(data).digest(), range(jobs)))
        return time.perf_counter() - start

    return statistics.median(timed(1) / timed(threads) for _ in range(rounds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pictures", type=int, default=24)
    parser.add_argument("--size", default="1024x768")
    parser.add_argument("--to", default="png")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    escgp.set_threads(1)  # one thread per conversion: the parallelism is the pool's

    with tempfile.TemporaryDirectory(prefix="escgp-bench-") as folder:
        paths = make_pictures(folder, args.pictures, width, height)
        one_dir, many_dir = os.path.join(folder, "one"), os.path.join(folder, "many")
        os.mkdir(one_dir)
        os.mkdir(many_dir)
        # Check before timing: both ways write the same files.
        _, one = run(paths, one_dir, args.to, 1)
        _, many = run(paths, many_dir, args.to, args.threads)
        for a, b in zip(one, many):
            with open(a, "rb") as fa, open(b, "rb") as fb:
                if fa.read() != fb.read():
                    raise SystemExit(f"{a} and {b} differ")
        ones, manys = [], []
        for _ in range(args.rounds):
            ones.append(run(paths, one_dir, args.to, 1)[0])
            manys.append(run(paths, many_dir, args.to, args.threads)[0])
    t1, tn = statistics.median(ones), statistics.median(manys)
    print(f"{args.pictures} pictures of {width} x {height}, KVX to {args.to.upper()}, "
          f"{os.cpu_count()} cores")
    print(f"  1 thread   {t1:7.3f} s  ({args.pictures / t1:6.1f} pictures/s)")
    print(f"  {args.threads} threads  {tn:7.3f} s  ({args.pictures / tn:6.1f} pictures/s)")
    print(f"  speed-up   {t1 / tn:5.2f} x (want at least 1.7 on two idle cores)")
    print(f"  baseline   {machine_ratio(args.threads, args.rounds):5.2f} x for SHA-256 on "
          f"{args.threads} threads, which never holds the GIL")


if __name__ == "__main__":
    main()
