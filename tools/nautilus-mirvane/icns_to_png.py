#!/usr/bin/env python3
"""Writes the largest PNG image that an ICNS file holds: a badge image of the
extension bundle as an emblem of the icon theme."""
import struct
import sys


def largest_png(data):
    if len(data) < 8 or data[:4] != b"icns":
        raise ValueError("not an ICNS file")
    total = struct.unpack(">I", data[4:8])[0]
    if total < 8 or total > len(data):
        raise ValueError("the ICNS length is wrong")
    best, at = None, 8
    while at < total:
        if total - at < 8:
            raise ValueError("a truncated ICNS entry")
        length = struct.unpack(">I", data[at + 4:at + 8])[0]
        if length < 8 or length > total - at:
            raise ValueError("an ICNS entry's length is wrong")
        body = data[at + 8:at + length]
        if body.startswith(b"\x89PNG\r\n\x1a\n") and (best is None or len(body) > len(best)):
            best = body
        at += length
    if best is None:
        raise ValueError("the ICNS file holds no PNG image")
    return best


def main():
    if len(sys.argv) != 3 or sys.argv[1] in ("-h", "--help"):
        sys.exit("usage: icns_to_png.py INPUT.icns OUTPUT.png")
    with open(sys.argv[1], "rb") as f:
        png = largest_png(f.read())
    with open(sys.argv[2], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
