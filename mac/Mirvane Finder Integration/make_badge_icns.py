#!/usr/bin/env python3
"""Writes a badge image: an ICNS file holding one 128x128 PNG (type "ic07"), a
filled disc in the badge's colour with a white ring."""
import struct
import sys
import zlib

SIZE = 128
COLOURS = {"synced": (46, 160, 67), "syncing": (30, 110, 220), "error": (210, 45, 45)}


def png(colour):
    rows = bytearray()
    centre = (SIZE - 1) / 2
    for y in range(SIZE):
        rows.append(0)  # no filter
        for x in range(SIZE):
            d = ((x - centre) ** 2 + (y - centre) ** 2) ** 0.5
            if d <= SIZE * 0.40:
                rows += bytes(colour) + b"\xff"
            elif d <= SIZE * 0.48:
                rows += b"\xff\xff\xff\xff"
            else:
                rows += b"\x00\x00\x00\x00"

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def icns(entries):
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in COLOURS:
        sys.exit("usage: make_badge_icns.py {synced|syncing|error} OUTPUT.icns")
    with open(sys.argv[2], "wb") as out:
        out.write(icns([(b"ic07", png(COLOURS[sys.argv[1]]))]))


if __name__ == "__main__":
    main()
