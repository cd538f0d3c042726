#!/usr/bin/python3
"""Writes a configuration data file with python3-dbf: write_pydbf.py OUT.

Exit status 77 when the module is not installed."""
import datetime
import sys

try:
    import dbf
except ImportError:
    sys.exit(77)

table = dbf.Table(sys.argv[1],
                  "SERVERID C(20); PORT N(5,0); MAXCLIENTS N(4,0); LOGGING L; "
                  "STARTDATE D; LOGDIR C(40); RATE N(7,2)",
                  dbf_type="db3")
table.open(dbf.READ_WRITE)
table.append(("PYSERVER", 1234, 16, True, datetime.date(2020, 2, 29), "C:\\LOG", 1.5))
table.append(("SECOND", 4321, 8, False, datetime.date(2021, 3, 1), "D:\\LOG", 2.25))
table.close()
