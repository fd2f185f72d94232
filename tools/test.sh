#!/bin/bash
# The whole test suite, from a fresh Debian 12 machine: installs what it needs, builds the
# project three ways (normal; AddressSanitizer + UndefinedBehaviorSanitizer; libFuzzer with
# clang), runs every fuzz target for a while, then every test under the sanitizers and in the
# normal build. The last line is CTest's summary of the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

if [ "$(id -u)" = 0 ]; then
  sh tools/install-deps.sh
else
  sudo sh tools/install-deps.sh
fi

# Real photographs for the encoder's round-trip tests, unpacked (not installed) from Debian.
export ESCGP_TEST_PHOTOS="$root/build-photos"
if [ -x tools/fetch-test-photos.sh ] || [ -f tools/fetch-test-photos.sh ]; then
  bash tools/fetch-test-photos.sh "$ESCGP_TEST_PHOTOS"
fi

# Front-ends built with the project: the Python module (python/, tests/python/; tested in the
# normal build only, as the interpreter does not run under the sanitizers) and the gdk-pixbuf
# loader module (gtk/; built, tested and fuzzed in all three builds: under the sanitizers its
# tests preload the runtime into the programs that load it, the thumbnailer), and the browser
# page (web/: the normal build also builds it with emscripten, in build/web-page, and registers
# its browser tests, which the normal build's ctest below runs in headless Chromium).
python_options=(-DESCGP_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3)
gdk_pixbuf_loader=-DESCGP_GDK_PIXBUF=ON

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${python_options[@]}" "$gdk_pixbuf_loader" \
  -DESCGP_WEB_TESTS=ON
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DESCGP_SANITIZE=ON -DESCGP_BUILD_BENCH=OFF \
  "$gdk_pixbuf_loader"
cmake --build build-asan -j "$jobs"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DESCGP_FUZZ=ON -DESCGP_BUILD_TESTS=OFF -DESCGP_BUILD_BENCH=OFF "$gdk_pixbuf_loader"
cmake --build build-fuzz -j "$jobs"

# A private X server for the window tests, on the first free display.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>build/xvfb.display &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -s build/xvfb.display ] && break; sleep 0.1; done
export DISPLAY=":$(cat build/xvfb.display)"

# Each fuzz target starts from its seed corpus (copied, so the build's corpus stays as made),
# from the finds fuzz campaigns kept (fuzz/corpus/) and from the inputs that once misbehaved,
# with a fixed seed so that runs compare (see doc/fuzzing.md).
run_fuzzer() {
  local target=$1 seconds=$2
  local binary
  binary=$(find build-fuzz/fuzz -type f -name "$target" -perm -u+x | head -n 1)
  local work="build-fuzz/fuzz-work/$target"
  rm -rf "$work" && mkdir -p "$work"
  cp -r "$(dirname "$binary")/corpus/$target/." "$work/"
  [ -d "fuzz/corpus/$target" ] && cp -r "fuzz/corpus/$target/." "$work/"
  [ -d "tests/regressions/$target" ] && cp -r "tests/regressions/$target/." "$work/"
  echo "fuzzing $target for ${seconds}s"
  if ! "$binary" -seed=1 -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work-" \
      "$work" >"$work.log" 2>&1; then
    cat "$work.log"
    echo "fuzz target $target failed; the input is in the folder above"
    return 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$work.log" || true
}
run_fuzzer kvx_decode_fuzz 45
for target in kvx_describe_fuzz kvx_vector_fuzz bmp_fuzz jpeg_fuzz png_fuzz gif_fuzz sgi_fuzz kvx_fuzz \
    profile_fuzz; do
  if find build-fuzz/fuzz -type f -name "$target" | grep -q .; then run_fuzzer "$target" 20; fi
done
# The gdk-pixbuf loader's entry points (fuzz/gtk/), and the PNM and TIFF readers.
for target in kvx_pixbuf_fuzz pnm_fuzz tiff_fuzz; do
  run_fuzzer "$target" 20
done

ctest --test-dir build-asan --output-on-failure -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
