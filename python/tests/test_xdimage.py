"""The xdimage package against the command-line tools it must agree with."""

from __future__ import annotations

import datetime as dt
import errno
import filecmp
import io
import os
import random
import shutil
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import xdimage
from conftest import EPOCH, run, tool

CONTAINERS = {
    # name: (container, kind)
    "iso": ("plain file", "bare image"),
    "str": ("plain file", "bare image"),
    "split": ("split image", "bare image"),
    "parts": ("split image", "bare image"),
    "cci": ("CCI", "bare image"),
    "cso": ("CSO", "bare image"),
    "dump": ("plain file", "full-disc dump (XGD1)"),
    "bytesio": ("plain file", "bare image"),
}


def source_of(images, name):
    if name == "bytesio":
        return io.BytesIO(Path(images["iso"]).read_bytes())
    return images[name]


def tree_of(files: dict[str, bytes]) -> dict[str, bool]:
    """path -> is_dir of every entry the tree holds."""
    out = {"emptydir": True}
    for path in files:
        out[path] = False
        parts = path.split("/")
        for k in range(1, len(parts)):
            out["/".join(parts[:k])] = True
    return out


@pytest.mark.parametrize("name", list(CONTAINERS))
def test_every_container_reads_the_same_tree(images, tree, name):
    _, files = tree
    with xdimage.open(source_of(images, name)) as image:
        info = image.info
        assert (info.container, info.kind) == CONTAINERS[name]
        assert info.created == dt.datetime.fromtimestamp(EPOCH, dt.timezone.utc)
        assert info.files == len(files) and info.data_bytes == sum(map(len, files.values()))
        entries = list(image.entries())
        assert {e.path: e.is_dir for e in entries} == tree_of(files)
        for e in entries:
            if not e.is_dir:
                assert image.read(e.path) == files[e.path], e.path
                assert e.size == len(files[e.path])
        # Looked up with either separator and any case, as the console does.
        assert image.read("MEDIA\\Sub/DEEP.dat") == files["media/sub/deep.dat"]
        assert image.digest() == digest_of(images["iso"])
        assert image.check() == []


def digest_of(path) -> str:
    return run(tool("xdunpack"), "--digest", str(path)).stdout.split()[0].decode()


def test_info_and_title_match_the_command_line(images):
    import json

    want = json.loads(run(tool("xdunpack"), "--info", "--json", str(images["cci"])).stdout)
    info = xdimage.open(images["cci"]).info
    for key in ("kind", "container", "parts", "stored_bytes", "files", "directories", "data_bytes"):
        assert getattr(info, key) == want[key], key
    assert info.image_bytes == want["file_size"] and info.filesystem_offset == want["offset"]
    # The tree's default.xbe is no XBE: no title, and the reason why.
    assert info.title is None and want["title"] is None
    assert info.title_unknown == want["title_unknown"]


def test_title_of_the_sample(tmp_path):
    sample = Path(__file__).resolve().parents[2] / "examples" / "sample"
    run(tool("xdpack"), "-q", str(sample), str(tmp_path / "s.iso"))
    title = xdimage.open(tmp_path / "s.iso").info.title
    assert title is not None
    assert (title.name, title.id_text, title.id_hex, title.regions, title.disc) == (
        "XDImage Sample", "XD-001", "58440001", 7, 1)


def test_open_file_is_a_file_object(images, tree):
    _, files = tree
    want = files["media/movie.bik"]
    with xdimage.open(images["cci"]) as image:
        with image.open_file("media/movie.bik") as f:
            assert f.seek(-10, io.SEEK_END) == len(want) - 10
            assert f.read() == want[-10:]
            f.seek(12345)
            assert f.read(100) == want[12345:12445] and f.tell() == 12445
        out = io.BytesIO()
        with io.BufferedReader(image.open_file("media/movie.bik"), 4096) as f:
            shutil.copyfileobj(f, out, 10000)
        assert out.getvalue() == want


def test_extract_matches_xdunpack(images, tmp_path):
    run(tool("xdunpack"), str(images["cso"]), str(tmp_path / "want"))
    calls = []
    result = xdimage.open(images["cso"]).extract(tmp_path / "new" / "dir", progress=lambda *a: calls.append(a))
    assert result.failures == [] and result.files == 6
    same_trees(tmp_path / "want", tmp_path / "new" / "dir")
    # Counts only grow, and end at the totals.
    assert calls == sorted(calls) and calls[-1] == (6, 6, result.bytes, result.bytes)

    only = xdimage.open(images["split"]).extract(tmp_path / "only", only=["media/sub", "readme.txt"])
    assert only.files == 2
    assert sorted(str(p.relative_to(tmp_path / "only")) for p in (tmp_path / "only").rglob("*")) == [
        "media", "media/sub", "media/sub/deep.dat", "readme.txt"]
    with pytest.raises(xdimage.EntryNotFoundError):
        xdimage.open(images["iso"]).extract(tmp_path / "x", only=["nothing/here"])


def same_trees(a: Path, b: Path) -> None:
    cmp = filecmp.dircmp(a, b)
    assert not cmp.left_only and not cmp.right_only and not cmp.diff_files and not cmp.funny_files
    for sub in cmp.common_dirs:
        same_trees(a / sub, b / sub)
    for f in cmp.common_files:
        assert (a / f).read_bytes() == (b / f).read_bytes()


def test_an_exception_in_progress_cancels_and_leaves_no_partial_file(images, tree, tmp_path):
    _, files = tree

    class Stop(Exception):
        pass

    def progress(done, total, done_bytes, total_bytes):
        if done_bytes > 100_000:
            raise Stop()

    with pytest.raises(Stop):
        xdimage.open(images["cci"]).extract(tmp_path, progress=progress)
    for p in tmp_path.rglob("*"):
        if p.is_file():
            assert p.read_bytes() == files[str(p.relative_to(tmp_path))]

    with pytest.raises(Stop):
        xdimage.pack(tree[0], tmp_path / "out.iso", progress=progress)
    assert not (tmp_path / "out.iso").exists() and os.listdir(tmp_path) == [p.name for p in tmp_path.iterdir()]
    assert not [p for p in tmp_path.iterdir() if p.name.startswith("out.iso")]


@pytest.mark.parametrize(
    "fmt,split,args",
    [("iso", None, []), ("cci", None, ["--format=cci"]), ("iso", 100_000, ["--split=100000"])],
)
def test_pack_equals_xdpack(tree, tmp_path, fmt, split, args):
    root, _ = tree
    (tmp_path / "want").mkdir()
    (tmp_path / "got").mkdir()
    ext = "cci" if fmt == "cci" else "iso"
    run(tool("xdpack"), "-q", *args, str(root), str(tmp_path / "want" / f"g.{ext}"),
        env={"SOURCE_DATE_EPOCH": str(EPOCH)})
    written = xdimage.pack(root, tmp_path / "got" / f"g.{ext}", format=fmt, split_size=split,
                           created=dt.datetime.fromtimestamp(EPOCH, dt.timezone.utc))
    want = sorted(os.listdir(tmp_path / "want"))
    assert sorted(os.path.basename(w) for w in written) == want
    assert len(want) > (1 if split else 0)
    for name in want:
        assert (tmp_path / "got" / name).read_bytes() == (tmp_path / "want" / name).read_bytes(), name


def test_errors(images, tmp_path):
    iso = Path(images["iso"]).read_bytes()
    (tmp_path / "short").write_bytes(b"x" * 100)
    (tmp_path / "noise").write_bytes(random.Random(1).randbytes(400_000))
    cases = [
        (tmp_path / "missing.iso", FileNotFoundError),
        (tmp_path / "short", xdimage.NotAnImageError),
        (tmp_path / "noise", xdimage.NotAnImageError),
        (tmp_path, OSError),
        ([str(tmp_path / "x.2.iso")], FileNotFoundError),
    ]
    for source, error in cases:
        with pytest.raises(error) as e:
            xdimage.open(source)
        assert str(e.value), source
    with pytest.raises(FileNotFoundError) as e:
        xdimage.open(tmp_path / "missing.iso")
    assert e.value.errno == errno.ENOENT and "missing.iso" in str(e.value)

    # A split set's later parts name its first part, alone or together.
    first = str(images["split"])
    later = [p for p in images["parts"] if p != first]
    second = first.replace(".1.iso", ".2.iso")
    hint = f"it looks like part 2 of a split set, which opens by its first part, {first}"
    for source, error, message in [
        (later, FileNotFoundError, f"Error opening {first}: {first} is missing: it is the first part of the set"),
        ([second], xdimage.NotAnImageError, f"{second} holds no XDVDFS filesystem: {hint}"),
        (second, xdimage.NotAnImageError, f"{second} holds no XDVDFS filesystem: {hint}"),
    ]:
        with pytest.raises(error) as e:
            xdimage.open(source)
        got = e.value.strerror if isinstance(e.value, OSError) else str(e.value)
        assert got == message, source

    with xdimage.open(images["iso"]) as image:
        with pytest.raises(xdimage.EntryNotFoundError):
            image.read("no/such/file")
        with pytest.raises(IsADirectoryError):
            image.read("media")
        with pytest.raises(xdimage.Error):
            image.read("no/such/file")
    with pytest.raises(ValueError):
        image.read("readme.txt")

    # Cut inside the second table: the entries of the first come first.
    cut = tmp_path / "cut.iso"
    cut.write_bytes(iso[: 34 * 2048 + 100])
    with xdimage.open(cut) as image:
        got = []
        with pytest.raises(xdimage.CorruptImageError):
            for entry in image.entries():
                got.append(entry.path)
        assert got and got[0] == "media"
        findings = image.check()
        import json

        lines = subprocess.run([tool("xdunpack"), "--check", "--json", str(cut)], capture_output=True).stdout
        want = [json.loads(line) for line in lines.splitlines()]
        want = [w for w in want if w["type"] == "finding"]
        assert findings and [(f.message, f.byte) for f in findings] == [(w["finding"], w.get("byte")) for w in want]
        with pytest.raises(xdimage.CorruptImageError):
            image.read("readme.txt")
        with pytest.raises(xdimage.CorruptImageError):
            image.digest()


def test_never_a_crash_on_damaged_bytes(images, tmp_path):
    """Random damage to each container: errors as exceptions, nothing worse."""
    rng = random.Random(29)
    for name in ("iso", "cci", "cso"):
        good = Path(images[name]).read_bytes()
        for k in range(15):
            bad = bytearray(good)
            for _ in range(rng.randrange(1, 64)):
                at = rng.randrange(0, min(len(bad), 80 * 2048))
                bad[at] = rng.randrange(256)
            try:
                with xdimage.open(io.BytesIO(bytes(bad))) as image:
                    image.info
                    for e in image.entries():
                        if not e.is_dir:
                            image.read(e)
                    image.check()
                    image.digest()
            except (xdimage.Error, OSError):
                pass


def test_reader_errors_propagate_as_oserror(images):
    class Failing(io.BytesIO):
        fail = False

        def readinto(self, b):
            if self.fail:
                raise OSError(errno.EIO, "the disk is gone")
            return super().readinto(b)

    f = Failing(Path(images["iso"]).read_bytes())
    with xdimage.open(f) as image:
        f.fail = True
        with pytest.raises(OSError) as e:
            image.read("media/movie.bik")
        assert e.value.errno == errno.EIO


def test_two_threads_read_one_image(images, tree):
    _, files = tree
    errors = []
    with xdimage.open(images["cci"]) as image:

        def reader(paths):
            try:
                for _ in range(20):
                    for p in paths:
                        assert image.read(p) == files[p]
                    assert len(list(image.entries())) == len(tree_of(files))
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=reader, args=(list(files),)),
                   threading.Thread(target=reader, args=(list(reversed(files)),))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []


def test_module_prints_info_and_listing(images):
    out = subprocess.run([sys.executable, "-m", "xdimage", str(images["iso"])], check=True,
                         capture_output=True, text=True).stdout
    assert "bare image" in out and "media/sub/deep.dat" in out


def test_pip_installs_the_package(tmp_path):
    """pip install --no-build-isolation, with no package index to ask."""
    import importlib.util

    if not importlib.util.find_spec("pip") or not importlib.util.find_spec("setuptools"):
        pytest.skip("pip or setuptools is not installed for this python")
    src = tmp_path / "src"
    shutil.copytree(Path(__file__).resolve().parents[1], src,
                    ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index",
                    "--no-deps", "--target", str(tmp_path / "site"), str(src)], check=True, capture_output=True)
    assert (tmp_path / "site" / "xdimage" / "py.typed").exists()
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "site"))
    out = subprocess.run([sys.executable, "-c", "import xdimage; print(xdimage.__file__)"], env=env,
                         check=True, capture_output=True, text=True, cwd=tmp_path).stdout
    assert out.startswith(str(tmp_path / "site"))
