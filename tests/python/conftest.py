"""What the Python tests share: the programs they compare against (from CTest's environment)
and small pictures made in code."""

import os
import pathlib
import subprocess

import numpy as np
import pytest

import escgp

SOURCE_DIR = pathlib.Path(os.environ.get("ESCGP_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
SAMPLE_KVX = SOURCE_DIR / "examples" / "SAMPLE.KVX"
SAMPLE_KVZ = SOURCE_DIR / "examples" / "SAMPLE.KVZ"


def _program(name):
    path = os.environ.get(f"ESCGP_{name.upper()}")
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"ESCGP_{name.upper()} names no {name} program (CTest sets it)")
    return path


@pytest.fixture(scope="session")
def kvxconv():
    return _program("kvxconv")


@pytest.fixture(scope="session")
def kvxtool():
    return _program("kvxtool")


def run(*args, check=True):
    # File names that are not UTF-8 come out in kvxtool's messages as they are.
    return subprocess.run([str(a) for a in args], check=check, capture_output=True, text=True,
                          errors="replace")


def gradient(height=90, width=120):
    """A true-colour picture of far more than 256 colours."""
    y, x = np.mgrid[0:height, 0:width]
    return np.stack([x * 255 // (width - 1), y * 255 // (height - 1), (x * 3 + y * 5) % 256],
                    axis=-1).astype(np.uint8)


def few_colours(height=40, width=70):
    """A true-colour picture of 12 colours, so that palettising keeps them all."""
    y, x = np.mgrid[0:height, 0:width]
    colours = np.array([[17 * i, 255 - 13 * i, (97 * i) % 256] for i in range(12)], np.uint8)
    return colours[(x // 6 + y // 5) % 12]


def some_colours(height=48, width=80):
    """A true-colour picture of 240 colours: GIF keeps them all, KVX has one-byte codes for
    only 225 of them, so it is quantised for KVX."""
    y, x = np.mgrid[0:height, 0:width]
    colours = np.array([[i, (i * 5) % 256, 255 - i] for i in range(240)], np.uint8)
    return colours[(x // 2 + y * 7) % 240]


def palettised(height=33, width=47, seed=5):
    """Palette indices (odd width, so rows are padded) and a palette of 256 distinct colours."""
    rng = np.random.default_rng(seed)
    indices = rng.integers(0, 256, (height, width), dtype=np.uint8)
    indices[::3] = 7  # runs, so the encoder has more than literals to write
    palette = [(i, (i * 7) % 256, 255 - i) for i in range(256)]
    return indices, palette


def kvx_bitmap_offset(path):
    """Offset of the "bmp " chunk's body in a KVX file, from the library's description."""
    chunks = escgp.inspect(path)["kvx"]["chunks"]
    return next(c["offset"] for c in chunks if c["tag"] == "bmp ") + 8
