#!/usr/bin/python3
"""Prints record 1's SERVERID and PORT as python3-dbf reads them:
read_pydbf.py FILE.

Exit status 77 when the module is not installed."""
import sys

try:
    import dbf
except ImportError:
    sys.exit(77)

table = dbf.Table(sys.argv[1])
table.open(dbf.READ_ONLY)
record = table[0]
print(record.serverid.strip(), record.port)
table.close()
