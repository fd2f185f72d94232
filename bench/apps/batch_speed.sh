#!/bin/bash
# Times `kvxtool batch` converting a folder of 64 palettised 1024 x 1024 KVX pictures to PNG
# on one thread and on two, and reports the speed-up (target on an idle 2-core machine: at
# least 1.7). Beside it, in the same run, the same work done by two independent one-thread
# processes, each on half of the pictures: the speed-up the machine allows at that moment.
# On a machine shared with other work the two can be far below 2 together; the batch's
# efficiency is its speed-up over the machine's.
# usage: bench/apps/batch_speed.sh [BUILD_DIR] [COUNT] [SIZE]
set -euo pipefail
build=$(realpath "${1:-build}")
count=${2:-64}
size=${3:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in/a" "$work/in/b"
half=$((count / 2))
"$build/bench/apps/make_batch_pictures" "$work/in/a" "$half" "$size"
"$build/bench/apps/make_batch_pictures" "$work/in/b" "$((count - half))" "$size"
echo "$count pictures of ${size} x ${size}, $(du -sh "$work/in" | cut -f1) of KVX; $(nproc) cores"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Check the output once before timing it.
"$build/kvxtool" batch -r -j 2 --to png --out "$work/check" "$work/in" > /dev/null
[ "$(find "$work/check" -name '*.png' | wc -l)" -eq "$count" ] || { echo "batch did not convert every picture"; exit 1; }

tool="$build/kvxtool"
hyperfine --warmup 1 --runs 7 --export-json "$work/times.json" \
  --prepare "rm -rf $work/out" \
  -n j1 "$tool batch -r -j 1 --to png --out $work/out $work/in" \
  -n j2 "$tool batch -r -j 2 --to png --out $work/out $work/in" \
  -n halves "$tool batch -j 1 --to png --out $work/out/a $work/in/a & $tool batch -j 1 --to png --out $work/out/b $work/in/b; wait"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$work/times.json" "$count" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
n = int(sys.argv[2])
one, two, halves = r["j1"], r["j2"], r["halves"]
print(f"median -j 1: {one:.2f} s ({n / one:.1f} files/s); -j 2: {two:.2f} s ({n / two:.1f} files/s)")
print(f"speed-up -j 2 over -j 1: {one / two:.2f} (target >= 1.7 on an idle 2-core machine)")
print(f"two independent processes over one: {one / halves:.2f} (what the machine allows now); "
      f"batch efficiency {(one / two) / (one / halves):.0%}")
PY
