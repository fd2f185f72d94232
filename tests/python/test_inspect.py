"""escgp.inspect against `kvxtool info --json`: the same dictionary for every kind of file,
so that a change to either shows up here."""

import json
import os

import numpy as np
import pytest

import escgp
from conftest import SAMPLE_KVX, SAMPLE_KVZ, few_colours, gradient, kvx_bitmap_offset, run


def _files(folder):
    """Name -> path of pictures sound and broken, and of files that are no picture."""
    sample = escgp.open(SAMPLE_KVX)
    data = SAMPLE_KVX.read_bytes()
    body = kvx_bitmap_offset(SAMPLE_KVX)
    made = {
        "sample.kvx": data,
        "sample.kvz": SAMPLE_KVZ.read_bytes(),
        "cut.kvx": data[: len(data) // 2],
        "head-only.kvx": data[:body],
        "riff-size-zero.kvx": data[:4] + b"\0\0\0\0" + data[8:],
        "huge.kvx": data[:body] + b"\xff\xff\xff\xff" + data[body + 4:],
        "tail.kvx": data + b"extra",
        "notes.txt": b"not a picture\n",
        "empty.bmp": b"",
        "cut.png": escgp.encode(sample, "png")[:500],
    }
    for name, data_ in made.items():
        (folder / name).write_bytes(data_)
    # A name whose bytes are not UTF-8: "file" shows U+FFFD, "fileHex" keeps the bytes.
    (folder / os.fsdecode(b"latin-\xe9.kvx")).write_bytes(data)
    for name, picture in [("grey.png", np.arange(48, dtype=np.uint8).reshape(6, 8)),
                          ("gradient.jpg", gradient()), ("gradient.bmp", gradient()),
                          ("few.gif", few_colours()), ("few.rgb", few_colours()),
                          ("gradient.kvz", gradient())]:
        escgp.save(picture, folder / name)
    (folder / "folder.kvx").mkdir()
    return sorted(str(p) for p in folder.iterdir()) + [str(folder / "missing.kvx")]


def _shown(path):
    """The name as the JSON entry shows it."""
    return os.fsencode(path).decode("utf-8", "replace")


def test_inspect_says_what_kvxtool_info_says(kvxtool, tmp_path):
    files = _files(tmp_path)
    report = json.loads(run(kvxtool, "info", "--json", *files, check=False).stdout)
    assert [entry["file"] for entry in report] == [_shown(f) for f in files]
    for path, want in zip(files, report):
        assert escgp.inspect(path) == want, path
    # Every kind of entry is among them, so that each field is compared in each of its forms.
    statuses = {entry["status"] for entry in report}
    assert {"complete", "incomplete", "broken"} <= statuses, statuses
    assert any(entry["fileHex"] == os.fsencode(f).hex() for f, entry in zip(files, report))


@pytest.mark.parametrize("limit", ["100x100", "70000"])
def test_the_pixel_limit_is_kvxtools(kvxtool, tmp_path, limit):
    files = _files(tmp_path)
    pixels = 10000 if limit == "100x100" else 70000
    report = json.loads(run(kvxtool, "--max-pixels", limit, "info", "--json", *files,
                            check=False).stdout)
    for path, want in zip(files, report):
        assert escgp.inspect(path, max_pixels=pixels) == want, path
