"""The Pillow plugin both ways: KVX and KVZ open as mode "P" with the file's exact palette and
indices, and save through the library's encoder as kvxtool writes them."""

import io

import numpy as np
import pytest
from PIL import Image

import escgp
import escgp.pillow  # noqa: F401 - registers the plugin
from conftest import SAMPLE_KVX, SAMPLE_KVZ, few_colours, gradient, palettised, run


@pytest.mark.parametrize("path", [SAMPLE_KVX, SAMPLE_KVZ])
def test_open_gives_the_exact_palette_and_indices(path):
    picture = escgp.open(path)
    with Image.open(path) as image:
        assert image.format == "KVX" and image.mode == "P"
        assert image.size == picture.size
        assert image.info["form"] == path.suffix[1:]
        np.testing.assert_array_equal(np.asarray(image), picture.indices)
        flat = image.getpalette("RGB")
        assert [tuple(flat[i:i + 3]) for i in range(0, 768, 3)] == picture.palette
        np.testing.assert_array_equal(np.asarray(image.convert("RGB")), picture.to_rgb())


def test_open_from_a_file_object():
    with Image.open(io.BytesIO(SAMPLE_KVX.read_bytes())) as image:
        np.testing.assert_array_equal(np.asarray(image), escgp.open(SAMPLE_KVX).indices)


@pytest.mark.parametrize("extension, form", [(".kvx", b"KVX fmt "), (".KVZ", b"KVZ fmt ")])
def test_save_palettised_keeps_palette_and_indices(tmp_path, extension, form):
    indices, palette = palettised()
    image = Image.fromarray(indices, "P")
    image.putpalette([v for rgb in palette for v in rgb])
    image.save(tmp_path / f"out{extension}")
    data = (tmp_path / f"out{extension}").read_bytes()
    assert data[8:16] == form
    # The same file the library writes for that picture.
    assert data == escgp.encode(escgp.Picture(indices, palette), extension[1:])
    with Image.open(tmp_path / f"out{extension}") as back:
        np.testing.assert_array_equal(np.asarray(back), indices)
        assert back.getpalette("RGB") == [v for rgb in palette for v in rgb]


@pytest.mark.parametrize("picture", [gradient, few_colours])
@pytest.mark.parametrize("options, flags", [({}, []), ({"dither": False}, ["--no-dither"]),
                                            ({"optimal": True}, ["--optimal"])])
def test_save_true_colour_quantises_as_kvxtool_does(kvxtool, tmp_path, picture, options, flags):
    rgb = picture()
    Image.fromarray(rgb, "RGB").save(tmp_path / "in.png")
    run(kvxtool, "convert", tmp_path / "in.png", tmp_path / "ref.kvz", *flags)
    Image.fromarray(rgb, "RGB").save(tmp_path / "out.kvz", **options)
    assert (tmp_path / "out.kvz").read_bytes() == (tmp_path / "ref.kvz").read_bytes()
    if picture is few_colours:
        with Image.open(tmp_path / "out.kvz") as back:
            np.testing.assert_array_equal(np.asarray(back.convert("RGB")), rgb)


@pytest.mark.parametrize("mode", ["L", "1", "RGBA", "LA"])
def test_other_modes_are_saved_as_their_colours(tmp_path, mode):
    grey = np.arange(60, dtype=np.uint8).reshape(6, 10) * 4
    image = Image.fromarray(grey, "L").convert(mode)
    image.save(tmp_path / "out.kvx")
    with Image.open(tmp_path / "out.kvx") as back:
        np.testing.assert_array_equal(np.asarray(back.convert("RGB")), np.asarray(image.convert("RGB")))


def test_broken_files_raise_instead_of_crashing(tmp_path):
    data = SAMPLE_KVX.read_bytes()
    (tmp_path / "head.kvx").write_bytes(data[:40])
    with pytest.raises(escgp.FormatError):
        with Image.open(tmp_path / "head.kvx") as image:
            image.load()
    (tmp_path / "other.kvx").write_bytes(b"not a picture at all")
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(tmp_path / "other.kvx")
