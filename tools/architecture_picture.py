#!/usr/bin/python3
"""Draws docs/architecture.svg: the processes, the shared libraries, which
loads or links which, and the files and sockets between them.

    tools/architecture_picture.py [OUT.svg]      write the picture
    tools/architecture_picture.py --check FILE   exit 1 unless FILE is what
                                                 this script draws now

The picture is plain SVG text made from the two tables below, byte for byte
the same on every run, so that the test `architecture_picture` can hold the
committed file to this script. Change the tables, run the script, commit
both.
"""

import sys

# Boxes: name -> (x, y, width, kind, lines). Kinds: process, library, file, peer.
BOXES = {
    "client": (20, 30, 200, "peer", ["a client process", "q4ping, native or Java"]),
    "q4server": (260, 30, 200, "process", ["q4server / Q4SERVER.EXE", "host: window, worker thread"]),
    "q4echo": (500, 30, 170, "process", ["q4echo", "the loop without a window"]),
    "q4edit": (710, 30, 170, "process", ["q4edit / Q4EDIT.EXE", "editor + data file library"]),
    "q4dll": (390, 170, 240, "library", ["libq4dll.so / Q4DLL.DLL", "the echo engine (engine/ contract)"]),
    "q4sock": (20, 170, 220, "library", ["libq4sock.so / Q4SOCK.DLL", "the transport, 21 exports"]),
    "config": (710, 170, 170, "file", ["CONFIG.DBF", "record 1: the settings"]),
    "winsock": (20, 330, 260, "library", ["libq4winsock.so (wsock32.dll)", "Windows Sockets: ours on POSIX"]),
    "fault": (360, 330, 220, "library", ["libq4fault.so (POSIX only)", "fault points of every layer"]),
}
BOX_HEIGHT = 52

# Arrows: (from, to, label, style, offset, label dx, label dy). Styles: links
# (solid), loads (solid, heavy), calls (dashed), data (dotted). offset moves
# the whole line down (or up), so that two arrows between the same boxes
# stay apart.
ARROWS = [
    ("client", "q4sock", "TCP on the PORT", "data", 0, -58, 0),
    ("q4server", "q4dll", "links, by ordinal", "links", 0, -52, 0),
    ("q4echo", "q4dll", "links", "links", 0, 18, 0),
    ("q4dll", "q4sock", "loads from its own folder", "loads", -10, 0, -6),
    ("q4sock", "q4dll", "calls back: engine4..., java4processMessage", "calls", 10, 0, 18),
    ("q4dll", "config", "reads at start", "data", 0, 0, -8),
    ("q4edit", "config", "updates in place, journaled", "data", 0, 0, 0),
    ("q4sock", "winsock", "links", "links", 0, 22, 0),
    ("q4dll", "winsock", "links (one copy per process)", "links", 0, 84, 2),
    ("winsock", "fault", "links", "links", 0, 0, -8),
]

STYLES = {
    "links": 'stroke="#444" stroke-width="1.4"',
    "loads": 'stroke="#1f5fbf" stroke-width="2.4"',
    "calls": 'stroke="#b5541b" stroke-width="1.4" stroke-dasharray="6 4"',
    "data": 'stroke="#3a7d44" stroke-width="1.6" stroke-dasharray="2 3"',
}
FILLS = {"process": "#dde8f7", "library": "#f7ecd9", "file": "#e2f2e4", "peer": "#eeeeee"}
WIDTH, HEIGHT = 900, 430


def centre(name):
    x, y, w, _, _ = BOXES[name]
    return x + w / 2, y + BOX_HEIGHT / 2


def edge_point(name, towards):
    """Where the line from the box's centre towards a point leaves the box."""
    x, y, w, _, _ = BOXES[name]
    cx, cy = centre(name)
    dx, dy = towards[0] - cx, towards[1] - cy
    if dx == 0 and dy == 0:
        return cx, cy
    sx = (w / 2) / abs(dx) if dx else float("inf")
    sy = (BOX_HEIGHT / 2) / abs(dy) if dy else float("inf")
    s = min(sx, sy)
    return cx + dx * s, cy + dy * s


def fmt(v):
    return f"{v:.1f}".rstrip("0").rstrip(".")


def draw():
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
        f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="DejaVu Sans, sans-serif" font-size="12">',
        "<defs>",
    ]
    for style, attrs in STYLES.items():
        colour = attrs.split('"')[1]
        out.append(
            f'<marker id="head-{style}" viewBox="0 0 10 10" refX="10" refY="5" '
            f'markerWidth="8" markerHeight="8" orient="auto">'
            f'<path d="M0,0 L10,5 L0,10 z" fill="{colour}"/></marker>'
        )
    out.append("</defs>")
    out.append(f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>')
    for name, (x, y, w, kind, lines) in BOXES.items():
        out.append(
            f'<rect x="{x}" y="{y}" width="{w}" height="{BOX_HEIGHT}" rx="6" '
            f'fill="{FILLS[kind]}" stroke="#333"/>'
        )
        for i, line in enumerate(lines):
            weight = ' font-weight="bold"' if i == 0 else ""
            out.append(
                f'<text x="{fmt(x + w / 2)}" y="{y + 21 + 17 * i}" text-anchor="middle"{weight}>'
                f"{line}</text>"
            )
    for source, target, label, style, offset, ldx, ldy in ARROWS:
        a = edge_point(source, centre(target))
        b = edge_point(target, centre(source))
        a, b = (a[0], a[1] + offset), (b[0], b[1] + offset)
        out.append(
            f'<line x1="{fmt(a[0])}" y1="{fmt(a[1])}" x2="{fmt(b[0])}" y2="{fmt(b[1])}" '
            f'{STYLES[style]} marker-end="url(#head-{style})"/>'
        )
        if label:
            mx, my = (a[0] + b[0]) / 2 + ldx, (a[1] + b[1]) / 2 + ldy
            out.append(
                f'<text x="{fmt(mx)}" y="{fmt(my)}" text-anchor="middle" font-size="11" '
                f'fill="#222">{label}</text>'
            )
    legend = [
        ("links", "links at build time"),
        ("loads", "loads at run time"),
        ("calls", "calls back into"),
        ("data", "bytes over a file or a socket"),
    ]
    lx, ly = 630, 330
    out.append(f'<text x="{lx}" y="{ly - 14}" font-weight="bold">Arrows</text>')
    for i, (style, text) in enumerate(legend):
        y = ly + 22 * i
        out.append(
            f'<line x1="{lx}" y1="{y}" x2="{lx + 40}" y2="{y}" {STYLES[style]} '
            f'marker-end="url(#head-{style})"/>'
        )
        out.append(f'<text x="{lx + 50}" y="{y + 4}">{text}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2], encoding="utf-8") as f:
            if f.read() != draw():
                print(f"{argv[2]} is not what {argv[0]} draws now: run it and commit the picture")
                return 1
        return 0
    if len(argv) > 2:
        print(__doc__.strip())
        return 2
    path = argv[1] if len(argv) == 2 else "docs/architecture.svg"
    with open(path, "w", encoding="utf-8") as f:
        f.write(draw())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
