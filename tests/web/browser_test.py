#!/usr/bin/env python3
"""The browser page's tests: a headless Chromium opens the page from a loopback-only HTTP
server (and once from file://), pictures go in through the file input (and once by a drop),
and every picture shown or saved is compared with what the native library and kvxconv make
of the same file."""
import argparse
import base64
import functools
import hashlib
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
import unittest

from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None

# The canvas's pixels, top row first, 4 bytes each: as base64 for small pictures, as a
# SHA-256 for large ones (the 4096 x 4096 one would be 64 MiB of base64).
CANVAS_PIXELS = """
const done = arguments[arguments.length - 1];
const c = document.getElementById('picture');
if (c.width === 0) { done({width: 0, height: 0}); return; }
const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
if (data.length <= (1 << 22)) {
  let text = '';
  for (let i = 0; i < data.length; i += 0x8000)
    text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
  done({width: c.width, height: c.height, base64: btoa(text)});
} else {
  crypto.subtle.digest('SHA-256', data).then((d) => done({width: c.width, height: c.height,
    sha256: [...new Uint8Array(d)].map((b) => b.toString(16).padStart(2, '0')).join('')}));
}
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def native_rgba(path, work):
    """The picture in path as the native side decodes it: kvxconv for KVX and KVZ files, the
    native library for the others. (width, height, RGBA bytes)."""
    out = os.path.join(work, "native-" + os.path.basename(path) + ".bmp")
    if os.path.splitext(path)[1].lower() in (".kvx", ".kvz"):
        command = [ARGS.kvxconv, path, out]
    else:
        command = [ARGS.pictures, "bmp", path, out]
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"{command}: exit {result.returncode}, {result.stderr.strip()}")
    with Image.open(out) as image:
        return image.width, image.height, image.convert("RGBA").tobytes()


def pil_rgba(path):
    with Image.open(path) as image:
        return image.width, image.height, image.convert("RGBA").tobytes()


def first_difference(have, want):
    for i in range(min(len(have), len(want))):
        if have[i] != want[i]:
            return f"pixel {i // 4} byte {i % 4}: have {have[i]}, want {want[i]}"
    return f"lengths: have {len(have)}, want {len(want)}"


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = ARGS.work
        shutil.rmtree(cls.work, ignore_errors=True)
        cls.pictures = os.path.join(cls.work, "pictures")
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.pictures)
        os.makedirs(cls.downloads)
        subprocess.run([ARGS.pictures, "make", cls.pictures], check=True)

        handler = functools.partial(QuietHandler, directory=ARGS.page)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.url = f"http://127.0.0.1:{cls.server.server_address[1]}/index.html"

        options = webdriver.ChromeOptions()
        options.binary_location = ARGS.chromium
        for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--window-size=1280,900"):
            options.add_argument(flag)
        cls.driver = webdriver.Chrome(service=Service(ARGS.chromedriver), options=options)
        cls.driver.set_script_timeout(120)
        cls.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                   {"behavior": "allow", "downloadPath": cls.downloads})

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.server.shutdown()
        cls.server.server_close()

    # ---- driving the page ---------------------------------------------------------------

    def open_page(self, url=None):
        self.driver.get(url or self.url)
        WebDriverWait(self.driver, 30).until(
            lambda d: d.execute_script("return !!window.escgpViewer"))

    def open_files(self, *names):
        paths = [os.path.join(self.pictures, n) for n in names]
        self.driver.find_element(By.ID, "file-input").send_keys("\n".join(paths))
        self.wait_loaded(len(names))

    def wait_loaded(self, count, timeout=120):
        WebDriverWait(self.driver, timeout).until(lambda d: d.execute_script(
            "return escgpViewer.entries.length >= arguments[0] &&"
            " escgpViewer.entries.every((e) => e.state !== 'loading')", count))

    def select(self, name):
        self.driver.find_element(By.CSS_SELECTOR, f'.entry[data-name="{name}"]').click()
        WebDriverWait(self.driver, 10).until(lambda d: d.find_element(
            By.ID, "picture").get_attribute("data-name") == name or
            d.find_element(By.ID, "picture").get_attribute("width") == "0")

    def canvas(self):
        return self.driver.execute_async_script(CANVAS_PIXELS)

    def assert_canvas(self, width, height, rgba, what):
        shown = self.canvas()
        self.assertEqual((shown["width"], shown["height"]), (width, height), what)
        if "base64" in shown:
            have = base64.b64decode(shown["base64"])
            self.assertTrue(have == rgba, f"{what}: {first_difference(have, rgba)}")
        else:
            self.assertEqual(shown["sha256"], hashlib.sha256(rgba).hexdigest(), what)

    def entry(self, name):
        return self.driver.execute_script(
            "const e = escgpViewer.entries.find((e) => e.name === arguments[0]);"
            "return {state: e.state, reason: e.answer.reason, decodeMs: e.answer.decodeMs,"
            " description: e.answer.description};", name)

    def save(self, button, name, optimal=False):
        """Clicks a save button and returns the path of the file the browser saved."""
        path = os.path.join(self.downloads, name)
        if os.path.exists(path):
            os.remove(path)
        box = self.driver.find_element(By.ID, "kvx-optimal")
        if box.is_selected() != optimal:
            box.click()
        self.driver.find_element(By.ID, button).click()
        deadline = time.time() + 120
        while time.time() < deadline:
            partial = [f for f in os.listdir(self.downloads) if f.endswith(".crdownload")]
            if os.path.exists(path) and not partial:
                return path
            time.sleep(0.1)
        status = self.driver.find_element(By.ID, "status").text
        self.fail(f"{name} was not saved (status: {status!r})")

    # ---- the tests ------------------------------------------------------------------------

    SHOWN = [
        # name, format, chunk tags of a KVX file (None: not KVX), findings' severities
        ("palette.kvx", "KVX", ["fmt ", "pal ", "anim", "bmp "], []),
        ("form.kvz", "KVX", ["fmt ", "pal ", "bmp "], []),
        ("note.kvx", "KVX", ["fmt ", "bmp "], [False]),
        ("encoded.kvx", "KVX", ["fmt ", "pal ", "bmp "], []),
        ("colour.bmp", "BMP", None, None),
        ("colour.sgi", "SGI", None, None),
    ]

    def test_shows_pictures_as_kvxconv_decodes_them(self):
        self.open_page()
        self.open_files(*[case[0] for case in self.SHOWN])
        for name, fmt, chunks, severities in self.SHOWN:
            with self.subTest(name=name):
                self.select(name)
                self.assertEqual(self.entry(name)["state"], "shown")
                self.assert_canvas(*native_rgba(os.path.join(self.pictures, name), self.work), name)
                self.assertFalse(self.driver.find_element(By.ID, "error").is_displayed())
                description = self.entry(name)["description"]
                self.assertIn(fmt, description["format"])
                if chunks is None:
                    self.assertNotIn("kvx", description)
                    continue
                kvx = description["kvx"]
                self.assertEqual([c["tag"] for c in kvx["chunks"]], chunks)
                self.assertEqual([f["problem"] for f in kvx["findings"]], severities)
                panel = self.driver.find_element(By.ID, "description")
                self.assertEqual(len(panel.find_elements(By.CSS_SELECTOR, ".chunks tr")),
                                 len(chunks) + 1)
                self.assertEqual(len(panel.find_elements(By.CSS_SELECTOR, ".palette span")), 256)
                self.assertEqual(len(panel.find_elements(By.CSS_SELECTOR, ".findings li.note")),
                                 max(1, len(severities)))

    def test_zoom(self):
        self.open_page()
        self.open_files("palette.kvx")
        canvas = self.driver.find_element(By.ID, "picture")
        width = lambda: float(canvas.value_of_css_property("width").rstrip("px"))
        self.driver.find_element(By.ID, "actual").click()
        self.assertEqual(width(), 37)
        self.driver.find_element(By.ID, "zoom-in").click()
        self.assertAlmostEqual(width(), 37 * 1.5, places=3)
        self.driver.find_element(By.ID, "fit").click()
        viewport = self.driver.find_element(By.ID, "viewport")
        self.assertGreater(width(), 37 * 1.5)
        self.assertLessEqual(width(), float(viewport.value_of_css_property("width").rstrip("px")))

    REFUSED = [
        # name, words the reason holds, whether the description lists a problem
        ("no-picture.kvx", "not a readable KVX picture", True),
        # A well-formed file whose early end code leaves the rest 0 (a note): refused for
        # its size alone.
        ("huge.kvx", "16384 x 16384", False),
        ("text.kvx", "not a picture", False),
    ]

    def test_refuses_broken_files_with_the_reason(self):
        self.open_page()
        self.open_files(*[case[0] for case in self.REFUSED])
        for name, words, problem in self.REFUSED:
            with self.subTest(name=name):
                self.select(name)
                entry = self.entry(name)
                self.assertEqual(entry["state"], "failed")
                self.assertIn(words, entry["reason"])
                error = self.driver.find_element(By.ID, "error")
                self.assertTrue(error.is_displayed())
                self.assertEqual(error.text, f"{name}: {entry['reason']}")
                self.assertEqual(self.canvas()["width"], 0)
                findings = entry["description"].get("kvx", {}).get("findings", [])
                self.assertEqual(any(f["problem"] for f in findings), problem, findings)
        # The page and its worker still work after them.
        self.open_files("palette.kvx")
        self.select("palette.kvx")
        self.assert_canvas(*native_rgba(os.path.join(self.pictures, "palette.kvx"), self.work),
                           "after the broken files")

    def test_saved_files_hold_the_picture_shown(self):
        self.open_page()
        self.open_files("palette.kvx", "colour.bmp", "colour.sgi")
        for name in ("palette.kvx", "colour.bmp", "colour.sgi"):
            want = native_rgba(os.path.join(self.pictures, name), self.work)
            base = os.path.splitext(name)[0]
            self.select(name)
            for button, saved, optimal, check in (
                    ("to-png", base + ".png", False, pil_rgba),
                    ("to-bmp", base + ".bmp", False, lambda p: native_rgba(p, self.work)),
                    ("to-kvx", base + ".kvx", False, lambda p: native_rgba(p, self.work)),
                    ("to-kvx", base + ".kvx", True, lambda p: native_rgba(p, self.work))):
                with self.subTest(name=name, saved=saved, optimal=optimal):
                    path = self.save(button, saved, optimal)
                    have = check(path)
                    self.assertEqual(have[:2], want[:2])
                    self.assertTrue(have[2] == want[2], first_difference(have[2], want[2]))

    def test_turns_browser_pictures_into_kvx(self):
        self.open_page()
        self.open_files("few.png", "many.png")
        # At most 256 colours: kept exactly.
        self.select("few.png")
        want = pil_rgba(os.path.join(self.pictures, "few.png"))
        self.assert_canvas(*want, "few.png")
        saved = native_rgba(self.save("to-kvx", "few.kvx"), self.work)
        self.assertTrue(saved == want, "few.kvx differs from few.png")
        # More: quantised to at most 256 colours close to the original.
        self.select("many.png")
        width, height, original = pil_rgba(os.path.join(self.pictures, "many.png"))
        shown = base64.b64decode(self.canvas()["base64"])
        colours = {shown[i:i + 3] for i in range(0, len(shown), 4)}
        self.assertLessEqual(len(colours), 256)
        self.assertGreater(len(colours), 128)
        # Against a fixed 256-colour palette (8 levels of red and green, 4 of blue), the
        # page's palette, made for the picture, must do clearly better.
        def error(rgba):
            return sum(abs(rgba[i + c] - original[i + c])
                       for i in range(0, len(original), 4) for c in range(3)) / (width * height * 3)
        levels = (8, 8, 4, 256)
        fixed = bytes(round(round(v * (levels[i % 4] - 1) / 255) * 255 / (levels[i % 4] - 1))
                      for i, v in enumerate(original))
        self.assertLess(error(shown), 0.6 * error(fixed), "mean error per channel")
        saved = native_rgba(self.save("to-kvx", "many.kvx", optimal=True), self.work)
        self.assertEqual(saved[:2], (width, height))
        self.assertTrue(saved[2] == shown, first_difference(saved[2], shown))

    def test_drop_opens_files(self):
        self.open_page()
        with open(os.path.join(self.pictures, "form.kvz"), "rb") as f:
            data = base64.b64encode(f.read()).decode()
        self.driver.execute_script("""
            const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
            const transfer = new DataTransfer();
            transfer.items.add(new File([bytes], 'dropped.kvz'));
            transfer.items.add(new File([bytes], 'again.kvz'));
            window.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, cancelable: true}));
        """, data)
        self.wait_loaded(2)
        want = native_rgba(os.path.join(self.pictures, "form.kvz"), self.work)
        for name in ("dropped.kvz", "again.kvz"):
            self.select(name)
            self.assert_canvas(*want, name)

    def test_page_works_from_a_local_folder(self):
        self.open_page("file://" + os.path.abspath(os.path.join(ARGS.page, "index.html")))
        self.open_files("encoded.kvx")
        self.assert_canvas(*native_rgba(os.path.join(self.pictures, "encoded.kvx"), self.work),
                           "encoded.kvx from file://")

    def test_decode_benchmark(self):
        """Reports the page's decoding time of a 4096 x 4096 picture against the native
        decoder's (the aim: at most 2 times); checks the pixels, not the time. The page's
        first decode also compiles the module's hot code; the later ones show the steady
        state."""
        path = os.path.join(self.pictures, "big.kvx")
        self.open_page()
        page_ms, total_ms = [], []
        for count in range(1, 5):
            self.driver.find_element(By.ID, "file-input").send_keys(path)
            self.wait_loaded(count)
            answer = self.driver.execute_script(
                "const a = escgpViewer.entries[arguments[0]].answer;"
                "return [a.ok, a.decodeMs, a.totalMs];", count - 1)
            self.assertTrue(answer[0])
            page_ms.append(answer[1])
            total_ms.append(answer[2])
        self.select("big.kvx")
        self.assert_canvas(*native_rgba(path, self.work), "big.kvx")
        native = subprocess.run([ARGS.pictures, "time", path, "5"], check=True,
                                capture_output=True, text=True)
        native_ms = float(native.stdout)
        warm = statistics.median(page_ms[1:])
        print(f"\ndecoding 4096 x 4096 through the library's load: native {native_ms:.1f} ms;"
              f" page {warm:.1f} ms (ratio {warm / native_ms:.2f}, aim: at most 2),"
              f" first decode {page_ms[0]:.1f} ms (ratio {page_ms[0] / native_ms:.2f});"
              f" with the description and the canvas's RGBA copy {statistics.median(total_ms[1:]):.1f} ms",
              file=sys.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("page", "kvxconv", "pictures", "chromedriver", "chromium", "work"):
        parser.add_argument("--" + option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
