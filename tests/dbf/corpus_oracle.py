"""Dumps what an independent reader sees in each DBF file of a folder.

For every file: the outcome that the data file format rules give (opens, or
the code it is refused with), the field list as the header gives it, and,
through python3-dbfread with raw values, the bytes of every field of every
live and every deleted record. One line per item:

  FILE <name>
  REFUSE <code> <1 when the report names the file, else 0>
  FIELD <name> <type> <width> <decimals> <offset>
  READER <error text>          (dbfread could not read the file)
  LIVE <hex> <hex> ...         (one line per live record, '.' for an empty value)
  DELETED <hex> ...
  END
"""
import os
import struct
import sys

try:
    import dbfread
except ImportError:
    print("NOMODULE")
    sys.exit(0)

BYTE_WIDTH_TYPES = set("NFLDMGB")


def rules(data):
    """(code, name shown, fields) by the format rules; code 0 opens."""
    if len(data) < 32:
        return -70, True, []
    header_len, record_len = struct.unpack_from("<HH", data, 8)
    if header_len <= 32:
        return -200, True, []
    if len(data) < header_len:
        return -200, True, []  # -70 with the name, then -200 without
    area = data[32:header_len]
    pos = 0
    while pos < len(area) and area[pos] != 13:
        pos += 32
    count = pos // 32
    if len(area) // 32 < count:
        return -200, True, []
    fields = []
    width = 1
    for i in range(count):
        slot = area[i * 32:(i + 1) * 32]
        name = slot[:11].split(b"\0")[0][:10].decode("latin-1")
        t = chr(slot[11]).upper() if 97 <= slot[11] <= 122 else chr(slot[11])
        if t in BYTE_WIDTH_TYPES:
            w = slot[16]
            dec = slot[17] if t in "NF" else 0
        else:
            w = slot[16] + 256 * slot[17]
            dec = 0
        fields.append((name, t, w, dec, width))
        width += w
    if width > 65535:
        return -230, True, fields
    if width != record_len:
        return -200, True, fields
    if width == 65535:
        return -920, False, fields
    return 0, False, fields


def hexes(values):
    return " ".join(v.hex() if v else "." for v in values)


def main(folder):
    for name in sorted(os.listdir(folder)):
        if not name.lower().endswith(".dbf"):
            continue
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            data = f.read()
        print("FILE", name)
        code, shown, fields = rules(data)
        if code:
            print("REFUSE", code, 1 if shown else 0)
            print("END")
            continue
        for (fname, t, w, dec, off) in fields:
            print("FIELD", fname.encode("latin-1").hex() or ".", ord(t), w, dec, off)
        try:
            table = dbfread.DBF(path, raw=True, load=False, ignore_missing_memofile=True,
                                encoding="latin-1", recfactory=None)
            for rec in table._iter_records(b" "):
                print("LIVE", hexes(v for _, v in rec))
            for rec in table._iter_records(b"*"):
                print("DELETED", hexes(v for _, v in rec))
        except Exception as e:  # a file the reader does not take
            print("READER", type(e).__name__)
        print("END")


if __name__ == "__main__":
    main(sys.argv[1])
