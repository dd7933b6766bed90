"""Fair packings of two classes of items into a short row of bins.

The decisions of the programs' tables (the names in fairpack.programs), one
at a time (decide, explain), many at once (decide_many), a whole table as
numpy records (table) or reduced to rows per group (summary), from the
programs' own engine; and maps of them (fairpack.plot, with matplotlib).
fairpack.rules names the rules of the alternative.
"""
import ast
import functools
import inspect

from fairpack import _engine
from fairpack._engine import NotAdmitted, Table, __version__, programs, rules  # noqa: F401


def _pieces(text):
    """text cut at its commas outside brackets and quotes."""
    pieces, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            pieces.append(text[start:i])
            start = i + 1
    return pieces + [text[start:]]


def _told(function):
    """The engine's function, its signature told to help() and
    inspect.signature: the arguments and defaults the binding declares,
    as the first line of its docstring gives them."""
    head = function.__doc__.split("\n", 1)[0]
    parameters = []
    for piece in _pieces(head[head.index("(") + 1:head.rindex(")")]):
        name, _, default = piece.partition("=")
        parameters.append(inspect.Parameter(
            name.split(":")[0].strip(), inspect.Parameter.POSITIONAL_OR_KEYWORD,
            default=ast.literal_eval(default.strip()) if default.strip()
            else inspect.Parameter.empty))

    @functools.wraps(function)
    def call_engine(*args, **kwargs):
        return function(*args, **kwargs)

    call_engine.__signature__ = inspect.Signature(parameters)
    return call_engine


decide = _told(_engine.decide)
decide_many = _told(_engine.decide_many)
explain = _told(_engine.explain)
read = _told(_engine.read)
summary = _told(_engine.summary)
table = _told(_engine.table)

__all__ = ["NotAdmitted", "Table", "decide", "decide_many", "explain", "programs", "read", "rules",
           "summary", "table"]
