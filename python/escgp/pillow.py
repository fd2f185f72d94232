"""KVX and KVZ for Pillow: after ``import escgp.pillow``, ``Image.open("X.KVX")`` gives a
picture of mode "P" with the file's exact palette and indices, and ``image.save("Y.KVX")``
or ``"Y.KVZ"`` writes through the EscGp encoder.

Saving takes these options: ``optimal=True`` (the encoder's smallest stream) and
``dither=False`` (no dithering when a true-colour picture is reduced to fewer colours).
Pictures of mode "P" keep their palette and indices; "L" and "1" become shades of grey;
everything else is converted to "RGB" and palettised as kvxtool does (exact colours when
there are at most 225, libimagequant's 225 otherwise, on the palette indices that KVX
stores in one byte).

Pillow opens the destination itself before the plugin runs, so ``image.save`` cannot leave
an existing file untouched when it fails; ``escgp.save`` can.
"""

import numpy
from PIL import Image, ImageFile, ImagePalette

import escgp

_FORMAT = "KVX"


def _accept(prefix):
    return prefix[:4] == b"RIFF" and prefix[8:16] in (b"KVX fmt ", b"KVZ fmt ")


class _Decoder(ImageFile.PyDecoder):
    """Decodes the whole file at once with the library (the GIL released meanwhile)."""

    _pulls_fd = True

    def decode(self, buffer):
        image = self.im
        data = self._data_source()
        picture = escgp.open(data)
        if (picture.width, picture.height) != image.size:
            raise escgp.FormatError("the picture's size changed between opening and loading", "<bytes>")
        self.set_as_raw(numpy.ascontiguousarray(picture.indices).tobytes(), "P")
        return -1, 0

    def _data_source(self):
        self.fd.seek(0)
        return self.fd.read()


class KvxImageFile(ImageFile.ImageFile):
    format = _FORMAT
    format_description = "KVX/KVZ palettised picture"

    def _open(self):
        head = self.fp.read(16)
        if not _accept(head):
            raise SyntaxError("not a KVX or KVZ file")
        self.fp.seek(0)
        header = escgp.probe(self.fp.read())
        self.info["form"] = "KVZ" if head[8:11] == b"KVZ" else "KVX"
        self._set_mode("P")
        self._size = (header.width, header.height)
        self.palette = ImagePalette.raw("RGB", bytes(v for rgb in header.palette for v in rgb))
        self.tile = [("escgp", (0, 0) + self._size, 0, None)]

    def _set_mode(self, mode):
        # Pillow 10 keeps the mode in _mode behind a read-only property; 9 in mode itself.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode


def _picture_of(image):
    if image.mode == "P":
        palette = image.getpalette("RGB") or []
        palette += [0] * (768 - len(palette))
        triples = [tuple(palette[i:i + 3]) for i in range(0, 768, 3)]
        return escgp.Picture(numpy.asarray(image, dtype=numpy.uint8), triples)
    if image.mode in ("L", "1"):
        return escgp.Picture(numpy.asarray(image.convert("L"), dtype=numpy.uint8))
    return escgp.Picture(numpy.asarray(image.convert("RGB"), dtype=numpy.uint8))


def _save(image, fp, filename):
    name = filename.decode() if isinstance(filename, bytes) else str(filename)
    form = "kvz" if name.lower().endswith(".kvz") else "kvx"
    form = image.encoderinfo.get("form", form).lower()
    if form not in ("kvx", "kvz"):
        raise ValueError("form is 'kvx' or 'kvz'")
    data = escgp.encode(_picture_of(image), form,
                        optimal=bool(image.encoderinfo.get("optimal", False)),
                        dither=bool(image.encoderinfo.get("dither", True)))
    fp.write(data)


Image.register_decoder("escgp", _Decoder)
Image.register_open(_FORMAT, KvxImageFile, _accept)
Image.register_save(_FORMAT, _save)
Image.register_extensions(_FORMAT, [".kvx", ".kvz"])
Image.register_mime(_FORMAT, "image/x-kvx")
