#!/bin/bash
# Times writing a 4096 x 4096 palettised photograph as JPEG, whole processes side by side:
# write_jpeg (reads the picture as a BMP through the multimedia layer, writes JPEG through
# EscGpWriteImageMmio) against cjpeg -quality 90 -sample 1x1 on a PPM of the same pixels.
# Target: write_jpeg's median at most 1.2 times cjpeg's. Builds nothing itself.
#
# The picture is a real photograph quantised to 256 colours and mirror-tiled to 4096 x 4096
# (photographic detail everywhere, no seams): PHOTO if given, else one of the photographs in
# $ESCGP_TEST_PHOTOS; without any, a smooth textured picture made here, quantised alike.
# usage: bench/mmio/jpeg_speed.sh [BUILD_DIR] [PHOTO]
set -euo pipefail
build=$(realpath "${1:-build}")
photo=${2:-}
if [ -z "$photo" ] && [ -n "${ESCGP_TEST_PHOTOS:-}" ] && [ -d "$ESCGP_TEST_PHOTOS" ]; then
  photo=$(find "$ESCGP_TEST_PHOTOS" -type f \( -name astronaut.png -o -name coffee.png -o -name chelsea.png \) \
    | sort | head -n 1)
fi
[ -n "$photo" ] && photo=$(realpath "$photo")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

/usr/bin/python3 - "$photo" big.bmp big.ppm big.png 4096 <<'PY'
import sys
from PIL import Image, ImageFilter
photo, bmp, ppm, png, size = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
if photo:
    source = Image.open(photo).convert("RGB")
    print(f"picture: {photo} ({source.width} x {source.height}), quantised, mirror-tiled")
else:
    w = 1024
    r = Image.radial_gradient("L").resize((w, w))
    g = Image.linear_gradient("L").resize((w, w)).rotate(30)
    b = Image.effect_noise((w, w), 40).filter(ImageFilter.GaussianBlur(2))
    source = Image.merge("RGB", (r, g, b))
    print("picture: no photograph found; a synthetic textured picture, quantised, mirror-tiled")
tile = source.quantize(256)
flips = {
    (0, 0): tile,
    (1, 0): tile.transpose(Image.Transpose.FLIP_LEFT_RIGHT),
    (0, 1): tile.transpose(Image.Transpose.FLIP_TOP_BOTTOM),
    (1, 1): tile.transpose(Image.Transpose.ROTATE_180),
}
big = Image.new("P", (size, size))
big.putpalette(tile.getpalette())
for ty, y in enumerate(range(0, size, tile.height)):
    for tx, x in enumerate(range(0, size, tile.width)):
        big.paste(flips[(tx % 2, ty % 2)], (x, y))
big.save(bmp)
big.save(png)
big.convert("RGB").save(ppm)
PY

# The layer reads the BMP through the "OS13" procedure; where that cannot read yet, the same
# pixels go in as PNG (which costs the inflate on top) and the report says so.
input=big.bmp
if ! "$build/bench/mmio/write_jpeg" big.bmp ours.jpg 2>/dev/null; then
  input=big.png
  echo "note: this build cannot read BMP files; write_jpeg reads the same pixels as PNG"
  "$build/bench/mmio/write_jpeg" big.png ours.jpg
fi
cjpeg -quality 90 -sample 1x1 -outfile theirs.jpg big.ppm

# Check before timing: both files decode to the same picture.
djpeg -pnm -outfile ours.ppm ours.jpg
djpeg -pnm -outfile theirs.ppm theirs.jpg
if cmp -s ours.ppm theirs.ppm; then
  echo "check: write_jpeg's and cjpeg's files decode to identical pixels"
else
  echo "check: FAILED, the two files decode differently"
  exit 1
fi
echo "sizes: write_jpeg $(stat -c %s ours.jpg) bytes, cjpeg $(stat -c %s theirs.jpg) bytes"

hyperfine --warmup 2 --runs 10 --export-json times.json \
  -n write_jpeg "$build/bench/mmio/write_jpeg $input out1.jpg" \
  -n cjpeg "cjpeg -quality 90 -sample 1x1 -outfile out2.jpg big.ppm"
/usr/bin/python3 - <<'PY'
import json
results = {x["command"]: x for x in json.load(open("times.json"))["results"]}
wall = {name: r["median"] for name, r in results.items()}
cpu = {name: r["user"] + r["system"] for name, r in results.items()}
ratio = wall["write_jpeg"] / wall["cjpeg"]
print(f"median write_jpeg {wall['write_jpeg']*1000:.1f} ms, cjpeg {wall['cjpeg']*1000:.1f} ms, "
      f"ratio {ratio:.2f} (target <= 1.2): {'met' if ratio <= 1.2 else 'MISSED'}")
# On a machine shared with other work the wall clock mostly measures waiting for a core;
# the processor time each process used is the steadier comparison.
print(f"processor time (user + system, mean) write_jpeg {cpu['write_jpeg']*1000:.1f} ms, "
      f"cjpeg {cpu['cjpeg']*1000:.1f} ms, ratio {cpu['write_jpeg'] / cpu['cjpeg']:.2f}")
PY
peak_kb=$(/usr/bin/time -f %M "$build/bench/mmio/write_jpeg" "$input" out1.jpg 2>&1 >/dev/null | tail -n 1)
echo "write_jpeg peak RSS ${peak_kb} KiB (pixel data $((4096 * 4096 / 1024)) KiB)"
