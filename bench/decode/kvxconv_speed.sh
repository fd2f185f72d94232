#!/bin/bash
# Times the whole kvxconv converting a 4096 x 4096 KVX picture to BMP beside cp of the
# resulting BMP (target: at most 1.5 times cp), and reports kvxconv's peak memory against
# source size + pixel data + 16 MiB.
# usage: bench/decode/kvxconv_speed.sh [BUILD_DIR]
#   ESCGP_BENCH_JSON=FILE (an absolute path) keeps hyperfine's results there (bench/report.sh).
set -euo pipefail
build=$(realpath "${1:-build}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/bench/decode/make_big_kvx" big.kvx 4096
"$build/kvxconv" big.kvx big.bmp > /dev/null

hyperfine --warmup 2 --runs 15 --export-json times.json \
  -n kvxconv "$build/kvxconv big.kvx out.bmp" \
  -n cp "cp big.bmp copy.bmp"
[ -z "${ESCGP_BENCH_JSON:-}" ] || cp times.json "$ESCGP_BENCH_JSON"
/usr/bin/python3 - <<'PY'
import json
r = {x["command"]: x["median"] for x in json.load(open("times.json"))["results"]}
print(f"median kvxconv {r['kvxconv']*1000:.1f} ms, cp {r['cp']*1000:.1f} ms, "
      f"ratio {r['kvxconv']/r['cp']:.2f} (target <= 1.5)")
PY

source_size=$(stat -c %s big.kvx)
pixel_bytes=$((4096 * 4096))
limit_kb=$(((source_size + pixel_bytes + 16 * 1024 * 1024) / 1024))
peak_kb=$(/usr/bin/time -f %M "$build/kvxconv" big.kvx out.bmp 2>&1 >/dev/null | tail -n 1)
echo "peak RSS ${peak_kb} KiB; limit source + cbImage + 16 MiB = ${limit_kb} KiB"
[ "$peak_kb" -le "$limit_kb" ] && echo "memory: within the limit" || echo "memory: ABOVE the limit"
