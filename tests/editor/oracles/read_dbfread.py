#!/usr/bin/python3
"""Prints every record of a DBF file as python3-dbfread reads it, one line a
record, NAME=VALUE pairs separated by tabs: read_dbfread.py FILE.

Exit status 77 when the module is not installed."""
import sys

try:
    import dbfread
except ImportError:
    sys.exit(77)

table = dbfread.DBF(sys.argv[1], char_decode_errors="strict")
for record in table:
    print("\t".join(f"{name}={value}" for name, value in record.items()))
