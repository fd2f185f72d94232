"""escgp.open / escgp.save / Picture: every format, byte for byte against kvxconv and
kvxtool, numpy views without copies, and an exception (never a crash) for bad input."""

import concurrent.futures
import os

import numpy as np
import pytest
from PIL import Image

import escgp
from conftest import (SAMPLE_KVX, SAMPLE_KVZ, few_colours, gradient, kvx_bitmap_offset, some_colours,
                      palettised, run)

# Every format kvxconv writes, by the extension that chooses it.
CONVERTER_FORMATS = ["bmp", "jpg", "jpeg", "gif", "rgb", "cgd", "cgx", "blk", "kvx", "kvz"]
LOSSLESS = ["bmp", "gif", "png", "rgb", "tif", "ppm", "kvx", "kvz"]


@pytest.fixture(scope="module")
def sample():
    return escgp.open(SAMPLE_KVX)


class TestOpen:
    def test_sample_has_the_converters_pixels_and_palette(self, sample, kvxconv, tmp_path):
        # kvxconv's BMP, read by Pillow's own reader: an independent view of the same picture.
        run(kvxconv, SAMPLE_KVX, tmp_path / "s.bmp")
        with Image.open(tmp_path / "s.bmp") as reference:
            assert reference.mode == "P"
            assert sample.size == reference.size
            np.testing.assert_array_equal(sample.indices, np.asarray(reference))
            flat = reference.getpalette()
        assert sample.bit_depth == 8
        assert sample.palette[: len(flat) // 3] == [tuple(flat[i:i + 3]) for i in range(0, len(flat), 3)]

    @pytest.mark.parametrize("source", ["path", "pathlib", "bytes", "bytearray", "memoryview", "file"])
    def test_every_kind_of_source_gives_the_same_picture(self, sample, source):
        data = SAMPLE_KVX.read_bytes()
        given = {"path": str(SAMPLE_KVX), "pathlib": SAMPLE_KVX, "bytes": data,
                 "bytearray": bytearray(data), "memoryview": memoryview(data),
                 "file": open(SAMPLE_KVX, "rb")}[source]
        picture = escgp.open(given)
        np.testing.assert_array_equal(picture.indices, sample.indices)
        assert picture.palette == sample.palette

    def test_bytes_with_gaps_are_refused(self):
        with pytest.raises(ValueError, match="contiguous"):
            escgp.open(memoryview(SAMPLE_KVX.read_bytes())[::2])

    def test_kvz_holds_the_same_picture(self, sample):
        kvz = escgp.open(SAMPLE_KVZ)
        np.testing.assert_array_equal(kvz.to_rgb(), sample.to_rgb())

    def test_probe_reads_the_header_only(self, sample, tmp_path):
        escgp.save(gradient(), tmp_path / "g.png")
        assert escgp.probe(SAMPLE_KVX) == ("KVX", 317, 200, 8, sample.palette)
        header = escgp.probe((tmp_path / "g.png").read_bytes())
        assert (header.format, header.width, header.height, header.bit_depth, header.palette) == \
            ("PNG", 120, 90, 24, [])


class TestSave:
    @pytest.mark.parametrize("extension", CONVERTER_FORMATS)
    def test_same_bytes_as_kvxconv(self, sample, kvxconv, tmp_path, extension):
        # Same names in two folders: SGI files hold their own name.
        ref, ours = tmp_path / "ref", tmp_path / "py"
        ref.mkdir(), ours.mkdir()
        run(kvxconv, SAMPLE_KVX, ref / f"out.{extension}")
        escgp.save(sample, ours / f"out.{extension}")
        assert (ours / f"out.{extension}").read_bytes() == (ref / f"out.{extension}").read_bytes()

    @pytest.mark.parametrize("picture", ["palettised", "gradient", "few_colours", "some_colours"])
    @pytest.mark.parametrize("extension", ["png", "bmp", "jpg", "gif", "rgb", "tif", "ppm", "kvx", "kvz"])
    @pytest.mark.parametrize("options", [[], ["--optimal"], ["--no-dither"], ["--quality", "70"]])
    def test_same_bytes_as_kvxtool_convert(self, kvxtool, tmp_path, picture, extension, options):
        # Through a BMP, which holds every kind of picture exactly; kvxtool converts it.
        if picture == "palettised":
            array, palette = palettised()
            source = escgp.Picture(array, palette)
        else:
            source = escgp.Picture({"gradient": gradient, "few_colours": few_colours,
                                    "some_colours": some_colours}[picture]())
        ref, ours = tmp_path / "ref", tmp_path / "py"
        ref.mkdir(), ours.mkdir()
        escgp.save(source, tmp_path / "in.bmp")
        run(kvxtool, "convert", tmp_path / "in.bmp", ref / f"out.{extension}", *options)
        keywords = {"optimal": "--optimal" in options, "dither": "--no-dither" not in options,
                    "quality": 70 if "--quality" in options else None}
        escgp.save(source, ours / f"out.{extension}", **keywords)
        assert (ours / f"out.{extension}").read_bytes() == (ref / f"out.{extension}").read_bytes()

    @pytest.mark.parametrize("make, kept", [(few_colours, True), (some_colours, False),
                                            (gradient, False)])
    def test_true_colour_kvx_uses_only_indices_of_one_byte_codes(self, tmp_path, make, kept):
        # Literal codes 32 to 255 stand for indices 16 to 239, code 14 for index 14.
        one_byte = set(range(16, 240)) | {14}
        rgb = make()
        escgp.save(rgb, tmp_path / "out.kvx")
        back = escgp.open(tmp_path / "out.kvx")
        used = set(np.unique(back.indices).tolist())
        assert used <= one_byte and len(used) <= 225
        if kept:  # few enough colours: every pixel keeps its own
            np.testing.assert_array_equal(back.to_rgb(), rgb)
        else:
            assert len(used) < len(np.unique(rgb.reshape(-1, 3), axis=0))

    @pytest.mark.parametrize("extension", LOSSLESS)
    def test_lossless_formats_give_back_every_pixel(self, tmp_path, extension):
        indices, palette = palettised()
        escgp.save(escgp.Picture(indices, palette), tmp_path / f"p.{extension}")
        back = escgp.open(tmp_path / f"p.{extension}")
        rgb = np.asarray(palette, np.uint8)[indices]
        np.testing.assert_array_equal(back.to_rgb(), rgb)
        if back.bit_depth == 8:
            np.testing.assert_array_equal(back.indices, indices)

    @pytest.mark.parametrize("extension", ["png", "bmp", "rgb", "gif", "kvx"])
    def test_few_colours_stay_exact_in_every_lossless_format(self, tmp_path, extension):
        colours = few_colours()
        escgp.save(colours, tmp_path / f"c.{extension}")
        np.testing.assert_array_equal(escgp.open(tmp_path / f"c.{extension}").to_rgb(), colours)

    @pytest.mark.parametrize("format_, path, form", [
        ("kvz", "a.kvx", b"KVZ fmt "), ("kvx", "b.kvz", b"KVX fmt "),
        (None, "c.KVZ", b"KVZ fmt "), ("png", "d.bin", b"\x89PNG\r\n\x1a\n")])
    def test_format_overrides_the_extension(self, sample, tmp_path, format_, path, form):
        escgp.save(sample, tmp_path / path, format=format_)
        data = (tmp_path / path).read_bytes()
        assert form in (data[8:16], data[:8])
        assert sorted(os.listdir(tmp_path)) == [path]  # no temporary file stays behind
        np.testing.assert_array_equal(escgp.open(data).to_rgb(), sample.to_rgb())

    def test_encode_gives_the_file_save_writes(self, sample, tmp_path):
        escgp.save(sample, tmp_path / "s.gif")
        assert escgp.encode(sample, "gif") == (tmp_path / "s.gif").read_bytes()


class TestNumpy:
    def test_indices_share_the_pictures_buffer(self):
        indices, palette = palettised()
        picture = escgp.Picture(indices, palette)
        view = picture.indices
        assert view.dtype == np.uint8 and view.shape == indices.shape
        assert not view.flags.owndata and view.base is picture
        assert np.shares_memory(view, picture.indices)
        assert np.shares_memory(view, np.asarray(picture))  # the buffer protocol, too
        assert not np.shares_memory(view, indices)  # made from a copy of the array
        # A write through the view is a write to the picture: what it saves changes too.
        view[0, 0] = 200
        assert tuple(picture.to_rgb()[0, 0]) == palette[200]
        assert escgp.open(escgp.encode(picture, "kvx")).indices[0, 0] == 200

    def test_a_view_keeps_the_picture_alive(self):
        indices, palette = palettised()
        view = escgp.Picture(indices, palette).indices
        np.testing.assert_array_equal(view, indices)

    def test_true_colour_pixels_are_red_green_blue_without_copy(self):
        rgb = gradient()
        picture = escgp.Picture(rgb)
        assert picture.bit_depth == 24 and picture.palette == []
        np.testing.assert_array_equal(picture.pixels, rgb)
        np.testing.assert_array_equal(np.asarray(picture), rgb)
        assert np.shares_memory(picture.pixels, np.asarray(picture))
        picture.pixels[5, 7] = (1, 2, 3)
        assert tuple(picture.to_rgb()[5, 7]) == (1, 2, 3)
        with pytest.raises(ValueError, match="no palette indices"):
            picture.indices  # noqa: B018

    def test_strided_arrays_are_copied_in_picture_order(self):
        rgb = gradient()
        for view in (rgb[::-1], rgb[:, ::2], rgb[..., ::-1], np.asfortranarray(rgb)):
            np.testing.assert_array_equal(escgp.Picture(view).to_rgb(), view)

    def test_palette_can_be_replaced(self):
        indices, palette = palettised()
        picture = escgp.Picture(indices)
        assert picture.palette[9] == (9, 9, 9)  # shades of grey without a palette
        picture.palette = palette
        np.testing.assert_array_equal(picture.to_rgb(), np.asarray(palette, np.uint8)[indices])

    @pytest.mark.parametrize("array, palette, error", [
        (np.zeros((4, 4), np.uint16), None, TypeError),
        (np.zeros((4, 4), np.float32), None, TypeError),
        (np.zeros((4, 4, 4), np.uint8), None, ValueError),
        (np.zeros(16, np.uint8), None, ValueError),
        (np.zeros((0, 4), np.uint8), None, ValueError),
        (np.zeros((1, 65536), np.uint8), None, ValueError),
        (np.zeros((4, 4), np.uint8), [(0, 0, 0)] * 257, ValueError),
        (np.zeros((4, 4), np.uint8), [(0, 0, 256)], ValueError),
        (np.zeros((4, 4), np.uint8), [(0, 0)], ValueError),
        (np.zeros((4, 4, 3), np.uint8), [(0, 0, 0)], ValueError),
    ])
    def test_arrays_that_are_no_picture_are_refused(self, array, palette, error):
        with pytest.raises(error):
            escgp.Picture(array, palette)


class TestErrors:
    def test_every_truncation_is_a_format_error_or_a_picture(self, sample, tmp_path):
        # Like kvxconv, the decoder takes a stream cut short (the rest of the picture stays
        # zero), but not a file cut before the picture's sizes.
        (tmp_path / "s.kvx").write_bytes(escgp.encode(sample, "kvx"))
        data = (tmp_path / "s.kvx").read_bytes()
        body = kvx_bitmap_offset(tmp_path / "s.kvx")
        rows_whole = 0
        for size in range(len(data)):
            if size < body:
                with pytest.raises(escgp.FormatError):
                    escgp.open(data[:size])
                continue
            if size < body + 4:  # the sizes are cut: the zero bytes behind the file fill in
                continue
            picture = escgp.open(data[:size])
            assert picture.size == sample.size
            # The rows the prefix holds come out as they are in the whole picture.
            same = np.all(picture.indices == sample.indices, axis=1)
            whole = int(np.argmin(same)) if not same.all() else len(same)
            assert whole >= rows_whole, f"have {whole} whole rows at {size} bytes, want {rows_whole}"
            rows_whole = whole
        assert rows_whole == sample.height

    @pytest.mark.parametrize("extension", ["png", "jpg", "gif", "bmp", "rgb", "kvx", "kvz"])
    def test_files_cut_in_their_header_raise_format_error(self, sample, tmp_path, extension):
        data = escgp.encode(sample, extension)
        for size in (0, 10, 40):
            with pytest.raises(escgp.FormatError) as caught:
                escgp.open(data[:size])
            assert caught.value.reason and caught.value.filename == "<bytes>"
            (tmp_path / f"t.{extension}").write_bytes(data[:size])
            with pytest.raises(escgp.FormatError, match=f"t.{extension}: "):
                escgp.open(tmp_path / f"t.{extension}")

    @pytest.mark.parametrize("extension", ["png", "rgb"])
    def test_formats_that_refuse_missing_pixel_data(self, sample, extension):
        data = escgp.encode(sample, extension)
        with pytest.raises(escgp.FormatError):
            escgp.open(data[:len(data) // 2])

    def test_every_one_byte_change_of_a_kvx_file_is_handled(self):
        indices, palette = palettised(height=9, width=11)
        data = bytearray(escgp.encode(escgp.Picture(indices, palette), "kvx"))
        for offset in range(len(data)):
            for value in (0x00, 0x0F, 0xFF):
                changed = bytes(data[:offset]) + bytes([value]) + bytes(data[offset + 1:])
                try:
                    picture = escgp.open(changed)
                    assert picture.indices.shape[0] * picture.indices.shape[1] > 0
                except (escgp.FormatError, escgp.TooLargeError):
                    pass

    @pytest.mark.parametrize("change, error", [
        (lambda d, b: d.replace(b"RIFF", b"RIFX", 1), escgp.FormatError),
        (lambda d, b: d[:4] + b"\0\0\0\0" + d[8:], escgp.FormatError),
        (lambda d, b: d[:b] + b"\xff\xff\xff\xff" + d[b + 4:], escgp.TooLargeError),
        (lambda d, b: d[:b] + b"\0\0" + d[b + 2:], escgp.FormatError),
    ], ids=["not-riff", "riff-size-zero", "65535x65535", "no-width"])
    def test_corrupted_kvx_files(self, change, error):
        data = SAMPLE_KVX.read_bytes()
        with pytest.raises(error):
            escgp.open(change(data, kvx_bitmap_offset(SAMPLE_KVX)))

    def test_pixel_limit(self, sample):
        data = escgp.encode(sample, "kvx")
        with pytest.raises(escgp.TooLargeError, match="max_pixels 63399"):
            escgp.open(data, max_pixels=317 * 200 - 1)
        assert escgp.open(data, max_pixels=317 * 200).size == (317, 200)
        assert escgp.open(data, max_pixels=0).size == (317, 200)
        with pytest.raises(escgp.TooLargeError):
            escgp.open(escgp.encode(sample, "png"), max_pixels=1000)

    def test_files_that_cannot_be_read(self, tmp_path):
        with pytest.raises(FileNotFoundError):
            escgp.open(tmp_path / "missing.kvx")
        with pytest.raises(IsADirectoryError):
            escgp.open(tmp_path)
        (tmp_path / "notes.txt").write_text("not a picture\n")
        with pytest.raises(escgp.FormatError, match="not a picture"):
            escgp.open(tmp_path / "notes.txt")

    def test_failed_writes_leave_nothing_and_keep_what_was_there(self, sample, tmp_path):
        (tmp_path / "file").write_bytes(b"x")
        with pytest.raises(escgp.WriteError, match="does not exist"):
            escgp.save(sample, tmp_path / "file" / "out.png")
        with pytest.raises(escgp.WriteError):
            escgp.save(sample, tmp_path / "no" / "such" / "out.kvx")
        (tmp_path / "folder.png").mkdir()
        with pytest.raises(OSError):
            escgp.save(sample, tmp_path / "folder.png")
        assert (tmp_path / "folder.png").is_dir() and not os.listdir(tmp_path / "folder.png")
        assert sorted(os.listdir(tmp_path)) == ["file", "folder.png"]
        assert (tmp_path / "file").read_bytes() == b"x"

    @pytest.mark.parametrize("format_, quality", [("xcf", None), ("", None), ("png", 101)])
    def test_unknown_formats_and_bad_options(self, sample, tmp_path, format_, quality):
        with pytest.raises(ValueError):
            escgp.save(sample, tmp_path / "out", format=format_, quality=quality)


def test_threads_converting_at_once_write_what_one_thread_writes(tmp_path):
    # The GIL is released while pictures are decoded, quantised and written: threads really
    # overlap here, and every file must still be the one a lone conversion writes.
    sources = []
    for n in range(8):
        path = tmp_path / f"in{n}.png"
        escgp.save(np.roll(gradient(), n * 5, axis=1), path)
        sources.append(path)

    def convert(path, suffix):
        out = path.with_suffix(suffix)
        escgp.save(escgp.open(path), out)
        return out.read_bytes()

    alone = [convert(p, ".kvz") for p in sources]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        together = list(pool.map(lambda p: convert(p, ".kvz"), sources))
    assert together == alone
