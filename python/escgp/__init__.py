"""KVX and KVZ pictures (and BMP, JPEG, GIF, PNG, SGI) for Python, on the EscGp library.

    import escgp
    picture = escgp.open("photo.kvx")          # or bytes
    picture.indices                            # (height, width) uint8, no copy
    picture.palette                            # 256 (red, green, blue) triples
    escgp.save(picture, "photo.png")           # the format from the extension

``import escgp.pillow`` lets Pillow open and save KVX and KVZ; ``escgp.dask.convert_many``
converts whole archives on a Dask cluster.
"""

import builtins
import os
import secrets
import tempfile

from escgp._errors import Error, FormatError, TooLargeError, WriteError
from escgp._escgp import DEFAULT_MAX_PIXELS, Picture
from escgp import _escgp

__all__ = [
    "DEFAULT_MAX_PIXELS", "Error", "FormatError", "Header", "Picture", "TooLargeError",
    "WriteError", "encode", "format_code", "inspect", "open", "probe", "save", "set_threads",
]

_PALETTE_ONLY = (_escgp.FORMAT_GIF, _escgp.FORMAT_KVX)


def _content(source):
    """The bytes of a bytes-like object or an open binary file; None for a path."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return source
    if hasattr(source, "read"):
        data = source.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("the file must be opened in binary mode")
        return data
    return None


def _path(path):
    return os.fsdecode(os.fspath(path))


def open(source, max_pixels=DEFAULT_MAX_PIXELS):  # noqa: A001 - escgp.open, as Image.open
    """Reads a picture from a path, from bytes, or from an open binary file.

    The format is recognised by content. A picture of more than max_pixels pixels (16384 x
    16384 by default; 0 for no limit) raises TooLargeError before its memory is taken; a
    file that is no picture or is broken raises FormatError; a missing or unreadable file
    raises the OSError that open() would. The GIL is released while the file is decoded.
    """
    data = _content(source)
    if data is not None:
        return _escgp.load_bytes(data, max_pixels)
    return _escgp.load(_path(source), max_pixels)


class Header(tuple):
    """What probe() finds: format name, width, height, bit_depth and palette."""

    __slots__ = ()
    _fields = ("format", "width", "height", "bit_depth", "palette")

    def __new__(cls, values):
        return tuple.__new__(cls, values)

    format = property(lambda self: self[0])
    width = property(lambda self: self[1])
    height = property(lambda self: self[2])
    bit_depth = property(lambda self: self[3])
    palette = property(lambda self: self[4])

    def __repr__(self):
        return "Header(" + ", ".join(f"{n}={v!r}" for n, v in zip(self._fields[:4], self)) + ")"


def probe(source):
    """The picture's header without decoding its pixels: a Header of the format's name
    ("KVX", "BMP", ...), width, height, bit depth and palette ([] for 24 bits)."""
    data = _content(source)
    if data is not None:
        return Header(_escgp.probe_bytes(data))
    return Header(_escgp.probe(_path(source)))


def format_code(name):
    """The library's IO procedure code for a format named by an extension ("png", ".KVZ",
    "jpg"); ValueError when escgp writes no such format."""
    code = _escgp.format_for_extension(name.lstrip("."), _escgp.EXTENSION_WRITE)
    if not code:
        raise ValueError(f"escgp writes no format called {name!r} "
                         "(bmp, jpg, jpeg, gif, png, tif, tiff, pnm, ppm, pgm, pbm, rgb, cgd, cgx, "
                         "blk, kvx, kvz)")
    return code


def _as_picture(picture):
    if isinstance(picture, Picture):
        return picture
    import numpy

    return Picture(numpy.asarray(picture))


def _extension(path):
    name = os.path.basename(path)
    dot = name.rfind(".")
    return name[dot + 1:].lower() if dot > 0 else ""


def save(picture, path, format=None, optimal=False, quality=None, dither=True):  # noqa: A002
    """Writes a Picture, or a numpy array (palette indices in shades of grey, or
    (height, width, 3) red, green, blue), to path.

    format names the format by its extension ("png", "kvz", ...); None takes it from path.
    GIF, KVX and KVZ hold palettised pictures: a 24-bit picture keeps its colours exactly
    when there are at most 256 (GIF) or 225 (KVX and KVZ: the palette indices with one-byte
    codes, so that the stream always fits); one of more is quantised to as many (dithered
    unless dither is False), as kvxtool does. optimal asks the KVX encoder for its smallest
    stream; quality (1 to 100) is JPEG's.
    The file appears complete or not at all, and an existing file is replaced only by a
    complete one; WriteError says why a write failed. The GIL is released while writing.
    """
    path = _path(path)
    picture = _as_picture(picture)
    wanted = (format or _extension(path)).lstrip(".").lower()
    if not wanted:
        raise ValueError(f"{path}: no extension to choose the format by; pass format=")
    code = format_code(wanted)
    quality = 0 if quality is None else int(quality)
    if quality and not 1 <= quality <= 100:
        raise ValueError("quality is 1 to 100")
    # The KVX writer takes the container's form from the file name: KVZ for ".kvz".
    form_from_name = "kvz" if _extension(path) == "kvz" else "kvx"
    if code == _escgp.FORMAT_KVX and wanted in ("kvx", "kvz") and wanted != form_from_name:
        # A sibling named for the form, written completely by the library, then renamed.
        temporary = os.path.join(os.path.dirname(path),
                                 f".{os.path.basename(path)}.{secrets.token_hex(8)}.{wanted}")
        try:
            _escgp.save(picture, temporary, code, quality, bool(optimal), bool(dither))
            os.replace(temporary, path)
        finally:
            if os.path.exists(temporary):
                os.unlink(temporary)
        return
    _escgp.save(picture, path, code, quality, bool(optimal), bool(dither))


def encode(picture, format, optimal=False, quality=None, dither=True):  # noqa: A002
    """The bytes of the file save() would write in the given format."""
    with tempfile.TemporaryDirectory(prefix="escgp-") as folder:
        path = os.path.join(folder, "picture." + format.lstrip(".").lower())
        save(picture, path, format=format, optimal=optimal, quality=quality, dither=dither)
        with builtins.open(path, "rb") as f:
            return f.read()


def inspect(path, max_pixels=DEFAULT_MAX_PIXELS):
    """The description ``kvxtool info --json`` prints for the file, as a dict with every key
    (None where it does not apply): format, size, depth, colours used, frames, alpha; whether
    the file is valid and its status ("complete", "complete with notes", "incomplete",
    "broken"), rows complete, reason, notes and problems; for KVX and KVZ files under "kvx"
    the container's form, chunks and stream. "fileHex" holds the path's bytes in hex when
    they are not UTF-8 ("file" then has U+FFFD in their place)."""
    return _escgp.inspect(os.fsencode(os.fspath(path)), max_pixels)


def set_threads(threads):
    """Threads one write may use (JPEG and GIF bands, the colour quantiser); 0 means one per
    core. Programs that convert on several threads at once set 1; files are the same."""
    _escgp.set_threads(threads)

