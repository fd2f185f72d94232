"""Decodes a picture with an independent reader (Pillow) and writes what it sees:
a text line "MODE WIDTH HEIGHT", then for palettised pictures the 256 palette entries as
768 bytes (red, green, blue), then the pixels top row first (one index byte per pixel for
"P", three bytes red, green, blue for "RGB", one byte for "L").

usage: image_dump.py PICTURE OUTPUT
"""
import sys

from PIL import Image

image = Image.open(sys.argv[1])
image.load()
if image.mode not in ("P", "L", "RGB"):
    image = image.convert("RGB")
with open(sys.argv[2], "wb") as out:
    out.write(f"{image.mode} {image.width} {image.height}\n".encode())
    if image.mode == "P":
        palette = image.getpalette() or []
        palette = (palette + [0] * 768)[:768]
        out.write(bytes(palette))
    out.write(image.tobytes())
