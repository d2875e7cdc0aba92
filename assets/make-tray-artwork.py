#!/usr/bin/env python3
"""Draws the tray panel's artwork: logo.png (the mark at 76 px, shown at 38) and the two button icons
icons/tray_open.png and icons/tray_exit.png (20 px, white). Plain Python: shapes are sampled 4 x 4 per
pixel for smooth edges and written as 8-bit RGBA PNG. The results are kept in the tree."""
import math
import os
import struct
import zlib


def png(path, size, colour_at):
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            rows.extend(colour_at(x, y))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    head = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def sampled(inside, x, y):
    """Share of the pixel (x, y) covered by the shape `inside(u, v)` (u, v in pixel units)."""
    hits = sum(inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4) for i in range(4) for j in range(4))
    return hits / 16


def in_polygon(points, u, v):
    inside = False
    for (x1, y1), (x2, y2) in zip(points, points[1:] + points[:1]):
        if (y1 > v) != (y2 > v) and u < x1 + (v - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def in_round_rect(s, r, u, v):
    cx = min(max(u, r), s - r)
    cy = min(max(v, r), s - r)
    return (u - cx) ** 2 + (v - cy) ** 2 <= r * r


def logo(size):
    s = size
    v_shape = [(s * .22, s * .26), (s * .38, s * .26), (s * .50, s * .60), (s * .62, s * .26), (s * .78, s * .26),
               (s * .56, s * .78), (s * .44, s * .78)]
    def colour(x, y):
        square = sampled(lambda u, v: in_round_rect(s, s * .22, u, v), x, y)
        mark = sampled(lambda u, v: in_polygon(v_shape, u, v), x, y)
        t = x / (s - 1)
        grad = (round(0x7c + (0x22 - 0x7c) * t), round(0x5c + (0xd3 - 0x5c) * t), round(0xff + (0xee - 0xff) * t))
        base = (0x17, 0x17, 0x1d)
        rgb = tuple(round(b + (g - b) * mark) for b, g in zip(base, grad))
        return (*rgb, round(255 * square))
    return colour


def stroke_icon(shapes):
    def colour(x, y):
        a = sampled(lambda u, v: any(f(u, v) for f in shapes), x, y)
        return (255, 255, 255, round(255 * a))
    return colour


def segment(x1, y1, x2, y2, w):
    def inside(u, v):
        dx, dy = x2 - x1, y2 - y1
        t = max(0.0, min(1.0, ((u - x1) * dx + (v - y1) * dy) / (dx * dx + dy * dy)))
        return math.hypot(u - (x1 + t * dx), v - (y1 + t * dy)) <= w / 2
    return inside


def arc(cx, cy, r, w, gap_deg):
    def inside(u, v):
        d = math.hypot(u - cx, v - cy)
        angle = math.degrees(math.atan2(u - cx, cy - v)) % 360  # 0 at the top, clockwise
        return abs(d - r) <= w / 2 and gap_deg / 2 <= angle <= 360 - gap_deg / 2
    return inside


if __name__ == "__main__":
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    os.makedirs("icons", exist_ok=True)
    png("logo.png", 76, logo(76))
    # A window with an arrow leaving it: open.
    png("icons/tray_open.png", 20, stroke_icon([
        segment(3, 5, 3, 17, 1.6), segment(3, 17, 15, 17, 1.6), segment(15, 17, 15, 11, 1.6),
        segment(3, 5, 9, 5, 1.6), segment(8, 12, 17, 3, 1.6), segment(11, 3, 17, 3, 1.6), segment(17, 3, 17, 9, 1.6)]))
    # The power mark: exit.
    png("icons/tray_exit.png", 20, stroke_icon([arc(10, 11, 6.5, 1.7, 70), segment(10, 2.5, 10, 10, 1.7)]))
