#!/bin/bash
# Times whole processes on a 4096 x 4096 palettised photograph-like picture:
#   our GIF writer (write_format BMP -> GIF) beside the fastest lossless peer, PIL's GIF writer
#   or ImageMagick's convert from the palettised PNG (target: at least 3 times faster);
#   our SGI writer (write_format BMP -> RGB) beside netpbm's pngtopnm | pnmtosgi
#   (target: at least 10 times faster).
# The picture is a photograph when one is at hand (ESCGP_PHOTO, or scikit-image's sample
# pictures), else a smooth synthetic image, scaled to 4096 x 4096 and quantised to 256
# colours with dithering; it is saved as an 8-bit BMP and a palettised PNG.
# usage: bench/mmio/gif_sgi_speed.sh [BUILD_DIR]
set -euo pipefail
build=$(realpath "${1:-build}")
writer="$build/bench/mmio/write_format"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

photo="${ESCGP_PHOTO:-}"
if [ -z "$photo" ]; then
  for candidate in /usr/lib/python3/dist-packages/skimage/data/astronaut.png \
                   /usr/lib/python3/dist-packages/skimage/data/chelsea.png; do
    if [ -f "$candidate" ]; then photo=$candidate; break; fi
  done
fi
/usr/bin/python3 - "$photo" <<'PY'
import math, sys
from PIL import Image
size = 4096
if sys.argv[1]:
    print(f"picture: {sys.argv[1]} scaled to {size} x {size}")
    im = Image.open(sys.argv[1]).convert("RGB").resize((size, size), Image.BICUBIC)
else:
    print(f"picture: smooth synthetic {size} x {size}")
    small = 256
    data = bytearray()
    for y in range(small):
        for x in range(small):
            r = 128 + 127 * math.sin(x / 23.0) * math.cos(y / 31.0)
            g = 128 + 127 * math.sin((x + y) / 41.0)
            b = 128 + 127 * math.cos(math.hypot(x - 128, y - 100) / 17.0)
            data += bytes((int(r), int(g), int(b)))
    im = Image.frombytes("RGB", (small, small), bytes(data)).resize((size, size), Image.BICUBIC)
p = im.quantize(256, dither=Image.Dither.FLOYDSTEINBERG)
p.save("pic.bmp")
p.save("pic.png")
PY

cat > pil_gif.py <<'PY'
import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2])
PY

# Every writer's output must hold exactly the picture before it is timed.
"$writer" pic.bmp ours.gif GIFC
"$writer" pic.bmp ours.rgb "RGB "
/usr/bin/python3 pil_gif.py pic.png pil.gif
/usr/bin/convert pic.png magick.gif
pngtopnm pic.png 2>/dev/null | pnmtosgi > netpbm.rgb
/usr/bin/python3 - <<'PY'
from PIL import Image
want = Image.open("pic.png")
rgb = want.convert("RGB").tobytes()
for name in ("ours.gif", "pil.gif", "magick.gif"):
    im = Image.open(name)
    assert im.convert("RGB").tobytes() == rgb, f"{name} does not hold the picture"
ours = Image.open("ours.gif")
assert ours.tobytes() == want.tobytes(), "ours.gif changed the indices"
for name in ("ours.rgb", "netpbm.rgb"):
    assert Image.open(name).convert("RGB").tobytes() == rgb, f"{name} does not hold the picture"
print("all outputs hold the picture exactly")
PY
ls -l ours.gif pil.gif magick.gif ours.rgb netpbm.rgb | awk '{print $5, $9}'

hyperfine --warmup 2 --runs 10 --export-json times.json \
  -n ours-gif "$writer pic.bmp out.gif GIFC" \
  -n pil-gif "/usr/bin/python3 pil_gif.py pic.png out-pil.gif" \
  -n convert-gif "/usr/bin/convert pic.png out-magick.gif" \
  -n ours-sgi "$writer pic.bmp out.rgb 'RGB '" \
  -n netpbm-sgi "pngtopnm pic.png 2>/dev/null | pnmtosgi > out-netpbm.rgb"
/usr/bin/python3 - <<'PY'
import json
results = json.load(open("times.json"))["results"]
wall = {x["command"]: x["median"] for x in results}
# Processor time (user + system, children included) as well: on a shared machine it
# moves far less with the load than the wall clock does.
cpu = {x["command"]: x["user"] + x["system"] for x in results}
for name in wall:
    print(f"median {name:12s} {wall[name] * 1000:8.1f} ms   processor {cpu[name] * 1000:8.1f} ms")
for label, times in (("wall", wall), ("processor", cpu)):
    gif = min(times["pil-gif"], times["convert-gif"]) / times["ours-gif"]
    sgi = times["netpbm-sgi"] / times["ours-sgi"]
    print(f"{label}: GIF {gif:.2f} times faster than the fastest lossless peer (target >= 3): "
          + ("met" if gif >= 3 else "NOT MET"))
    print(f"{label}: SGI {sgi:.2f} times faster than pngtopnm | pnmtosgi (target >= 10): "
          + ("met" if sgi >= 10 else "NOT MET"))
PY
