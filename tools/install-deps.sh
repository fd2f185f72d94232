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
# kvxtool info --json is written with nlohmann-json (header-only, found by CMake's config).
apt-get install -y --no-install-recommends nlohmann-json3-dev
