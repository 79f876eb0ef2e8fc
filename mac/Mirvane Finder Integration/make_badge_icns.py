#!/usr/bin/env python3
"""Renders a badge's SVG source into an ICNS file that holds it at every size a
badge is drawn at, each entry a PNG rendered by librsvg from the one source."""
import argparse
import shutil
import struct
import subprocess
import sys

# The entries written, in this order: the ICNS type and its width and height in
# pixels. The "@2x" types (ic11, ic12, ic13) are the 16, 32 and 128 point images of
# a Retina screen; they hold the same pixels as the plain type of their pixel size.
ICNS_TYPES = [
    ("icp4", 16),
    ("ic11", 32),
    ("icp5", 32),
    ("icp6", 64),
    ("ic12", 64),
    ("ic07", 128),
    ("ic08", 256),
    ("ic13", 256),
]

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def render(rsvg_convert, source, size):
    """The PNG of `source` at size x size pixels."""
    done = subprocess.run([rsvg_convert, "--width", str(size), "--height", str(size), "--format", "png", source],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{rsvg_convert} could not render {source} at {size} px: {done.stderr.decode(errors='replace').strip()}")
    png = done.stdout
    if not png.startswith(PNG_SIGNATURE) or struct.unpack(">II", png[16:24]) != (size, size):
        raise RuntimeError(f"{rsvg_convert} gave no {size}x{size} PNG for {source}")
    return png


def icns(entries):
    """An ICNS file: "icns", its whole length, then each entry's type, its length
    counting its own 8 header bytes, and its data; lengths big-endian."""
    body = b"".join(kind.encode("ascii") + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("source", help="the badge's SVG file")
    parser.add_argument("output", help="the ICNS file to write")
    parser.add_argument("--rsvg-convert", default=shutil.which("rsvg-convert"),
                        help="librsvg's rsvg-convert program (default: the one on the PATH)")
    args = parser.parse_args()
    if not args.rsvg_convert:
        sys.exit("make_badge_icns.py: rsvg-convert (Debian package librsvg2-bin) is not installed")
    try:
        rendered = {}
        entries = []
        for kind, size in ICNS_TYPES:
            if size not in rendered:
                rendered[size] = render(args.rsvg_convert, args.source, size)
            entries.append((kind, rendered[size]))
    except (OSError, RuntimeError) as e:
        sys.exit(f"make_badge_icns.py: {e}")
    with open(args.output, "wb") as out:
        out.write(icns(entries))


if __name__ == "__main__":
    main()
