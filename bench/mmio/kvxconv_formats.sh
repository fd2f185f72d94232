#!/bin/bash
# Whole-process times, side by side in one run, for a 4096 x 4096 palettised photograph held
# as a KVX file, converted by kvxconv to each output format beside a peer program doing the
# same job from the same pixels:
#   .JPG  beside cjpeg -quality 90 -sample 1x1 on a PPM            (target: within 1.2 times)
#   .GIF  beside the fastest lossless peer: Pillow's GIF writer or
#         ImageMagick's convert, from the palettised PNG            (target: 3 times faster)
#   .RGB  beside netpbm's pngtopnm | pnmtosgi                      (target: 10 times faster)
# Every output is checked to hold the picture (JPEG: decodes like cjpeg's) before timing.
# Times are reported as wall clock and as processor time; on a shared machine the second
# moves far less with the load. Every command runs twice: free to use every core the
# machine gives, and pinned to one ($ESCGP_PIN_CPU, default processor 0, with taskset), where
# threads cannot help and only the work done counts.
# The picture is a photograph when one is at hand ($ESCGP_PHOTO, or the photographs that
# tools/fetch-test-photos.sh unpacks into $ESCGP_TEST_PHOTOS), else a smooth synthetic one.
# usage: bench/mmio/kvxconv_formats.sh [BUILD_DIR]
#   ESCGP_BENCH_JSON=FILE (an absolute path) keeps hyperfine's results there (bench/report.sh).
set -euo pipefail
build=$(realpath "${1:-build}")
kvxconv="$build/kvxconv"
writer="$build/bench/mmio/write_format"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

photo="${ESCGP_PHOTO:-}"
if [ -z "$photo" ] && [ -n "${ESCGP_TEST_PHOTOS:-}" ]; then
  photo=$(find "$ESCGP_TEST_PHOTOS" -name 'astronaut.png' | head -n 1)
fi
/usr/bin/python3 - "$photo" <<'PY'
import math, sys
from PIL import Image
size = 4096
if sys.argv[1]:
    print(f"picture: {sys.argv[1]} scaled to {size} x {size}")
    im = Image.open(sys.argv[1]).convert("RGB").resize((size, size), Image.LANCZOS)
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
p.convert("RGB").save("pic.ppm")
PY
"$writer" pic.bmp pic.kvx "KVX "

cat > pil_gif.py <<'PY'
import sys
from PIL import Image
Image.open(sys.argv[1]).save(sys.argv[2])
PY

"$kvxconv" pic.kvx ours.jpg > /dev/null
"$kvxconv" pic.kvx ours.gif > /dev/null
"$kvxconv" pic.kvx ours.rgb > /dev/null
# One processor or several, the files are the same (under the same name, which SGI keeps).
mkdir pinned
for ext in jpg gif rgb; do
  taskset -c "${ESCGP_PIN_CPU:-0}" "$kvxconv" pic.kvx "pinned/ours.$ext" > /dev/null
  cmp -s "ours.$ext" "pinned/ours.$ext" || { echo "ours.$ext differs when pinned to one processor" >&2; exit 1; }
done
cjpeg -quality 90 -sample 1x1 pic.ppm > cjpeg.jpg
/usr/bin/python3 pil_gif.py pic.png pil.gif
/usr/bin/convert pic.png magick.gif
pngtopnm pic.png 2>/dev/null | pnmtosgi > netpbm.rgb
/usr/bin/python3 - <<'PY'
from PIL import Image
want = Image.open("pic.png")
rgb = want.convert("RGB").tobytes()
for name in ("ours.gif", "pil.gif", "magick.gif", "ours.rgb", "netpbm.rgb"):
    assert Image.open(name).convert("RGB").tobytes() == rgb, f"{name} does not hold the picture"
assert Image.open("ours.gif").tobytes() == want.tobytes(), "ours.gif changed the indices"
assert Image.open("ours.jpg").tobytes() == Image.open("cjpeg.jpg").tobytes(), \
    "ours.jpg does not decode like cjpeg's file"
print("every output holds the picture")
PY
ls -l pic.kvx ours.jpg cjpeg.jpg ours.gif pil.gif magick.gif ours.rgb netpbm.rgb | awk '{print $5, $9}'

pin="taskset -c ${ESCGP_PIN_CPU:-0}"
hyperfine --warmup 2 --runs 10 --export-json times.json \
  -n kvxconv-jpg "$kvxconv pic.kvx out.jpg" \
  -n cjpeg "cjpeg -quality 90 -sample 1x1 pic.ppm > out-cjpeg.jpg" \
  -n kvxconv-gif "$kvxconv pic.kvx out.gif" \
  -n pil-gif "/usr/bin/python3 pil_gif.py pic.png out-pil.gif" \
  -n convert-gif "/usr/bin/convert pic.png out-magick.gif" \
  -n kvxconv-rgb "$kvxconv pic.kvx out.rgb" \
  -n netpbm-sgi "pngtopnm pic.png 2>/dev/null | pnmtosgi > out-netpbm.rgb" \
  -n pinned-kvxconv-jpg "$pin $kvxconv pic.kvx out.jpg" \
  -n pinned-cjpeg "$pin cjpeg -quality 90 -sample 1x1 pic.ppm > out-cjpeg.jpg" \
  -n pinned-kvxconv-gif "$pin $kvxconv pic.kvx out.gif" \
  -n pinned-pil-gif "$pin /usr/bin/python3 pil_gif.py pic.png out-pil.gif" \
  -n pinned-convert-gif "$pin /usr/bin/convert pic.png out-magick.gif" \
  -n pinned-kvxconv-rgb "$pin $kvxconv pic.kvx out.rgb" \
  -n pinned-netpbm-sgi "$pin sh -c 'pngtopnm pic.png 2>/dev/null | pnmtosgi > out-netpbm.rgb'" > /dev/null
[ -z "${ESCGP_BENCH_JSON:-}" ] || cp times.json "$ESCGP_BENCH_JSON"
/usr/bin/python3 - "$pin" <<'PY'
import json, sys
results = json.load(open("times.json"))["results"]
wall = {x["command"]: x["median"] for x in results}
cpu = {x["command"]: x["user"] + x["system"] for x in results}
for name in wall:
    print(f"median {name:12s} {wall[name] * 1000:8.1f} ms   processor {cpu[name] * 1000:8.1f} ms")
# The lines of the free runs keep their form; those of the pinned runs put "pinned " first.
for prefix, where in (("", ""), ("pinned-", "pinned ")):
    for label, t in (("wall", wall), ("processor", cpu)):
        jpg = t[prefix + "kvxconv-jpg"] / t[prefix + "cjpeg"]
        gif = min(t[prefix + "pil-gif"], t[prefix + "convert-gif"]) / t[prefix + "kvxconv-gif"]
        sgi = t[prefix + "netpbm-sgi"] / t[prefix + "kvxconv-rgb"]
        print(f"{where}{label}: JPEG takes {jpg:.2f} times cjpeg's time (target <= 1.2): " + ("met" if jpg <= 1.2 else "NOT MET"))
        print(f"{where}{label}: GIF {gif:.2f} times faster than the fastest peer (target >= 3): " + ("met" if gif >= 3 else "NOT MET"))
        print(f"{where}{label}: SGI {sgi:.2f} times faster than pngtopnm | pnmtosgi (target >= 10): " + ("met" if sgi >= 10 else "NOT MET"))
print(f"pinned runs: {sys.argv[1]}")
PY
