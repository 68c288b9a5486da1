"""Images for the tests, made by the build's own tools (XD_TOOLS_DIR)."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

import pytest

EPOCH = 1700000000


def tool(name: str) -> str:
    d = os.environ.get("XD_TOOLS_DIR")
    path = os.path.join(d, name) if d else shutil.which(name)
    if not path or not os.path.exists(path):
        pytest.skip(f"{name} is not built (XD_TOOLS_DIR)")
    return path


def run(*args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run(args, check=True, capture_output=True, env=e)


def make_tree(root: Path) -> dict[str, bytes]:
    """A small tree: nested directories, an empty one, an empty file, a file
    crossing the 64 KiB parts of a split set. Returns path -> bytes."""
    files = {
        "default.xbe": b"XBEH" + bytes(range(256)) * 4,
        "readme.txt": b"hello\n",
        "empty.bin": b"",
        "media/movie.bik": bytes((i * 7 + 3) % 251 for i in range(200_000)),
        "media/sub/deep.dat": b"deep" * 1000,
        "saves/slot1.txt": b"slot one",
    }
    for path, data in files.items():
        p = root / path
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    (root / "emptydir").mkdir()
    return files


@pytest.fixture(scope="session")
def tree(tmp_path_factory) -> tuple[Path, dict[str, bytes]]:
    root = tmp_path_factory.mktemp("tree")
    files = make_tree(root)
    return root, files


@pytest.fixture(scope="session")
def images(tree, tmp_path_factory) -> dict[str, object]:
    """Every container of the tree: name -> what xdimage.open takes."""
    root, _ = tree
    d = tmp_path_factory.mktemp("images")
    env = {"SOURCE_DATE_EPOCH": str(EPOCH)}
    xdpack = tool("xdpack")
    mk = tool("xdmkcontainer")
    iso = d / "game.iso"
    run(xdpack, "-q", str(root), str(iso), env=env)
    run(xdpack, "-q", "--format=cci", str(root), str(d / "game.cci"), env=env)
    run(mk, "split", str(iso), str(d / "split.1.iso"))
    run(mk, "cso", str(iso), str(d / "game.cso"))
    run(mk, "dump", str(iso), str(d / "dump.iso"))
    parts = sorted(str(p) for p in d.glob("split.*.iso"))
    assert len(parts) > 2
    return {
        "iso": iso,
        "str": str(iso),
        "split": d / "split.1.iso",
        "parts": list(reversed(parts)),
        "cci": d / "game.cci",
        "cso": d / "game.cso",
        "dump": d / "dump.iso",
    }
