#!/bin/sh
# Fetches real photographs for the KVX encoder's tests and benchmark and stores each one
# quantised to 256 colours, as the tests read it: DIR/<name>.idx8 holds the line
# "IDX8 <width> <height>\n", then 768 bytes of palette (red, green, blue for entries 0 to
# 255; unused entries 0), then width x height palette indices, top row first.
#
# Usage: tools/fetch-test-photos.sh DIR
# Then run the tests with ESCGP_TEST_PHOTOS=DIR.
#
# DIR/large/astronaut-4096.idx8 is a 4096 x 4096 picture for the KVX benchmark: a
# photograph scaled up (Lanczos) before quantising, so that the dither is at pixel scale
# as in a photograph of that size. The tests read only DIR/*.idx8.
#
# The photographs come from Debian's python3-skimage package, downloaded and unpacked into
# DIR/package (never installed). Running the script again does nothing once every picture
# is there. Needs apt-get and dpkg-deb, and /usr/bin/python3 with PIL (python3-pil).
set -eu

if [ $# -ne 1 ] || [ -z "$1" ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
dir=$1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Colour and grey photographs of several widths (451 and 741 are not multiples of 4).
photos="astronaut.png camera.png chelsea.png coffee.png rocket.jpg motorcycle_left.png coins.png"
large="$dir/large/astronaut-4096.idx8"

missing=
for photo in $photos; do
    [ -s "$dir/${photo%.*}.idx8" ] || missing="$missing $photo"
done
if [ -z "$missing" ] && [ -s "$large" ]; then
    echo "test photographs are in $dir"
    exit 0
fi

data="$dir/package/usr/lib/python3/dist-packages/skimage/data"
if [ ! -d "$data" ]; then
    download=$(mktemp -d "$dir/download.XXXXXX")
    trap 'rm -rf "$download"' EXIT
    # apt-get download writes into the current folder.
    (cd "$download" && apt-get download python3-skimage)
    rm -rf "$dir/package.partial"
    dpkg-deb -x "$download"/python3-skimage_*.deb "$dir/package.partial"
    mv "$dir/package.partial" "$dir/package"
fi

# quantise SOURCE TARGET [SIDE]: 256 colours with Floyd-Steinberg dither, scaled to
# SIDE x SIDE first when SIDE is given. The target appears only when complete.
quantise() {
    /usr/bin/python3 - "$@" <<'PYTHON'
import os
import sys

from PIL import Image

source, target = sys.argv[1], sys.argv[2]
picture = Image.open(source).convert("RGB")
if len(sys.argv) > 3:
    side = int(sys.argv[3])
    picture = picture.resize((side, side), Image.Resampling.LANCZOS)
indexed = picture.quantize(colors=256, dither=Image.Dither.FLOYDSTEINBERG)
palette = bytes(indexed.getpalette()[:768])
palette += bytes(768 - len(palette))
width, height = indexed.size
pixels = indexed.tobytes()
assert len(pixels) == width * height
partial = target + ".partial"
with open(partial, "wb") as out:
    out.write(b"IDX8 %d %d\n" % (width, height))
    out.write(palette)
    out.write(pixels)
os.replace(partial, target)
print("%s: %d x %d" % (os.path.basename(target), width, height))
PYTHON
}

for photo in $missing; do
    quantise "$data/$photo" "$dir/${photo%.*}.idx8"
done
if [ ! -s "$large" ]; then
    mkdir -p "$dir/large"
    quantise "$data/astronaut.png" "$large" 4096
fi
echo "test photographs are in $dir"
