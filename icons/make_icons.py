#!/usr/bin/env python3
"""Draws the Velgrove emblem and writes it at every size the program uses.

The emblem: a gold ring around a navy disc, a white "V" of two rounded
strokes and a gold dot above its fork. Shapes are signed-distance fields,
so every size is drawn directly (no resampling) with smooth edges.

    python3 icons/make_icons.py

writes icons/32x32.png, icons/128x128.png, icons/128x128@2x.png, the
Windows icon icons/icon.ico (32, 16, 24, 48, 64 and 256 px, in that order),
the macOS icon icons/icon.icns and the page's web/public/logo.png
(512 x 512). Standard library only.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

GOLD = (0xD4, 0xAF, 0x37)
GOLD_DARK = (0xB8, 0x86, 0x0B)
NAVY_TOP = (0x05, 0x33, 0x81)
NAVY_BOTTOM = (0x00, 0x1B, 0x4D)
WHITE = (0xFF, 0xFF, 0xFF)

# Geometry in units of the image side.
RING_OUTER = 0.490
RING_INNER = 0.452
HAIRLINE = 0.418
V_LEFT = (0.318, 0.315)
V_RIGHT = (0.682, 0.315)
V_TIP = (0.500, 0.705)
V_HALF_WIDTH = 0.058
DOT = (0.500, 0.275)
DOT_RADIUS = 0.045


def seg_dist(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)
    t = max(0.0, min(1.0, t))
    dx, dy = px - (ax + t * vx), py - (ay + t * vy)
    return math.hypot(dx, dy)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def over(dst, color, alpha):
    """Source-over of a straight-alpha colour onto a straight-alpha pixel."""
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    k = a * (1 - alpha)
    return (
        (color[0] * alpha + r * k) / out_a,
        (color[1] * alpha + g * k) / out_a,
        (color[2] * alpha + b * k) / out_a,
        out_a,
    )


def render(n):
    px_unit = 1.0 / n
    # Edges get one pixel of soft coverage, or a little more at tiny sizes.
    soft = max(px_unit, 0.75 / 32) if n < 64 else px_unit

    def cover(d):
        return max(0.0, min(1.0, 0.5 - d / soft))

    rows = []
    for y in range(n):
        row = bytearray([0])
        v = (y + 0.5) / n
        for x in range(n):
            u = (x + 0.5) / n
            r = math.hypot(u - 0.5, v - 0.5)
            pix = (0.0, 0.0, 0.0, 0.0)
            a = cover(r - RING_OUTER)
            if a > 0:
                # The ring: gold, darker towards the bottom right.
                shade = max(0.0, min(1.0, (u + v - 0.6) / 1.0))
                pix = over(pix, mix(GOLD, GOLD_DARK, shade * 0.55), a)
                a = cover(r - RING_INNER)
                if a > 0:
                    pix = over(pix, mix(NAVY_TOP, NAVY_BOTTOM, max(0.0, min(1.0, (v - 0.1) / 0.8))), a)
                    if n >= 64:
                        line = cover(abs(r - HAIRLINE) - 0.0035)
                        if line > 0:
                            pix = over(pix, WHITE, line * 0.22)
                    d = min(seg_dist(u, v, *V_LEFT, *V_TIP), seg_dist(u, v, *V_RIGHT, *V_TIP)) - V_HALF_WIDTH
                    a = cover(d)
                    if a > 0:
                        pix = over(pix, WHITE, a)
                    a = cover(math.hypot(u - DOT[0], v - DOT[1]) - DOT_RADIUS)
                    if a > 0:
                        pix = over(pix, GOLD, a)
            rr, gg, bb, aa = pix
            row += bytes((round(rr), round(gg), round(bb), round(aa * 255)))
        rows.append(bytes(row))
    return b''.join(rows)


def png_bytes(n):
    raw = render(n)

    def chunk(tag, data):
        return struct.pack('>I', len(data)) + tag + data + struct.pack('>I', zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (
        b'\x89PNG\r\n\x1a\n'
        + chunk(b'IHDR', struct.pack('>IIBBBBB', n, n, 8, 6, 0, 0, 0))
        + chunk(b'IDAT', zlib.compress(raw, 9))
        + chunk(b'IEND', b'')
    )


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def ico(pngs):
    """An icon group whose images are stored as PNG (32-bit colour)."""
    head = struct.pack('<HHH', 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, blobs = b'', b''
    for n, data in pngs:
        side = 0 if n >= 256 else n
        entries += struct.pack('<BBBBHHII', side, side, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return head + entries + blobs


def icns(pngs):
    kinds = {16: b'icp4', 32: b'icp5', 64: b'icp6', 128: b'ic07', 256: b'ic08', 512: b'ic09'}
    body = b''.join(kinds[n] + struct.pack('>I', 8 + len(data)) + data for n, data in pngs)
    return b'icns' + struct.pack('>I', 8 + len(body)) + body


if __name__ == '__main__':
    images = {n: png_bytes(n) for n in (16, 24, 32, 48, 64, 128, 256, 512)}
    write(os.path.join(HERE, '32x32.png'), images[32])
    write(os.path.join(HERE, '128x128.png'), images[128])
    write(os.path.join(HERE, '128x128@2x.png'), images[256])
    write(os.path.join(HERE, 'icon.ico'), ico([(n, images[n]) for n in (32, 16, 24, 48, 64, 256)]))
    write(os.path.join(HERE, 'icon.icns'), icns([(n, images[n]) for n in (16, 32, 64, 128, 256, 512)]))
    write(os.path.join(ROOT, 'web', 'public', 'logo.png'), images[512])
