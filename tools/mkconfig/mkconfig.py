#!/usr/bin/python3
"""Write a DBF data file from a readable field list.

The data file library reads and rewrites existing files but never creates
one, so the server's configuration file and the editor's test files come from
here. Standard library only.

    mkconfig.py FIELDS OUT [--records N] [--date YYYYMMDD] [--version BYTE]
                [--no-eof] [--set NAME=VALUE ...]

FIELDS is a text file (or - for standard input), one field a line:

    NAME  TYPE  WIDTH  DECIMALS  [VALUE ...]

NAME is at most 10 characters, TYPE one letter (C N F L D M ...), WIDTH and
DECIMALS decimal numbers; the rest of the line, if any, is the field's value in
the first record (blank when absent). Values are written as the type wants
them: C and the other letters left-aligned and blank-padded, N and F
right-aligned, L one character, D as CCYYMMDD. A value may be put in double
quotes to keep leading or trailing blanks. Blank lines and lines starting with
# are ignored.

The file gets N records (default 1), all holding the same values; --records 0
writes a file without records. The header date is today's unless --date is
given. The end-of-file mark 0x1A follows the records unless --no-eof is given.
"""

import argparse
import datetime
import struct
import sys

HEADER_SIZE = 32  # fixed part of the header
DESCRIPTOR_SIZE = 32  # one field descriptor
HEADER_END = 0x0D  # ends the descriptor list
EOF_MARK = 0x1A  # optional end-of-file mark after the records
NAME_MAX = 10  # characters of a field name
LIVE_RECORD = b" "  # deletion mark of a live record


class FieldError(Exception):
    pass


def parse_value(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return text[1:-1]
    return text


def parse_fields(lines):
    fields = []
    for number, line in enumerate(lines, 1):
        stripped = line.rstrip("\r\n")
        if not stripped.strip() or stripped.lstrip().startswith("#"):
            continue
        parts = stripped.split(None, 4)
        if len(parts) < 4:
            raise FieldError(f"line {number}: need NAME TYPE WIDTH DECIMALS [VALUE]")
        name, kind, width, decimals = parts[:4]
        value = parse_value(parts[4]) if len(parts) > 4 else ""
        if not name.isascii() or len(name) > NAME_MAX:
            raise FieldError(f"line {number}: field name '{name}' longer than {NAME_MAX}")
        if len(kind) != 1:
            raise FieldError(f"line {number}: type must be one letter")
        try:
            width = int(width)
            decimals = int(decimals)
        except ValueError:
            raise FieldError(f"line {number}: width and decimals must be numbers")
        fields.append(make_field(number, name, kind, width, decimals, value))
    if not fields:
        raise FieldError("no fields")
    return fields


def make_field(number, name, kind, width, decimals, value):
    upper = kind.upper()
    if upper in "NF":
        if not 1 <= width <= 255 or not 0 <= decimals <= 255:
            raise FieldError(f"line {number}: numeric width 1-255, decimals 0-255")
        lo, hi = width, decimals
    elif upper in "LDMGB":
        if not 1 <= width <= 255 or decimals != 0:
            raise FieldError(f"line {number}: width 1-255 and no decimals for type {kind}")
        lo, hi = width, 0
    else:
        if not 1 <= width <= 65535 or decimals != 0:
            raise FieldError(f"line {number}: width 1-65535 and no decimals for type {kind}")
        lo, hi = width & 0xFF, width >> 8
    data = encode(number, upper, width, value)
    return {"name": name, "kind": kind, "width": width, "lo": lo, "hi": hi, "data": data}


def encode(number, kind, width, value):
    raw = value.encode("ascii")
    if len(raw) > width:
        raise FieldError(f"line {number}: value '{value}' longer than width {width}")
    if kind in "NF":
        return raw.rjust(width, b" ")
    if kind == "D" and raw and (len(raw) != 8 or not raw.isdigit()):
        raise FieldError(f"line {number}: date '{value}' is not CCYYMMDD")
    return raw.ljust(width, b" ")


def build(fields, records, date, version, eof):
    header_length = HEADER_SIZE + DESCRIPTOR_SIZE * len(fields) + 1
    record_length = 1 + sum(f["width"] for f in fields)
    if header_length > 0xFFFF or record_length > 0xFFFF:
        raise FieldError("header or record longer than 65535 bytes")
    out = bytearray()
    out += struct.pack(
        "<BBBBiHH", version, date.year - 1900, date.month, date.day, records, header_length,
        record_length)
    out += bytes(HEADER_SIZE - len(out))
    for f in fields:
        slot = f["name"].encode("ascii").ljust(11, b"\0")
        slot += f["kind"].encode("ascii") + bytes(4) + bytes([f["lo"], f["hi"]])
        out += slot.ljust(DESCRIPTOR_SIZE, b"\0")
    out.append(HEADER_END)
    record = LIVE_RECORD + b"".join(f["data"] for f in fields)
    out += record * records
    if eof:
        out.append(EOF_MARK)
    return bytes(out)


def main(argv):
    parser = argparse.ArgumentParser(description="Write a DBF data file from a field list.")
    parser.add_argument("fields", help="field list file, or - for standard input")
    parser.add_argument("out", help="DBF file to write")
    parser.add_argument("--records", type=int, default=1)
    parser.add_argument("--date", help="header date CCYYMMDD (default today)")
    parser.add_argument("--version", type=lambda s: int(s, 0), default=0x03)
    parser.add_argument("--no-eof", action="store_true", help="no 0x1A after the records")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        help="override one field's value")
    args = parser.parse_args(argv)
    try:
        if args.fields == "-":
            lines = sys.stdin.readlines()
        else:
            with open(args.fields, encoding="ascii") as f:
                lines = f.readlines()
        fields = parse_fields(lines)
        for item in args.set:
            name, _, value = item.partition("=")
            match = [f for f in fields if f["name"].upper() == name.upper()]
            if not match:
                raise FieldError(f"--set: no field '{name}'")
            match[0]["data"] = encode(0, match[0]["kind"].upper(), match[0]["width"], value)
        if args.records < 0:
            raise FieldError("--records must be 0 or more")
        if not 0 <= args.version <= 255:
            raise FieldError("--version must be a byte")
        date = (datetime.datetime.strptime(args.date, "%Y%m%d").date()
                if args.date else datetime.date.today())
        if not 1900 <= date.year <= 2155:
            raise FieldError("--date: year 1900-2155")
        data = build(fields, args.records, date, args.version, not args.no_eof)
    except (FieldError, UnicodeError, ValueError, OSError) as e:
        print(f"mkconfig: {e}", file=sys.stderr)
        return 2
    with open(args.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
