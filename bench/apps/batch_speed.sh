#!/bin/bash
# Times `kvxtool batch` converting a folder of 64 palettised 1024 x 1024 KVX pictures to PNG
# on one thread and on two, and reports the speed-up (target on an idle 2-core machine: at
# least 1.7). The machine's load during the run is printed too: other work on the cores
# lowers the ratio this measures.
# usage: bench/apps/batch_speed.sh [BUILD_DIR] [COUNT] [SIZE]
set -euo pipefail
build=$(realpath "${1:-build}")
count=${2:-64}
size=${3:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
"$build/bench/apps/make_batch_pictures" "$work/in" "$count" "$size"
echo "$count pictures of ${size} x ${size}, $(du -sh "$work/in" | cut -f1) of KVX; $(nproc) cores"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Check the output once before timing it.
"$build/kvxtool" batch -j 2 --to png --out "$work/check" "$work/in" > /dev/null
[ "$(find "$work/check" -name '*.png' | wc -l)" -eq "$count" ] || { echo "batch did not convert every picture"; exit 1; }

hyperfine --warmup 1 --runs 7 --export-json "$work/times.json" \
  --prepare "rm -rf $work/out" \
  -n "j1" "$build/kvxtool batch -j 1 --to png --out $work/out $work/in" \
  -n "j2" "$build/kvxtool batch -j 2 --to png --out $work/out $work/in"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$work/times.json" "$count" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
n = int(sys.argv[2])
one, two = r["j1"], r["j2"]
print(f"median -j 1: {one:.2f} s ({n / one:.1f} files/s); -j 2: {two:.2f} s ({n / two:.1f} files/s)")
print(f"speed-up -j 2 over -j 1: {one / two:.2f} (target >= 1.7 on an idle 2-core machine)")
PY
