#!/bin/sh
# Prints the KVX stream sizes of both parses for the KVX benchmark's picture beside the size
# of the same picture as a palettised PNG (written by PIL with its best compression).
#
# Usage: bench/mmio/kvx_sizes.sh [KVX_BENCH]
#   KVX_BENCH: the kvx_bench program (default build/bench/mmio/kvx_bench). It picks the
#   picture as it does for its benchmarks, from ESCGP_TEST_PHOTOS when that is set.
set -eu

bench=${1:-build/bench/mmio/kvx_bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --sizes "$work/picture.idx8" > "$work/sizes"
png=$(/usr/bin/python3 - "$work/picture.idx8" "$work/picture.png" <<'PYTHON'
import os
import sys

from PIL import Image

source, target = sys.argv[1], sys.argv[2]
with open(source, "rb") as f:
    magic, width, height = f.readline().split()
    palette = f.read(768)
    pixels = f.read(int(width) * int(height))
picture = Image.frombytes("P", (int(width), int(height)), pixels)
picture.putpalette(palette)
picture.save(target, optimize=True)
print(os.path.getsize(target))
PYTHON
)

awk -v png="$png" '
    { value[$1] = $2 }
    END {
        pixels = value["width"] * value["height"]
        printf "picture      %s\n", value["picture"]
        printf "pixels       %d (%d x %d)\n", pixels, value["width"], value["height"]
        printf "PNG          %12d bytes  %.4f per pixel\n", png, png / pixels
        printf "KVX fast     %12d bytes  %.4f per pixel  %.3f x PNG  %.3f x optimal\n", value["fast"], value["fast"] / pixels, value["fast"] / png, value["fast"] / value["optimal"]
        printf "KVX optimal  %12d bytes  %.4f per pixel  %.3f x PNG\n", value["optimal"], value["optimal"] / pixels, value["optimal"] / png
    }' "$work/sizes"
