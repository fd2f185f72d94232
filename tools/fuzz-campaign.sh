#!/bin/bash
# A fuzz campaign: tools/fuzz-campaign.sh MINUTES [TARGET...]
#
# Runs every fuzz target of the libFuzzer build (or only the targets named) one after the
# other on one core, MINUTES split evenly between them, each from its generated seeds, the
# inputs earlier campaigns kept (fuzz/corpus/<target>/) and the inputs that once failed
# (tests/regressions/<target>/). Then, for each target:
# - what it found is merged with what was kept and minimised (libFuzzer's -merge=1), and
#   fuzz/corpus/<target>/ becomes that minimised set less the generated seeds;
# - every input that failed (crash, leak, timeout, out of memory) is copied into
#   tests/regressions/<target>/, which the test suite replays; fuzzing that target stops there;
# - one line is appended to the record in doc/fuzzing.md: date, seconds, executions, executions
#   per second (wall clock, and per second of processor time, which a shared machine does not
#   bend), coverage (libFuzzer's cov and ft), the corpus kept, failures, and the random seed.
# The merges come on top of MINUTES. Exit status 1 when any target failed.
#
# Environment: BUILD_DIR (default build-fuzz; configured and built when missing, with clang),
# JOBS for that build (default 2), SEED to fix libFuzzer's seeds (default: a random seed each).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ]; then
  echo "usage: tools/fuzz-campaign.sh MINUTES [TARGET...]" >&2
  exit 2
fi
minutes=$1
shift
build=${BUILD_DIR:-build-fuzz}
record=doc/fuzzing.md

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DESCGP_FUZZ=ON -DESCGP_BUILD_TESTS=OFF -DESCGP_BUILD_BENCH=OFF >/dev/null
fi
# Only the fuzz targets and their seed corpora: the rest of the build plays no part.
mapfile -t build_targets < <(ninja -C "$build" -t targets all 2>/dev/null |
  grep -o '^[A-Za-z0-9_]*_fuzz\(_corpus\)\?:' | grep -v '^cmake_' | tr -d ':' | sort -u)
cmake --build "$build" -j "${JOBS:-2}" --target "${build_targets[@]}" >/dev/null

binary_of() {
  find "$build/fuzz" -type f -name "$1" -perm -u+x | head -n 1
}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$build/fuzz" -type f -name '*_fuzz' -perm -u+x -printf '%f\n' | sort)
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  if [ -z "$(binary_of "$target")" ]; then
    echo "no fuzz target $target in $build" >&2
    exit 2
  fi
done
seconds=$((minutes * 60 / ${#targets[@]}))
[ "$seconds" -ge 1 ] || seconds=1

# The number after "name:" in a libFuzzer log ("stat::number_of_executed_units: 123") or the
# last status line ("#123 DONE cov: 45 ft: 67 corp: 8/90b ...").
stat_of() { grep -o "$1: *[0-9]*" "$2" | tail -n 1 | grep -o '[0-9]*$' || echo 0; }

failed=0
for target in "${targets[@]}"; do
  binary=$(binary_of "$target")
  seeds="$(dirname "$binary")/corpus/$target"
  kept="fuzz/corpus/$target"
  regressions="tests/regressions/$target"
  work="$build/fuzz-campaign/$target"
  rm -rf "$work"
  mkdir -p "$work/found" "$work/artifacts" "$work/merged"
  inputs=("$seeds")
  [ -d "$kept" ] && inputs+=("$kept")
  [ -d "$regressions" ] && inputs+=("$regressions")

  echo "fuzzing $target for ${seconds}s"
  seed_option=()
  [ -n "${SEED:-}" ] && seed_option=(-seed="$SEED")
  status=0
  TIMEFORMAT='%U %S'
  { time "$binary" "${seed_option[@]}" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/found" "${inputs[@]}" >"$work/fuzz.log" 2>&1 ||
      status=$?; } 2>"$work/cpu"
  read -r user system <"$work/cpu"
  executions=$(stat_of stat::number_of_executed_units "$work/fuzz.log")
  per_second=$(stat_of stat::average_exec_per_sec "$work/fuzz.log")
  per_cpu_second=$(awk -v n="$executions" -v u="$user" -v s="$system" \
    'BEGIN { t = u + s; printf "%d", (t > 0 ? n / t : 0) }')
  cov=$(stat_of cov "$work/fuzz.log")
  ft=$(stat_of ft "$work/fuzz.log")
  seed=$(stat_of "INFO: Seed" "$work/fuzz.log")

  # Every input that failed becomes a regression input.
  failures=0
  for artifact in "$work"/artifacts/crash-* "$work"/artifacts/leak-* "$work"/artifacts/timeout-* \
      "$work"/artifacts/oom-*; do
    [ -f "$artifact" ] || continue
    mkdir -p "$regressions"
    cp "$artifact" "$regressions/"
    failures=$((failures + 1))
  done
  if [ "$status" -ne 0 ]; then
    failed=1
    [ "$failures" -gt 0 ] || failures=1  # failed without leaving an input: still a failure
    echo "$target failed (exit $status); see $work/fuzz.log and $regressions/" >&2
  fi

  # Minimise everything this target has, and keep what the generated seeds do not hold.
  merge_inputs=("$seeds")
  [ -d "$kept" ] && merge_inputs+=("$kept")
  merge_inputs+=("$work/found")
  if "$binary" -merge=1 "$work/merged" "${merge_inputs[@]}" >"$work/merge.log" 2>&1; then
    declare -A generated=()
    while read -r sum _; do generated[$sum]=1; done < <(find "$seeds" -type f ! -name '.*' -exec sha1sum {} +)
    rm -rf "$kept"
    mkdir -p "$kept"
    for file in "$work"/merged/*; do
      [ -f "$file" ] || continue
      sum=$(sha1sum "$file" | cut -d' ' -f1)
      [ -n "${generated[$sum]:-}" ] || cp "$file" "$kept/$sum"
    done
    unset generated
    rmdir "$kept" 2>/dev/null || true  # nothing beyond the seeds
  else
    echo "merging $target failed; fuzz/corpus/$target left as it was (see $work/merge.log)" >&2
    failed=1
  fi
  corpus=$(find "$kept" -type f 2>/dev/null | wc -l)

  printf '| %s | %s | %d | %d | %d | %d | %d | %d | %d | %d | %s |\n' \
    "$(date -u +%Y-%m-%d)" "$target" "$seconds" "$executions" "$per_second" "$per_cpu_second" \
    "$cov" "$ft" "$corpus" "$failures" "$seed" >>"$record"
  tail -n 1 "$record"
done
exit "$failed"
