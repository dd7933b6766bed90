"""The programs of the build as the suite gives them (FAIRPACK_PROGRAMS:
name=path pairs separated by the path separator), and what README says of
each of their tables: the column names ("Loading a table") and the fields
of a scenario (those before the placement's)."""
import os

FAIRPACK = dict(pair.split("=", 1)
                for pair in os.environ.get("FAIRPACK_PROGRAMS", "").split(os.pathsep) if pair)


def readme_columns():
    """The column names README gives each program, and each program with
    its options ("fairpack4 --scores"), which the programs' own test checks
    against the engine's list."""
    columns = {}
    with open(os.environ["FAIRPACK_README"], encoding="utf-8") as f:
        for line in f:
            programs, _, names = line.strip().partition(":")
            names = names.strip()
            if names.startswith("o1_1,"):
                for program in programs.split(", "):
                    columns[program] = names.split(",")
    return columns


COLUMNS = readme_columns()
LEADING = {program: names.index("p1_1") for program, names in COLUMNS.items()}
