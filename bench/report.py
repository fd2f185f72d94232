#!/usr/bin/python3
"""Draws the benchmark report from the raw output bench/report.sh keeps in REPORT_DIR/raw:
REPORT_DIR/index.md (every target beside its figure, met or not, with the load average of
the step that measured it) and the charts REPORT_DIR/*.png.

    bench/report.py REPORT_DIR [--doc-chart PNG]

--doc-chart also writes the decoder chart, small, to PNG (README.md shows doc/bench-decoder.png).
A figure whose step failed or was not run is reported as not measured, never guessed.
"""

import argparse
import json
import math
import os
import re
import statistics

import matplotlib

matplotlib.use("Agg")
import matplotlib.patches  # noqa: E402 (the back end is chosen first)
import matplotlib.pyplot as plt  # noqa: E402

MIB = 1024 * 1024
OURS = "#1f6fb4"
PEER = "#9a9a9a"
PEER2 = "#c8c8c8"
TARGET = "#d62728"

# The decoder benchmark's literal paths, by its argument.
PATHS = {0: "plain", 1: "SSE2", 2: "AVX2"}
STREAMS = [
    ("BM_ExpandRuns", "runs"),
    ("BM_ExpandLiterals", "literals"),
    ("BM_ExpandBackReferences", "back-references"),
    ("BM_ExpandPhotograph", "photograph"),
]


class Raw:
    """The files of one report run, each read once; missing files read as None."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, name):
        return os.path.join(self.folder, name)

    def text(self, name):
        try:
            with open(self.path(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return None

    def json(self, name):
        text = self.text(name)
        if text is None:
            return None
        try:
            return json.loads(text)
        except ValueError:
            return None

    def ran(self, step):
        return self.text(step + ".rc") is not None

    def exit_code(self, step):
        text = self.text(step + ".rc")
        return int(text) if text and text.strip().lstrip("-").isdigit() else None

    def load(self, step):
        """The 1-minute load average before and after the step, as text."""
        text = self.text(step + ".load") or ""
        found = dict(re.findall(r"^(before|after) (\S+)", text, re.M))
        if not found:
            return ""
        return f"{found.get('before', '?')} → {found.get('after', '?')}"

    def times(self, step):
        text = self.text(step + ".time") or ""
        m = re.search(r"wall (\S+) user (\S+) system (\S+)", text)
        return tuple(float(x) for x in m.groups()) if m else None


# ---------------------------------------------------------------- Google Benchmark output


def _key(run_name):
    """The benchmark's name without the parts repetitions and timing options add."""
    parts = [p for p in run_name.split("/") if not re.fullmatch(r"repeats:\d+|real_time|iterations:\d+|min_time:.*", p)]
    return "/".join(parts)


class GBench:
    """Runs by name: each run's repetitions, or its aggregates when only those were kept."""

    def __init__(self, data):
        self.runs = {}
        self.context = (data or {}).get("context", {})
        for b in (data or {}).get("benchmarks", []):
            run = self.runs.setdefault(_key(b.get("run_name", b["name"])), {"iter": [], "agg": {}, "error": None})
            if b.get("error_occurred"):
                run["error"] = b.get("error_message", "error")
            elif b.get("run_type") == "aggregate":
                run["agg"][b.get("aggregate_name")] = b
            else:
                run["iter"].append(b)

    def has(self, key):
        run = self.runs.get(key)
        return bool(run and not run["error"] and (run["iter"] or "median" in run["agg"]))

    def error(self, key):
        run = self.runs.get(key)
        return run["error"] if run else "not in the benchmark's output"

    def median(self, key, field):
        run = self.runs[key]
        if run["iter"]:
            return statistics.median(b[field] for b in run["iter"])
        return run["agg"]["median"][field]

    def spread(self, key, field):
        """Lowest and highest of the repetitions, or median -/+ standard deviation."""
        run = self.runs[key]
        if run["iter"]:
            values = [b[field] for b in run["iter"]]
            return min(values), max(values)
        m = run["agg"]["median"][field]
        s = run["agg"].get("stddev", {}).get(field, 0.0)
        return m - s, m + s

    def label(self, key):
        run = self.runs[key]
        b = run["iter"][0] if run["iter"] else run["agg"]["median"]
        return b.get("label", "")


# ---------------------------------------------------------------- hyperfine output


class Hyperfine:
    def __init__(self, data):
        self.results = {r["command"]: r for r in (data or {}).get("results", [])}

    def has(self, *names):
        return all(n in self.results for n in names)

    def wall(self, name):
        return self.results[name]["median"]

    def cpu(self, name):
        return self.results[name]["user"] + self.results[name]["system"]

    def wall_range(self, name):
        times = self.results[name].get("times") or [self.wall(name)]
        return min(times), max(times)


# ---------------------------------------------------------------- the targets table


class Table:
    def __init__(self):
        self.rows = []

    def add(self, target, figure, met, load, note=""):
        self.rows.append((target, figure, met, load, note))

    def missing(self, target, why, load=""):
        self.rows.append((target, "not measured", None, load, why))

    def markdown(self):
        lines = ["| Target | Measured | Result | Load (1 min) | Note |", "|---|---|---|---|---|"]
        for target, figure, met, load, note in self.rows:
            mark = "—" if met is None else ("met" if met else "**NOT MET**")
            lines.append(f"| {target} | {figure} | {mark} | {load} | {note} |")
        return "\n".join(lines)

    def tally(self):
        met = sum(1 for r in self.rows if r[2] is True)
        missed = sum(1 for r in self.rows if r[2] is False)
        unmeasured = sum(1 for r in self.rows if r[2] is None)
        return met, missed, unmeasured


def why_missing(raw, step):
    if not raw.ran(step):
        return f"step {step} was not run"
    code = raw.exit_code(step)
    if code:
        return f"step {step} failed (exit {code})"
    return f"step {step} gave no figure for it"


# ---------------------------------------------------------------- decoder


def decoder(raw, table, out, doc_chart, stamp):
    g = GBench(raw.json("decoder.json"))
    load = raw.load("decoder")
    if not g.has("BM_Memcpy"):
        for _, kind in STREAMS:
            table.missing(f"Decoder, {kind}: ≥ 25% of memcpy", why_missing(raw, "decoder"), load)
        return None
    memcpy = g.median("BM_Memcpy", "bytes_per_second")
    for name, kind in STREAMS:
        # The path the decoder chooses at run time: the widest this processor has.
        paths = [p for p in sorted(PATHS, reverse=True) if g.has(f"{name}/path:{p}")]
        if not paths:
            table.missing(f"Decoder, {kind}: ≥ 25% of memcpy", g.error(f"{name}/path:0"), load)
            continue
        best = paths[0]
        ratio = g.median(f"{name}/path:{best}", "bytes_per_second") / memcpy
        note = f"{PATHS[best]} path, {g.median(f'{name}/path:{best}', 'bytes_per_second') / 1e9:.2f} GB/s"
        if g.has(f"{name}/path:0") and best != 0:
            note += f"; plain loop {g.median(f'{name}/path:0', 'bytes_per_second') / memcpy:.0%}"
        table.add(f"Decoder, {kind}: ≥ 25% of memcpy", f"{ratio:.0%}", ratio >= 0.25, load, note)

    def draw(path, small):
        fig, ax = plt.subplots(figsize=(6.4, 3.0) if small else (9, 4.5), dpi=80 if small else 100)
        width = 0.8 / len(PATHS)
        shades = {0: "#a6c8e6", 1: "#5b9bd0", 2: OURS}
        labelled = set()
        for i, (name, kind) in enumerate(STREAMS):
            for j, p in enumerate(PATHS):
                key = f"{name}/path:{p}"
                if not g.has(key):
                    continue
                value = g.median(key, "bytes_per_second") / 1e9
                low, high = (v / 1e9 for v in g.spread(key, "bytes_per_second"))
                x = i + (j - 1) * width
                ax.bar(x, value, width, color=shades[p], label=None if p in labelled else PATHS[p],
                       yerr=[[value - low], [high - value]], capsize=2, ecolor="#555555")
                labelled.add(p)
                ax.text(x, high, f"{value * 1e9 / memcpy:.0%}", ha="center", va="bottom", fontsize=6 if small else 7)
        ax.axhline(memcpy / 1e9, color="black", linewidth=1)
        ax.text(len(STREAMS) - 0.45, memcpy / 1e9, "memcpy", va="bottom", fontsize=8)
        ax.axhline(0.25 * memcpy / 1e9, color=TARGET, linestyle="--", linewidth=1)
        ax.text(len(STREAMS) - 0.45, 0.25 * memcpy / 1e9, "target 25%", va="bottom", fontsize=8, color=TARGET)
        ax.set_xticks(range(len(STREAMS)), [k for _, k in STREAMS])
        ax.set_xlim(-0.5, len(STREAMS) + 0.2)
        top = max([memcpy] + [g.spread(f"{n}/path:{p}", "bytes_per_second")[1] for n, _ in STREAMS for p in PATHS
                              if g.has(f"{n}/path:{p}")])
        ax.set_ylim(0, top / 1e9 * 1.12)
        ax.set_ylabel("GB/s of pixels (processor time)")
        ax.set_title("KVX pixel-stream expansion, 4096 x 4096, by literal path", fontsize=10 if small else 12)
        ax.legend(fontsize=8, loc="upper left")
        ax.grid(axis="y", alpha=0.3)
        fig.text(0.99, 0.01, f"{stamp}; load {load}", ha="right", va="bottom",
                 fontsize=6 if small else 7, color="#555555")
        fig.tight_layout(rect=(0, 0.03, 1, 1))
        fig.savefig(path)
        plt.close(fig)

    draw(os.path.join(out, "decoder.png"), small=False)
    if doc_chart:
        draw(doc_chart, small=True)
    return "decoder.png"


# ---------------------------------------------------------------- encoder


def encoder(raw, table, out):
    g = GBench(raw.json("encoder.json"))
    load = raw.load("encoder")
    sides = sorted(int(k.split("/")[1]) for k in g.runs if k.startswith("BM_KvxEncodeFastSized/") and g.has(k))
    big = g.has("BM_KvxEncode/fast")
    if not sides and not big:
        table.missing("Encoder fast parse: ≥ 100 MB/s, within 15% of the optimal size", why_missing(raw, "encoder"), load)
        return None
    for side in sides:
        key = f"BM_KvxEncodeFastSized/{side}"
        speed = g.median(key, "bytes_per_second") / 1e6
        size = g.median(key, "vs_optimal")
        label = g.label(key)
        table.add(f"Encoder fast parse, {side} x {side}, one thread: ≥ 100 MB/s", f"{speed:.0f} MB/s",
                  speed >= 100, load, f"processor time; {os.path.basename(label)}")
        table.add(f"Encoder fast parse, {side} x {side}: ≤ 1.15 x optimal size", f"{size:.3f} x",
                  size <= 1.15, load, f"{g.median(key, 'stream_bytes') / side / side:.3f} bytes per pixel")
    points = []  # (side, fast MB/s, fast bytes per pixel, optimal bytes per pixel or None)
    for side in sides:
        key = f"BM_KvxEncodeFastSized/{side}"
        fast = g.median(key, "stream_bytes")
        points.append((side, g.median(key, "bytes_per_second") / 1e6, fast / side / side,
                       fast / g.median(key, "vs_optimal") / side / side))
    optimal_speed = None
    if big:
        key = "BM_KvxEncode/fast"
        speed = g.median(key, "bytes_per_second") / 1e6
        pixels = g.median(key, "stream_bytes") / g.median(key, "stream_per_pixel")
        side = round(math.sqrt(pixels))
        optimal = g.median("BM_KvxEncode/optimal", "stream_bytes") if g.has("BM_KvxEncode/optimal") else None
        table.add(f"Encoder fast parse, {side} x {side}, every core: ≥ 100 MB/s", f"{speed:.0f} MB/s", speed >= 100,
                  load, f"wall time; {os.path.basename(g.label(key))}")
        if optimal:
            ratio = g.median(key, "stream_bytes") / optimal
            optimal_speed = g.median("BM_KvxEncode/optimal", "bytes_per_second") / 1e6
            table.add(f"Encoder fast parse, {side} x {side}: ≤ 1.15 x optimal size", f"{ratio:.3f} x", ratio <= 1.15,
                      load, f"optimal parse {optimal_speed:.1f} MB/s")
        points.append((side, speed, g.median(key, "stream_per_pixel"), optimal / pixels if optimal else None))

    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
    xs = [p[0] for p in points]
    # One thread, processor time for the sized pictures; the large one on every core, wall time.
    one = points[:len(sides)]
    left.plot([p[0] for p in one], [p[1] for p in one], "o-", color=OURS, label="fast parse, one thread")
    if big:
        left.plot([points[-1][0]], [points[-1][1]], "D", color=OURS, label="fast parse, every core (wall)")
    if optimal_speed:
        left.plot([points[-1][0]], [optimal_speed], "s", color=PEER, label="optimal parse, every core (wall)")
    left.axhline(100, color=TARGET, linestyle="--", linewidth=1, label="target 100 MB/s")
    left.set_xscale("log", base=2)
    left.set_yscale("log")
    left.set_xticks(xs, [f"{x}²" for x in xs])
    left.set_xlabel("picture side (pixels)")
    left.set_ylabel("MB/s of pixels")
    left.set_title("Encoding speed", fontsize=11)
    left.legend(fontsize=8)
    left.grid(alpha=0.3)
    right.plot(xs, [p[2] for p in points], "o-", color=OURS, label="fast parse")
    opt = [(p[0], p[3]) for p in points if p[3]]
    right.plot([o[0] for o in opt], [o[1] for o in opt], "s-", color=PEER, label="optimal parse")
    for side, _, fast, best in points:
        if best:
            right.annotate(f"{fast / best:.3f}x", (side, fast), textcoords="offset points", xytext=(0, 6), ha="center", fontsize=8)
    right.margins(y=0.15)
    right.set_xscale("log", base=2)
    right.set_xticks(xs, [f"{x}²" for x in xs])
    right.set_xlabel("picture side (pixels)")
    right.set_ylabel("stream bytes per pixel")
    right.set_title("Stream size (fast / optimal; target ≤ 1.15x)", fontsize=11)
    right.legend(fontsize=8)
    right.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "encoder.png"), dpi=100)
    plt.close(fig)
    return "encoder.png"


# ---------------------------------------------------------------- whole programs

# Each output format: kvxconv's run, then its peers in the formats script; the first peer is
# the one the target names.
FORMATS = [
    ("JPEG", "kvxconv-jpg", [("cjpeg", "cjpeg")], "≤ 1.2 x cjpeg's time", lambda ours, peer: ours / peer, lambda r: r <= 1.2, "{:.2f} x"),
    ("GIF", "kvxconv-gif", [("pil-gif", "Pillow"), ("convert-gif", "convert")], "≥ 3 x faster than Pillow",
     lambda ours, peer: peer / ours, lambda r: r >= 3, "{:.2f} x faster"),
    ("SGI", "kvxconv-rgb", [("netpbm-sgi", "netpbm")], "≥ 10 x faster than netpbm",
     lambda ours, peer: peer / ours, lambda r: r >= 10, "{:.1f} x faster"),
]
# The formats script times every command twice: free to use both cores, and pinned to one
# (its names then start with "pinned-").
SETTINGS = [("two cores", ""), ("pinned to one core", "pinned-")]


def programs(raw, table, out):
    panels = []
    bmps = []  # (label, hyperfine results) of the KVX to BMP runs that were measured
    for step, picture in (("bmp-photograph", "photograph"), ("bmp", "synthetic picture")):
        bmp = Hyperfine(raw.json(step + ".json"))
        load = raw.load(step)
        name = f"kvxconv KVX → BMP, 4096 x 4096 {picture}: ≤ 1.3 x cp"
        if not bmp.has("kvxconv", "cp"):
            table.missing(name, why_missing(raw, step), load)
            continue
        ratio = bmp.wall("kvxconv") / bmp.wall("cp")
        table.add(name, f"{ratio:.2f} x", ratio <= 1.3, load,
                  f"wall medians {bmp.wall('kvxconv') * 1e3:.0f} / {bmp.wall('cp') * 1e3:.0f} ms; processor "
                  f"{bmp.cpu('kvxconv') * 1e3:.0f} / {bmp.cpu('cp') * 1e3:.0f} ms")
        bmps.append(("BMP " + picture.split()[0], bmp))
    h = Hyperfine(raw.json("formats.json"))
    load = raw.load("formats")
    for setting, prefix in SETTINGS:
        groups = []
        if not prefix:
            for label, bmp in bmps:
                groups.append((label, [("kvxconv", bmp, "kvxconv"), ("cp", bmp, "cp")],
                               f"{bmp.wall('kvxconv') / bmp.wall('cp'):.2f} x"))
        for fmt, ours, peers, target, ratio_of, ok, shown in FORMATS:
            name = f"{fmt}, {setting}: {target}"
            ours = prefix + ours
            peers = [(prefix + peer, peer_name) for peer, peer_name in peers]
            if not h.has(ours, peers[0][0]):
                table.missing(name, why_missing(raw, "formats"), load)
                continue
            for clock, get in (("wall", h.wall), ("processor", h.cpu)):
                r = ratio_of(get(ours), get(peers[0][0]))
                note = f"{clock} time, {get(ours) * 1e3:.0f} ms against {get(peers[0][0]) * 1e3:.0f} ms"
                for peer, peer_name in peers[1:]:
                    if h.has(peer):
                        note += f"; {peer_name} {ratio_of(get(ours), get(peer)):.2f}"
                table.add(f"{name} ({clock})", shown.format(r), ok(r), load, note)
            groups.append((fmt, [("kvxconv", h, ours)] + [(n, h, p) for p, n in peers if h.has(p)],
                           shown.format(ratio_of(h.wall(ours), h.wall(peers[0][0])))))
        if groups:
            panels.append((setting, groups))
    if not panels:
        return None

    fig, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels), 4.5), sharey=True, squeeze=False)
    for ax, (setting, groups) in zip(axes[0], panels):
        x = 0.0
        ticks = []
        for fmt, members, ratio in groups:
            start = x
            for k, (label, h, name) in enumerate(members):
                colour = OURS if k == 0 else (PEER if k == 1 else PEER2)
                wall = h.wall(name)
                low, high = h.wall_range(name)
                ax.bar(x, wall, 0.4, color=colour, yerr=[[wall - low], [high - wall]], capsize=2, ecolor="#555555")
                ax.bar(x + 0.4, h.cpu(name), 0.4, color=colour, alpha=0.45, hatch="//", edgecolor="white")
                ax.text(x + 0.2, wall * 1.08, label, ha="center", va="bottom", fontsize=7, rotation=90)
                x += 1.0
            ticks.append(((start + x - 0.6) / 2, f"{fmt}\n{ratio}"))
            x += 0.6
        ax.set_yscale("log")
        ax.set_xticks([t[0] for t in ticks], [t[1] for t in ticks], fontsize=8)
        ax.set_title(f"Whole programs, {setting}", fontsize=11)
        ax.grid(axis="y", alpha=0.3)
    axes[0][0].set_ylabel("seconds")
    key = [matplotlib.patches.Patch(color=OURS, label="kvxconv"), matplotlib.patches.Patch(color=PEER, label="peer"),
           matplotlib.patches.Patch(facecolor="#777777", label="wall time, median and range"),
           matplotlib.patches.Patch(facecolor="#777777", alpha=0.45, hatch="//", edgecolor="white", label="processor time, mean")]
    axes[0][-1].legend(handles=key, fontsize=8, loc="upper left")
    axes[0][0].set_ylim(top=axes[0][0].get_ylim()[1] * 3)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "programs.png"), dpi=100)
    plt.close(fig)
    return "programs.png"


# ---------------------------------------------------------------- memory


def memory(raw, table, out):
    text = raw.text("memory.out") or ""
    rows = []
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 7 and parts[2].lstrip("-").isdigit() and parts[3].isdigit():
            picture, fmt, code, peak_kib, source, width, height = parts
            width, height = int(width), abs(int(height))
            cb_image = (width + 3) // 4 * 4 * height  # 8-bit rows padded to four bytes
            bound = int(source) + cb_image + 16 * MIB
            rows.append((picture, fmt.upper(), int(code), int(peak_kib) * 1024, bound))
    load = raw.load("memory")
    bmp_out = raw.text("bmp.out") or ""
    m = re.search(r"peak RSS (\d+) KiB; limit .* = (\d+) KiB", bmp_out)
    if not rows and not m:
        table.missing("kvxconv peak memory ≤ source + cbImage + 16 MiB", why_missing(raw, "memory"), load)
        return None
    # The bound is the BMP conversion's target; the other formats are shown beside it.
    for picture, fmt, code, peak, bound in rows:
        if fmt != "BMP":
            continue
        others = ", ".join(f"{r[1]} {r[3] / MIB:.1f}" for r in rows if r[0] == picture and r[1] != "BMP")
        table.add(f"kvxconv → BMP, 4096 x 4096 {picture}: peak memory ≤ source + cbImage + 16 MiB",
                  f"{peak / MIB:.1f} MiB", peak <= bound and code == 0, load,
                  f"bound {bound / MIB:.1f} MiB" + ("" if code == 0 else f"; kvxconv exit {code}") +
                  (f"; other outputs (MiB): {others}" if others else ""))
    if not rows:
        return None

    pictures = list(dict.fromkeys(r[0] for r in rows))
    formats = list(dict.fromkeys(r[1] for r in rows))
    fig, ax = plt.subplots(figsize=(8, 4))
    width = 0.8 / len(formats)
    shades = plt.cm.Blues([0.35 + 0.6 * i / max(1, len(formats) - 1) for i in range(len(formats))])
    for i, picture in enumerate(pictures):
        bound = None
        for j, fmt in enumerate(formats):
            for r in rows:
                if r[0] == picture and r[1] == fmt:
                    x = i + (j - (len(formats) - 1) / 2) * width
                    ax.bar(x, r[3] / MIB, width, color=shades[j], label=fmt if i == 0 else None)
                    bound = r[4]
        if bound:
            ax.hlines(bound / MIB, i - 0.45, i + 0.45, color=TARGET, linestyle="--", linewidth=1.2,
                      label="source + cbImage + 16 MiB" if i == 0 else None)
    ax.set_xticks(range(len(pictures)), [f"{p} 4096 x 4096" for p in pictures])
    ax.set_ylabel("peak resident memory (MiB)")
    ax.set_title("kvxconv's peak memory by output format", fontsize=11)
    ax.legend(fontsize=8, ncol=3, loc="upper left")
    ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out, "memory.png"), dpi=100)
    plt.close(fig)
    return "memory.png"


# ---------------------------------------------------------------- the page

STEPS = ["decoder", "encoder", "sizes", "bmp", "bmp-photograph", "formats", "memory", "batch", "python"]


def others(raw, table):
    """The benchmarks of the programs around the library: their speed-ups in the table, their
    own summaries on the page."""
    lines = []
    for step, name, pattern in (
        ("batch", "kvxtool batch -j 2: ≥ 1.7 x -j 1's speed (idle two cores)", r"speed-up -j 2 over -j 1: ([\d.]+)"),
        ("python", "Python module, two threads: ≥ 1.7 x one thread's speed (idle two cores)", r"speed-up\s+([\d.]+) x"),
    ):
        if not raw.ran(step):
            continue
        m = re.search(pattern, raw.text(step + ".out") or "")
        if m and raw.exit_code(step) == 0:
            machine = re.search(r"(?:two independent processes over one|baseline)\D*([\d.]+)", raw.text(step + ".out"))
            table.add(name, f"{float(m.group(1)):.2f} x", float(m.group(1)) >= 1.7, raw.load(step),
                      f"the machine allowed {machine.group(1)} x at the time" if machine else "")
        else:
            table.missing(name, why_missing(raw, step), raw.load(step))
    batch = raw.text("batch.out")
    if batch and raw.exit_code("batch") == 0:
        keep = [line for line in batch.splitlines() if re.match(r"(\d+ pictures|median|speed-up|two independent)", line)]
        lines += ["### kvxtool batch, one thread against two", "", "```", *keep, "```", ""]
    sizes = raw.text("sizes.out")
    if sizes and raw.exit_code("sizes") == 0:
        lines += ["### KVX stream sizes beside PNG", "", "```", sizes.rstrip(), "```", ""]
    python = raw.text("python.out")
    if python and raw.exit_code("python") == 0:
        lines += ["### Python threads", "", "```", python.rstrip(), "```", ""]
    return lines


def steps_table(raw):
    lines = ["| Step | Exit | Wall | Processor | Load (1 min) |", "|---|---|---|---|---|"]
    failed = []
    for step in STEPS:
        if not raw.ran(step):
            continue
        code = raw.exit_code(step)
        t = raw.times(step)
        wall, cpu = (f"{t[0]:.0f} s", f"{t[1] + t[2]:.0f} s") if t else ("?", "?")
        lines.append(f"| {step} | {code} | {wall} | {cpu} | {raw.load(step)} |")
        if code:
            tail = (raw.text(step + ".out") or "").splitlines()[-15:]
            failed += [f"#### {step} (exit {code})", "", "```", *tail, "```", ""]
    return lines, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report", help="the report folder bench/report.sh wrote")
    parser.add_argument("--doc-chart", help="also write the decoder chart, small, to this PNG")
    args = parser.parse_args()
    raw = Raw(os.path.join(args.report, "raw"))
    machine = dict(line.split(" ", 1) for line in (raw.text("machine.txt") or "").splitlines() if " " in line)

    table = Table()
    charts = [
        ("Decoder bandwidth per stream kind beside memcpy", decoder(raw, table, args.report, args.doc_chart,
                 f"{machine.get('date', '?')}, {machine.get('cpu', '?')}, {machine.get('cores', '?')} cores")),
        ("Whole programs beside their peers", programs(raw, table, args.report)),
        ("Encoder speed and size against picture size", encoder(raw, table, args.report)),
        ("Peak memory", memory(raw, table, args.report)),
    ]
    extra = others(raw, table)
    met, missed, unmeasured = table.tally()
    steps, failed = steps_table(raw)

    page = [
        "# Benchmark report",
        "",
        f"Made {machine.get('date', '?')} from {machine.get('commit', '?')} on {machine.get('cpu', '?')} "
        f"({machine.get('cores', '?')} cores) by `bench/report.sh`; one-core runs pinned to core "
        f"{machine.get('core_pinned', '?')}. Load average {machine.get('load_start', '?')} (1, 5, 15 min) "
        f"at the start, {machine.get('load_end', '?')} at the end. Each figure comes from a single run of its benchmark on this machine; "
        "a loaded machine moves wall times far more than processor times.",
        "",
        f"**{met} targets met, {missed} not met, {unmeasured} not measured.**",
        "",
        table.markdown(),
        "",
    ]
    for title, chart in charts:
        if chart:
            page += [f"## {title}", "", f"![{title}]({chart})", ""]
    if extra:
        page += ["## Other benchmarks", ""] + extra
    page += ["## Steps", ""] + steps + [""]
    if failed:
        page += ["### The end of each failed step's output", ""] + failed
    with open(os.path.join(args.report, "index.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(page).rstrip() + "\n")


if __name__ == "__main__":
    main()
