#!/bin/bash
# Times the whole kvxconv converting a 4096 x 4096 KVX picture to BMP beside cp of the
# resulting BMP (target: at most 1.3 times cp on an idle machine), in wall time and in
# processor time (user + system), and reports kvxconv's peak memory against source size +
# pixel data + 16 MiB. Two pictures: the synthetic one of make_big_kvx, and, when
# ESCGP_TEST_PHOTOS holds large/*.idx8 (tools/fetch-test-photos.sh), that photograph
# written as KVX by kvxtool. The machine's load is printed before and after: on a busy
# machine the wall times say little, the processor times more.
# usage: bench/decode/kvxconv_speed.sh [BUILD_DIR] [RUNS]
#   ESCGP_BENCH_JSON=FILE (an absolute path) keeps hyperfine's results for the synthetic picture
#   there (bench/report.sh).
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-15}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

"$build/bench/decode/make_big_kvx" synthetic.kvx 4096 > /dev/null
pictures=synthetic
photo=$(ls "${ESCGP_TEST_PHOTOS:-/nonexistent}"/large/*.idx8 2>/dev/null | head -n 1 || true)
if [ -n "$photo" ] && [ -x "$build/kvxtool" ]; then
  # "IDX8 W H\n", 768 bytes of palette, the indices top row first: an 8-bit BMP for kvxtool.
  /usr/bin/python3 - "$photo" photo.bmp <<'PY'
import struct, sys
d = open(sys.argv[1], 'rb').read()
nl = d.index(b'\n')
_, w, h = d[:nl].split()
w, h = int(w), int(h)
pal, px = d[nl + 1:nl + 769], d[nl + 769:]
stride = (w + 3) // 4 * 4
rows = b''.join(px[y * w:(y + 1) * w] + bytes(stride - w) for y in range(h - 1, -1, -1))
colours = b''.join(bytes([pal[3 * i + 2], pal[3 * i + 1], pal[3 * i], 0]) for i in range(256))
offset = 14 + 40 + 1024
head = b'BM' + struct.pack('<IHHI', offset + len(rows), 0, 0, offset)
head += struct.pack('<IiiHHIIiiII', 40, w, h, 1, 8, 0, len(rows), 0, 0, 256, 0)
open(sys.argv[2], 'wb').write(head + colours + rows)
PY
  "$build/kvxtool" convert photo.bmp photo.kvx > /dev/null
  rm photo.bmp
  pictures="synthetic photo"
fi

for picture in $pictures; do
  "$build/kvxconv" "$picture.kvx" "$picture.bmp" > /dev/null
  hyperfine -N --warmup 3 --runs "$runs" --export-json "$picture.json" --style none \
    -n kvxconv "$build/kvxconv $picture.kvx out.bmp" \
    -n cp "cp $picture.bmp copy.bmp" > /dev/null
  if [ "$picture" = synthetic ] && [ -n "${ESCGP_BENCH_JSON:-}" ]; then cp "$picture.json" "$ESCGP_BENCH_JSON"; fi
  /usr/bin/python3 - "$picture" <<'PY'
import json, statistics, sys
picture = sys.argv[1]
r = {x["command"]: x for x in json.load(open(picture + ".json"))["results"]}
def cpu(name):
    return r[name]["user"] + r[name]["system"]
k, c = r["kvxconv"], r["cp"]
print(f"{picture}: kvxconv wall median {k['median']*1000:.1f} ms (min {k['min']*1000:.1f}, max {k['max']*1000:.1f}), "
      f"processor {cpu('kvxconv')*1000:.1f} ms; cp wall median {c['median']*1000:.1f} ms "
      f"(min {c['min']*1000:.1f}, max {c['max']*1000:.1f}), processor {cpu('cp')*1000:.1f} ms")
print(f"{picture}: ratio wall median {k['median']/c['median']:.2f}, wall min {k['min']/c['min']:.2f}, "
      f"processor {cpu('kvxconv')/cpu('cp'):.2f} (target <= 1.3 on the wall clock, idle machine)")
PY
  source_size=$(stat -c %s "$picture.kvx")
  pixel_bytes=$((4096 * 4096))
  limit_kb=$(((source_size + pixel_bytes + 16 * 1024 * 1024) / 1024))
  peak_kb=$(/usr/bin/time -f %M "$build/kvxconv" "$picture.kvx" out.bmp 2>&1 >/dev/null | tail -n 1)
  verdict="within the limit"
  [ "$peak_kb" -le "$limit_kb" ] || verdict="ABOVE the limit"
  echo "$picture: peak RSS ${peak_kb} KiB; limit source + cbImage + 16 MiB = ${limit_kb} KiB: $verdict"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
