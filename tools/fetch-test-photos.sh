#!/bin/sh
# Fetches real photographs for the KVX encoder's tests and benchmark and stores each one
# quantised to 256 colours, as the tests read it: DIR/<name>.idx8 holds the line
# "IDX8 <width> <height>\n", then 768 bytes of palette (red, green, blue for entries 0 to
# 255; unused entries 0), then width x height palette indices, top row first.
#
# Usage: tools/fetch-test-photos.sh DIR
# Then run the tests with ESCGP_TEST_PHOTOS=DIR.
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

missing=
for photo in $photos; do
    [ -s "$dir/${photo%.*}.idx8" ] || missing="$missing $photo"
done
if [ -z "$missing" ]; then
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

for photo in $missing; do
    /usr/bin/python3 - "$data/$photo" "$dir/${photo%.*}.idx8" <<'EOF'
import os
import sys

from PIL import Image

source, target = sys.argv[1], sys.argv[2]
picture = Image.open(source).convert("RGB")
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
EOF
done
echo "test photographs are in $dir"
