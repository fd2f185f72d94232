#!/bin/bash
# Runs every benchmark and peer comparison once, one after the other, and writes
# bench/report/: index.md, the targets beside the figures measured (met or not, with the
# load average at the time), and PNG charts drawn by bench/report.py. The raw output of each
# step stays in bench/report/raw/; `bench/report.py bench/report` draws the page again from it.
#
# usage: bench/report.sh [BUILD_DIR] [--doc-chart]
#   BUILD_DIR     a normal build with its benchmarks (default build)
#   --doc-chart   also remakes doc/bench-decoder.png, the chart README.md shows
# Environment:
#   ESCGP_TEST_PHOTOS   the test photographs (tools/fetch-test-photos.sh); without them the
#                       photograph figures are left out or made from synthetic pictures
#   ESCGP_REPORT_CORE   the core the one-core runs are pinned to with taskset (default 0)
#   ESCGP_REPORT_STEPS  the steps to run, separated by spaces (default all: decoder encoder
#                       sizes bmp bmp-photograph formats memory batch python)
#
# A step that fails does not stop the others: the page names it with its exit code and the
# end of its output. The whole run takes several minutes; run it on an idle machine for
# figures that mean something (the page records the load).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=build
doc_chart=0
for arg in "$@"; do
  case "$arg" in
    --doc-chart) doc_chart=1 ;;
    -h|--help) sed -n '2,/^set /s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) build=$arg ;;
  esac
done
build=$(realpath "$build") || exit 2
[ -x "$build/kvxconv" ] || { echo "no kvxconv in $build: build the project first" >&2; exit 2; }
out="$here/report"
raw="$out/raw"
core=${ESCGP_REPORT_CORE:-0}
steps=${ESCGP_REPORT_STEPS:-decoder encoder sizes bmp bmp-photograph formats memory batch python}
rm -rf "$out"
mkdir -p "$raw"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

{
  echo "date $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit $(git -C "$here" describe --always --dirty 2>/dev/null || echo unknown)"
  echo "cpu $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "cores $(nproc)"
  echo "core_pinned $core"
  echo "build $build"
  echo "photos ${ESCGP_TEST_PHOTOS:-}"
  echo "load_start $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$raw/machine.txt"

# step NAME COMMAND...: runs the command with its output in raw/NAME.out, the load average
# before and after in raw/NAME.load, processor and wall time in raw/NAME.time, the exit code
# in raw/NAME.rc.
step() {
  local name=$1
  shift
  case " $steps " in *" $name "*) ;; *) return 0 ;; esac
  echo "== $name: $*"
  echo "before $(cut -d' ' -f1-3 /proc/loadavg)" > "$raw/$name.load"
  local TIMEFORMAT='wall %R user %U system %S'
  { time "$@" > "$raw/$name.out" 2>&1; echo $? > "$raw/$name.rc"; } 2> "$raw/$name.time"
  echo "after $(cut -d' ' -f1-3 /proc/loadavg)" >> "$raw/$name.load"
  echo "   exit $(cat "$raw/$name.rc"), $(tail -n 1 "$raw/$name.time")"
}

# A benchmark program that was not built (no libbenchmark) is a failed step, not a stop.
bench_prog() {
  [ -x "$1" ] || { echo "$1 was not built" >&2; return 127; }
  "$@"
}

# The pictures kvxconv's own steps convert: the synthetic 4096 x 4096 one make_big_kvx writes
# and, when the test photographs are at hand, the large photograph (palettised) as a KVX file.
make_pictures() {
  [ -e "$work/synthetic.kvx" ] ||
    "$build/bench/decode/make_big_kvx" "$work/synthetic.kvx" 4096 > /dev/null || return 1
  [ ! -e "$work/photograph.kvx" ] || return 0
  local photo
  photo=$(find "${ESCGP_TEST_PHOTOS:-/nonexistent}/large" -name '*.idx8' 2>/dev/null | sort | head -n 1)
  [ -n "$photo" ] || return 0
  echo "photograph: $photo"
  /usr/bin/python3 - "$photo" "$work/photograph.bmp" <<'PY' || return 1
import sys
from PIL import Image
with open(sys.argv[1], "rb") as f:
    magic, width, height = f.readline().split()
    palette = f.read(768)
    pixels = f.read(int(width) * int(height))
picture = Image.frombytes("P", (int(width), int(height)), pixels)
picture.putpalette(palette)
picture.save(sys.argv[2])
PY
  "$build/bench/mmio/write_format" "$work/photograph.bmp" "$work/photograph.kvx" "KVX " > /dev/null
}

# kvxconv KVX to BMP of the photograph beside cp of its output, as kvxconv_speed.sh times the
# synthetic picture.
bmp_photograph() {
  make_pictures || return 1
  [ -e "$work/photograph.kvx" ] || { echo "no photograph: ESCGP_TEST_PHOTOS/large holds none"; return 1; }
  "$build/kvxconv" "$work/photograph.kvx" "$work/photograph.bmp" > /dev/null || return 1
  hyperfine --warmup 2 --runs 15 --export-json "$raw/bmp-photograph.json" \
    -n kvxconv "$build/kvxconv $work/photograph.kvx $work/out.bmp" \
    -n cp "cp $work/photograph.bmp $work/copy.bmp"
}

# Peak memory of kvxconv for each output format, beside source size + pixel data + 16 MiB.
memory() {
  make_pictures || return 1
  echo "picture format exit peak_kib source_bytes width height"
  local picture ext peak size width height
  for picture in synthetic photograph; do
    [ -e "$work/$picture.kvx" ] || continue
    size=$(stat -c %s "$work/$picture.kvx")
    # The size from the BMP kvxconv writes: its header holds width and height.
    "$build/kvxconv" "$work/$picture.kvx" "$work/probe.bmp" > /dev/null || return 1
    read -r width height < <(od -An -t d4 -j 18 -N 8 "$work/probe.bmp")
    for ext in bmp jpg gif rgb kvx; do
      peak=$(/usr/bin/time -f '%x %M' "$build/kvxconv" "$work/$picture.kvx" "$work/out.$ext" 2>&1 > /dev/null | tail -n 1)
      echo "$picture $ext $peak $size $width $height"
    done
  done
}

step decoder bench_prog "$build/bench/decode/expand_bench" --benchmark_repetitions=3 \
  --benchmark_out="$raw/decoder.json" --benchmark_out_format=json
step encoder bench_prog "$build/bench/mmio/kvx_bench" \
  --benchmark_out="$raw/encoder.json" --benchmark_out_format=json
step sizes "$here/mmio/kvx_sizes.sh" "$build/bench/mmio/kvx_bench"
step bmp env ESCGP_BENCH_JSON="$raw/bmp.json" "$here/decode/kvxconv_speed.sh" "$build"
step bmp-photograph bmp_photograph
# The formats script times each command free and pinned to one core side by side.
step formats env ESCGP_BENCH_JSON="$raw/formats.json" ESCGP_PIN_CPU="$core" "$here/mmio/kvxconv_formats.sh" "$build"
step memory memory

if [ -x "$build/kvxtool" ] && [ -x "$build/bench/apps/make_batch_pictures" ]; then
  step batch "$here/apps/batch_speed.sh" "$build"
else
  step batch sh -c 'echo "kvxtool or make_batch_pictures was not built"; exit 127'
fi
# The Python module is built only with -DESCGP_PYTHON=ON: without it the step is left out.
if [ -d "$build/python/escgp" ] || compgen -G "$build/python/*.so" > /dev/null; then
  step python env PYTHONPATH="$build/python" /usr/bin/python3 "$here/python/threads.py"
fi

echo "load_end $(cut -d' ' -f1-3 /proc/loadavg)" >> "$raw/machine.txt"
args=("$out")
[ "$doc_chart" = 1 ] && args+=(--doc-chart "$here/../doc/bench-decoder.png")
/usr/bin/python3 "$here/report.py" "${args[@]}" || exit 1
echo "report: $out/index.md"
