"""python -m xdimage IMAGE: what an image is, then its entries."""

from __future__ import annotations

import sys

import xdimage


def main(argv: list[str]) -> int:
    if len(argv) != 1 or argv[0] in ("-h", "--help"):
        print("usage: python -m xdimage IMAGE", file=sys.stderr)
        return 2
    try:
        with xdimage.open(argv[0]) as image:
            info = image.info
            print(f"{argv[0]}: {info.kind}, {info.container}, {info.parts} part(s)")
            print(f"  image bytes: {info.image_bytes}, filesystem at byte {info.filesystem_offset}")
            print(f"  created: {info.created.isoformat() if info.created else 'not set'}")
            if info.title is not None:
                t = info.title
                print(f"  title: {t.name} ({t.id_text}), regions: {t.regions_text}, disc {t.disc}")
            print(f"  {info.files} files, {info.directories} directories, {info.data_bytes} bytes")
            for entry in image.entries():
                size = "-" if entry.is_dir else str(entry.size)
                print(f"{size:>12}  {entry.path}{'/' if entry.is_dir else ''}")
    except (xdimage.Error, OSError) as e:
        print(f"python -m xdimage: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
