#!/usr/bin/env python3
"""The badge images as the build renders them: every size that the ICNS files
declare is there and drawn, an ICNS reader opens the files, the hicolor emblems
hold every size, and the three badges stay told apart at 16 px on a light and on a
dark background (by the hue of their discs and by the shape of their glyphs), each
standing out from either background.

Reads the images with GdkPixbuf (Debian's python3-gi and gir1.2-gdkpixbuf-2.0).
"""
import argparse
import colorsys
import importlib.util
import itertools
import os
import struct
import sys
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

BADGES = ("synced", "syncing", "error")
# Adwaita's window backgrounds, light and dark.
BACKGROUNDS = {"light": (0xFA, 0xFA, 0xFA), "dark": (0x24, 0x24, 0x24)}
ARGS = None


def load_make_script(path):
    spec = importlib.util.spec_from_file_location("make_badge_icns", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def icns_entries(data):
    """[(type, data)] of an ICNS file, each length checked."""
    if data[:4] != b"icns" or struct.unpack(">I", data[4:8])[0] != len(data):
        raise ValueError("not an ICNS file, or its length is not the file's")
    entries, at = [], 8
    while at < len(data):
        kind, length = data[at:at + 4].decode("ascii"), struct.unpack(">I", data[at + 4:at + 8])[0]
        if length < 8 or at + length > len(data):
            raise ValueError(f"entry {kind} runs past the file")
        entries.append((kind, data[at + 8:at + length]))
        at += length
    return entries


class Image:
    """Straight (not premultiplied) RGBA pixels of a decoded image."""

    def __init__(self, pixbuf):
        self.width, self.height = pixbuf.get_width(), pixbuf.get_height()
        if pixbuf.get_n_channels() != 4 or not pixbuf.get_has_alpha():
            raise ValueError("the image has no alpha channel")
        raw, stride = pixbuf.get_pixels(), pixbuf.get_rowstride()
        self.pixels = [tuple(raw[y * stride + 4 * x:y * stride + 4 * x + 4]) for y in range(self.height) for x in range(self.width)]

    @staticmethod
    def from_png(png):
        loader = GdkPixbuf.PixbufLoader.new_with_type("png")
        loader.write(png)
        loader.close()
        return Image(loader.get_pixbuf())

    def over(self, background):
        """The image composited over a plain background: RGB 0..1 per pixel."""
        out = []
        for r, g, b, a in self.pixels:
            k = a / 255
            out.append(tuple((c * k + bg * (1 - k)) / 255 for c, bg in zip((r, g, b), background)))
        return out

    def distance_from_centre(self, index):
        x, y = index % self.width, index // self.width
        return ((x + 0.5 - self.width / 2) ** 2 + (y + 0.5 - self.height / 2) ** 2) ** 0.5 * 16 / self.width


def luminance(rgb):
    def linear(c):
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    """The WCAG contrast ratio of two colours (1 to 21)."""
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def mean(colours):
    colours = list(colours)
    return tuple(sum(c[i] for c in colours) / len(colours) for i in range(3))


def hue_distance(a, b):
    d = abs(a - b) % 360
    return min(d, 360 - d)


class Badge16:
    """What a 16 px badge shows over a background, in the terms a reader sees it.
    Inside the disc (within 6 units of the centre, clear of its ring) a pixel is
    glyph as far as it is unsaturated; the rest of the disc gives its colour."""

    def __init__(self, image, background):
        self.rgb = image.over(background)
        inside = [i for i in range(len(self.rgb)) if image.distance_from_centre(i) <= 6.0]
        self.glyph = {i: 1 - colorsys.rgb_to_hsv(*self.rgb[i])[1] for i in inside}
        self.disc = mean(self.rgb[i] for i in inside if self.glyph[i] < 0.25)
        self.hue = colorsys.rgb_to_hsv(*self.disc)[0] * 360
        self.ink = mean(self.rgb[i] for i in inside if self.glyph[i] > 0.9)
        # The band just inside the silhouette: what meets the background.
        self.rim = mean(self.rgb[i] for i in range(len(self.rgb)) if 6.5 <= image.distance_from_centre(i) < 7.5)

    def glyph_difference(self, other):
        """Pixels' worth of glyph that one badge has where the other has none."""
        return sum(abs(self.glyph[i] - other.glyph[i]) for i in self.glyph)


class BadgeArt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make = load_make_script(ARGS.make_script)
        cls.icns = {}
        for name in BADGES:
            with open(os.path.join(ARGS.resources, f"{name}.icns"), "rb") as f:
                cls.icns[name] = f.read()

    def png_of(self, name, kind):
        return dict(icns_entries(self.icns[name]))[kind]

    def assert_drawn(self, image, size, what):
        """A whole badge: size x size, transparent corners, a disc of opaque pixels."""
        self.assertEqual((image.width, image.height), (size, size), what)
        corners = [image.pixels[0], image.pixels[size - 1], image.pixels[-size], image.pixels[-1]]
        self.assertTrue(all(p[3] == 0 for p in corners), f"{what}: the corners are not transparent")
        opaque = sum(1 for p in image.pixels if p[3] == 255) / (size * size)
        # A disc as wide as its square fills pi/4 of it, less its soft rim (at 16 px
        # the rim's pixels are a quarter of the square).
        self.assertGreater(opaque, 0.5, f"{what}: too little is drawn")
        self.assertLess(opaque, 0.8, f"{what}: it is not a disc")

    def test_every_declared_size_is_rendered(self):
        declared = self.make.ICNS_TYPES
        self.assertIn(("icp4", 16), declared, "a badge is shown at 16 px")
        for name in BADGES:
            entries = icns_entries(self.icns[name])
            self.assertEqual([kind for kind, _ in entries], [kind for kind, _ in declared], name)
            for (kind, png), (_, size) in zip(entries, declared):
                self.assert_drawn(Image.from_png(png), size, f"{name}.icns {kind}")
            # An ICNS reader takes the file whole and gives its largest image.
            whole = Image(GdkPixbuf.Pixbuf.new_from_file(os.path.join(ARGS.resources, f"{name}.icns")))
            self.assert_drawn(whole, max(size for _, size in declared), f"{name}.icns read whole")

    def test_every_emblem_size_is_rendered(self):
        if not ARGS.emblems:
            self.skipTest("the GNOME Files module is not built here")
        sizes = sorted(int(d.split("x")[0]) for d in os.listdir(ARGS.emblems))
        self.assertTrue({16, 24, 32, 48, 64, 128}.issubset(sizes), sizes)
        for size, name in itertools.product(sizes, BADGES):
            path = os.path.join(ARGS.emblems, f"{size}x{size}", "emblems", f"emblem-mirvane-{name}.png")
            self.assert_drawn(Image(GdkPixbuf.Pixbuf.new_from_file(path)), size, path)
        # The emblem at 16 px is the ICNS's: one source, one renderer.
        for name in BADGES:
            with open(os.path.join(ARGS.emblems, "16x16", "emblems", f"emblem-mirvane-{name}.png"), "rb") as f:
                self.assertEqual(Image.from_png(f.read()).pixels, Image.from_png(self.png_of(name, "icp4")).pixels, name)

    def test_badges_are_told_apart_at_16px(self):
        image = {name: Image.from_png(self.png_of(name, "icp4")) for name in BADGES}
        for background_name, background in BACKGROUNDS.items():
            seen = {name: Badge16(image[name], background) for name in BADGES}
            for name, badge in seen.items():
                what = f"{name} on {background_name}"
                # The badge stands out from the background by its disc or by its rim,
                # and its glyph from its disc, at the contrast asked of large text.
                self.assertGreaterEqual(max(contrast(badge.disc, background_tuple(background)),
                                            contrast(badge.rim, background_tuple(background))), 3.0, what)
                self.assertGreaterEqual(contrast(badge.ink, badge.disc), 3.0, what)
                self.assertGreater(sum(badge.glyph.values()), 12, f"{what}: the glyph has too little ink")
            for a, b in itertools.combinations(BADGES, 2):
                what = f"{a} and {b} on {background_name}"
                # Hues a third of the way round the wheel apart...
                self.assertGreaterEqual(hue_distance(seen[a].hue, seen[b].hue), 60, what)
                # ...and glyphs that differ by many pixels, for a reader who cannot
                # tell the colours apart.
                self.assertGreater(seen[a].glyph_difference(seen[b]), 15, what)


def background_tuple(background):
    return tuple(c / 255 for c in background)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--resources", required=True, help="the extension bundle's Contents/Resources folder")
    parser.add_argument("--make-script", required=True, help="make_badge_icns.py, which declares the ICNS sizes")
    parser.add_argument("--emblems", help="the hicolor folder of the rendered emblems, when they are built")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
