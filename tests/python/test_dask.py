"""escgp.dask on a real distributed cluster (two worker processes on 127.0.0.1): a folder
tree converted file by file gives exactly what `kvxtool batch` gives, with the same rules."""

import os
import subprocess
import sys

import numpy as np
import pytest

import escgp
from conftest import SAMPLE_KVX, SAMPLE_KVZ, few_colours, gradient, kvx_bitmap_offset, run

distributed = pytest.importorskip("distributed")
from escgp.dask import convert_many  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    with cluster, distributed.Client(cluster) as c:
        yield c


def make_tree(root):
    """An archive: pictures in sub-folders, a broken and an oversized one, and a file that
    is no picture by its name."""
    (root / "sub" / "deeper").mkdir(parents=True)
    data = SAMPLE_KVX.read_bytes()
    body = kvx_bitmap_offset(SAMPLE_KVX)
    (root / "a.kvx").write_bytes(data)
    (root / "sub" / "b.KVZ").write_bytes(SAMPLE_KVZ.read_bytes())
    (root / "sub" / "broken.kvx").write_bytes(data[:40])
    (root / "sub" / "huge.kvx").write_bytes(data[:body] + b"\xff\xff\xff\xff" + data[body + 4:])
    (root / "notes.txt").write_text("not a picture\n")
    escgp.save(gradient(), root / "sub" / "deeper" / "c.bmp")
    escgp.save(few_colours(), root / "sub" / "deeper" / "d.png")
    escgp.save(np.rot90(gradient()).copy(), root / "sub" / "e.jpg")


def tree(folder):
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("to, options, flags", [
    ("png", {}, []),
    ("kvz", {}, []),
    ("gif", {"dither": False}, ["--no-dither"]),
    ("jpg", {"quality": 80}, ["--quality", "80"]),
    ("kvx", {"optimal": True}, ["--optimal"]),
])
def test_outputs_equal_kvxtool_batch(client, kvxtool, tmp_path, to, options, flags):
    make_tree(tmp_path / "in")
    batch = run(kvxtool, "batch", "--to", to, "--out", tmp_path / "ref", "-r",
                tmp_path / "in", *flags, check=False)
    assert batch.returncode == 1  # the broken and the oversized file

    results = convert_many([tmp_path / "in"], tmp_path / "out", to=to, recursive=True,
                           client=client, **options)
    assert tree(tmp_path / "out") == tree(tmp_path / "ref")
    by_source = {os.path.relpath(r.source, tmp_path / "in"): r for r in results}
    assert sorted(by_source) == ["a.kvx", "sub/b.KVZ", "sub/broken.kvx", "sub/deeper/c.bmp",
                                 "sub/deeper/d.png", "sub/e.jpg", "sub/huge.kvx"]
    failed = {name for name, r in by_source.items() if r.status == "failed"}
    assert failed == {"sub/broken.kvx", "sub/huge.kvx"}
    for name in failed:  # kvxtool lists the same files as failed
        assert f"{tmp_path / 'in' / name}: " in batch.stderr
    assert "larger than allowed" in by_source["sub/huge.kvx"].reason
    assert by_source["sub/b.KVZ"].destination == str(tmp_path / "out" / "sub" / f"b.{to}")


def test_existing_files_are_kept_unless_forced(client, tmp_path):
    make_tree(tmp_path / "in")
    first = convert_many([tmp_path / "in"], tmp_path / "out", recursive=True, client=client)
    made = tree(tmp_path / "out")
    (tmp_path / "out" / "a.png").write_bytes(b"kept")
    again = convert_many([tmp_path / "in"], tmp_path / "out", recursive=True, client=client)
    assert [r.status for r in again] == ["skipped" if r.status == "converted" else "failed"
                                         for r in first]
    assert (tmp_path / "out" / "a.png").read_bytes() == b"kept"
    forced = convert_many([tmp_path / "in"], tmp_path / "out", recursive=True, force=True,
                          client=client)
    assert [r.status for r in forced] == [r.status for r in first]
    assert tree(tmp_path / "out") == made


def test_planning_follows_kvxtool_batch(client, kvxconv, tmp_path):
    make_tree(tmp_path / "in")
    # Without -r only the folder's own pictures; without --out results land beside them;
    # a missing input and two sources writing one file fail.
    (tmp_path / "in" / "a.kvz").write_bytes(SAMPLE_KVZ.read_bytes())
    results = convert_many([tmp_path / "in", tmp_path / "missing.kvx"], to="bmp", client=client)
    assert [(os.path.basename(r.source), r.status) for r in results] == [
        ("a.kvx", "converted"), ("a.kvz", "failed"), ("missing.kvx", "failed")]
    assert results[1].reason == f"converts to {tmp_path / 'in' / 'a.bmp'}, as {results[0].source} does"
    assert results[2].reason == "no such file or folder"
    ref = tmp_path / "ref"
    ref.mkdir()
    run(kvxconv, SAMPLE_KVX, ref / "a.bmp")
    assert (tmp_path / "in" / "a.bmp").read_bytes() == (ref / "a.bmp").read_bytes()


def test_command_line_with_a_scheduler_address(client, kvxtool, tmp_path):
    make_tree(tmp_path / "in")
    run(kvxtool, "batch", "--to", "kvz", "--out", tmp_path / "ref", "-r", tmp_path / "in",
        check=False)
    address = client.scheduler.address
    command = [sys.executable, "-m", "escgp.dask", "--scheduler", address, "--to", "kvz",
               "--out", str(tmp_path / "out"), "-r", str(tmp_path / "in")]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode == 1, done.stderr  # two files fail
    assert "5 converted, 0 skipped, 2 failed" in done.stdout
    assert tree(tmp_path / "out") == tree(tmp_path / "ref")
    again = subprocess.run(command, capture_output=True, text=True)
    assert "0 converted, 5 skipped, 2 failed" in again.stdout


def test_without_a_cluster_dask_threads_do_the_work(tmp_path):
    # In a process of its own, where no distributed client exists.
    make_tree(tmp_path / "in")
    script = ("import sys; from escgp.dask import convert_many; "
              "print([r.status for r in convert_many([sys.argv[1]], sys.argv[2], to='gif')])")
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "in" / "a.kvx"),
                           str(tmp_path / "out")], capture_output=True, text=True)
    assert done.stdout == "['converted']\n", done.stderr
    np.testing.assert_array_equal(escgp.open(tmp_path / "out" / "a.gif").to_rgb(),
                                  escgp.open(SAMPLE_KVX).to_rgb())
