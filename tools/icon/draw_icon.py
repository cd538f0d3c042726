#!/usr/bin/python3
"""Draws the host program's icon, server/q4server.ico.

A stack of three disks (the data) behind a red and white barrier arm (the
gate that admits the clients), at 32x32 and 16x16 pixels, 32 bits per pixel
with an alpha channel. Standard library only:

    /usr/bin/python3 tools/icon/draw_icon.py [output]
"""
import os
import struct
import sys


def coverage(size, px, py, shape):
    """Share of the pixel (px, py) inside shape, by 4x4 supersampling."""
    inside = 0
    for sy in range(4):
        for sx in range(4):
            x = (px + (sx + 0.5) / 4) / size
            y = (py + (sy + 0.5) / 4) / size
            inside += shape(x, y)
    return inside / 16.0


def in_ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def disk_body(x, y, top, height):
    """A cylinder from top to top + height, unit coordinates."""
    cx, rx, ry = 0.42, 0.34, 0.09
    if abs(x - cx) <= rx and top <= y <= top + height:
        return True
    return in_ellipse(x, y, cx, top + height, rx, ry) or in_ellipse(x, y, cx, top, rx, ry)


def draw(size):
    """Rows of (r, g, b, a), top row first."""
    pixels = []
    for py in range(size):
        row = []
        for px in range(size):
            color = (0, 0, 0)
            alpha = 0.0
            layers = []
            for i, top in enumerate((0.18, 0.40, 0.62)):
                body = coverage(size, px, py, lambda x, y, t=top: disk_body(x, y, t, 0.14))
                lid = coverage(size, px, py,
                               lambda x, y, t=top: in_ellipse(x, y, 0.42, t, 0.34, 0.09))
                shade = 150 + 30 * i
                layers.append((body, (20, 60, shade)))
                layers.append((lid, (90, 150, 235)))
            # The barrier arm: a bar from lower left to upper right, striped.
            def arm(x, y):
                d = abs((y - 0.95) + 0.55 * (x - 0.05)) / (1 + 0.55 ** 2) ** 0.5
                return d <= 0.06 and 0.05 <= x <= 0.98
            arm_cover = coverage(size, px, py, arm)
            stripe = int((px + (size - py)) * 6 / size) % 2
            layers.append((arm_cover, (220, 30, 30) if stripe else (250, 250, 250)))
            post = coverage(size, px, py, lambda x, y: 0.02 <= x <= 0.14 and 0.80 <= y <= 1.0)
            layers.append((post, (60, 60, 60)))
            for cover, c in layers:
                if cover <= 0:
                    continue
                color = tuple(int(c[k] * cover + color[k] * (1 - cover)) for k in range(3))
                alpha = cover + alpha * (1 - cover)
            row.append(color + (int(round(alpha * 255)),))
        pixels.append(row)
    return pixels


def icon_image(size):
    """One ICO image: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask."""
    pixels = draw(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((b, g, r, a)) for row in reversed(pixels) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b""
    for row in reversed(pixels):
        bits = bytearray(mask_row)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + xor + mask


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "server",
                                                             "q4server.ico")
    images = [(32, icon_image(32)), (16, icon_image(16))]
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in images:
        data += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    for _, image in images:
        data += image
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
