"""Fair packings of two classes of items into a short row of bins.

The decisions of the fairpack4 and fairpack2 tables, one at a time (decide,
explain), many at once (decide_many), a whole table as numpy records (table)
or reduced to rows per group (summary), from the programs' own engine; and
maps of them (fairpack.plot, with matplotlib).
"""
from fairpack._engine import (  # noqa: F401
    NotAdmitted,
    Table,
    __version__,
    decide,
    decide_many,
    explain,
    read,
    summary,
    table,
)

__all__ = ["NotAdmitted", "Table", "decide", "decide_many", "explain", "read", "summary", "table"]
