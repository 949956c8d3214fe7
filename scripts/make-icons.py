#!/usr/bin/env python3
"""Render icons/icon.svg into every bitmap the build and the package use.

Needs rsvg-convert (Debian package librsvg2-bin). The outputs are committed,
so building the program never runs this; run it again after editing the SVG:

    python3 scripts/make-icons.py
"""

import pathlib
import struct
import subprocess
import sys

ICONS = pathlib.Path(__file__).resolve().parent.parent / "icons"
SOURCE = ICONS / "icon.svg"

# Freedesktop hicolor sizes installed by packaging/CMakeLists.txt.
HICOLOR_SIZES = (16, 32, 48, 64, 128, 256, 512)
ICO_SIZES = (16, 32, 48, 64, 128, 256)
# PNG-bearing ICNS element types and their pixel sizes.
ICNS_TYPES = (
    (b"icp4", 16),
    (b"icp5", 32),
    (b"ic11", 32),
    (b"icp6", 64),
    (b"ic12", 64),
    (b"ic07", 128),
    (b"ic08", 256),
    (b"ic13", 256),
    (b"ic09", 512),
    (b"ic14", 512),
)


def render(size: int) -> bytes:
    return subprocess.run(
        ["rsvg-convert", "--width", str(size), "--height", str(size), str(SOURCE)],
        check=True,
        capture_output=True,
    ).stdout


def ico(pngs: dict[int, bytes]) -> bytes:
    header = struct.pack("<HHH", 0, 1, len(ICO_SIZES))
    offset = len(header) + 16 * len(ICO_SIZES)
    entries, images = b"", b""
    for size in ICO_SIZES:
        data = pngs[size]
        # A width or height byte of 0 means 256.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        images += data
        offset += len(data)
    return header + entries + images


def icns(pngs: dict[int, bytes]) -> bytes:
    body = b"".join(
        kind + struct.pack(">I", 8 + len(pngs[size])) + pngs[size] for kind, size in ICNS_TYPES
    )
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main() -> int:
    pngs = {size: render(size) for size in sorted(set(HICOLOR_SIZES) | set(ICO_SIZES))}
    for size in HICOLOR_SIZES:
        (ICONS / f"{size}x{size}.png").write_bytes(pngs[size])
    (ICONS / "128x128@2x.png").write_bytes(pngs[256])
    (ICONS / "icon.ico").write_bytes(ico(pngs))
    (ICONS / "icon.icns").write_bytes(icns(pngs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
