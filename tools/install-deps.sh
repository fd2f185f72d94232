#!/bin/sh
# Installs everything the project needs to build, test, fuzz and benchmark on Debian 12.
# Run as root (or through sudo).
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  g++ make cmake ninja-build pkg-config git ca-certificates \
  clang libfuzzer-14-dev libclang-rt-14-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libjpeg62-turbo-dev libpng-dev libgif-dev zlib1g-dev libx11-dev libcli11-dev libimagequant-dev \
  xvfb xauth xdotool x11-utils imagemagick python3 python3-pil libjpeg-turbo-progs giflib-tools \
  netpbm hyperfine libglib2.0-bin shared-mime-info libxml2-utils groff-base util-linux
# The Python module (-DESCGP_PYTHON=ON) and its tests: pybind11 and Debian's own Python with
# numpy, Pillow, Dask and pytest.
apt-get install -y --no-install-recommends \
  pybind11-dev python3-dev python3-numpy python3-pil python3-dask python3-distributed \
  python3-pytest

# The gdk-pixbuf loader module (gtk/, -DESCGP_GDK_PIXBUF=ON): gdk-pixbuf's development files
# (with gdk-pixbuf-query-loaders), and gdk-pixbuf-thumbnailer for its tests.
apt-get install -y --no-install-recommends libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin
# The browser page (web/): Debian's emscripten builds it; its tests drive Debian's chromium
# headless through chromium-driver and python3-selenium.
apt-get install -y --no-install-recommends emscripten chromium chromium-driver python3-selenium
# kvxtool's confinement of untrusted decoding (thumbnail, batch --sandbox): the seccomp
# filter library.
apt-get install -y --no-install-recommends libseccomp-dev
# TIFF reading and writing (the library's codec procedures): libtiff
apt-get install -y --no-install-recommends libtiff-dev
# kvxtool info --json is written with nlohmann-json (header-only, found by CMake's config).
apt-get install -y --no-install-recommends nlohmann-json3-dev
# The benchmark report's charts (bench/report.sh, bench/report.py): Debian's matplotlib.
apt-get install -y --no-install-recommends python3-matplotlib
