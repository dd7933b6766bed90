"""Runs README's pandas recipe, as README gives it, on tables the programs
write: every row the file's line, every column named and typed, -nan and an
empty field NaN, a compressed table read across its frames, a partial last
line refused. Exits 77 (skipped) without pandas."""
import os
import re
import subprocess
import sys
import tempfile

import numpy

try:
    import pandas  # noqa: F401
    import zstandard  # noqa: F401
except ImportError:
    print("pandas or zstandard is not installed")
    # Continuous integration installs them: there a skip fails.
    sys.exit(1 if os.environ.get("FAIRPACK_NO_SKIPS") else 77)

readme, fairpack4, fairpack2 = sys.argv[1:4]
with open(readme, encoding="utf-8") as f:
    recipe = next(block for block in re.findall(r"```python\n(.*?)```", f.read(), re.S)
                  if "def read_table(" in block)

def float32_of(text):
    return numpy.float32(float(text)) if text else numpy.float32("nan")


def agrees(frame, path, columns):
    """The frame's rows are the file's lines: whole numbers exactly, each
    metric within a unit of single precision of its text (pandas' parser
    rounds its own way); the first line that differs is named."""
    with open(path, encoding="ascii") as f:
        for number, (line, row) in enumerate(zip(f, frame.itertuples(index=False)), 1):
            for name, text, got in zip(columns, line.rstrip("\n").split(","), row):
                if name in names["METRICS"]:
                    want = float32_of(text)
                    ok = (numpy.isnan(got) and numpy.isnan(want)) or \
                        abs(float(got) - float(want)) <= float(numpy.spacing(want))
                else:
                    ok = got == int(text)
                assert ok, f"line {number}, {name}: {got!r} for {text!r}: {line}"
    assert number == len(frame), (number, len(frame))


with tempfile.TemporaryDirectory() as work:
    os.chdir(work)
    subprocess.run([fairpack4, "-m", "4", "-r", "2"], check=True)
    subprocess.run([fairpack4, "-m", "4", "-r", "2", "-z"], check=True)
    subprocess.run([fairpack2, "-m", "2", "-r", "3"], check=True)
    four = "dump_k4_m4_r2_omega0.500000_epsilon10000.000000"
    two = "dump_k2_m2_r3_omega0.500000_epsilon10000.000000"
    names = {}
    exec(recipe, names)  # the recipe reads the four-bin table itself
    table = names["table"]
    assert table.shape == (105125, 22), table.shape
    assert list(table.columns) == names["FOUR_BIN"]
    for column in table.columns:
        expected = "float32" if column in names["METRICS"] else "int32"
        assert str(table[column].dtype) == expected, (column, table[column].dtype)
    agrees(table, four, names["FOUR_BIN"])
    few = names["few"]
    assert list(few.columns) == ["d1", "d2", "alternative"]
    assert few.equals(table[["d1", "d2", "alternative"]])

    wide = names["read_table"](two, names["TWO_BIN"])
    with open(two, encoding="ascii") as f:
        text = f.read()
    assert wide.shape == (1125, 21), wide.shape
    assert int(wide["meanpos"].isna().sum()) == text.count("-nan") > 0
    agrees(wide, two, names["TWO_BIN"])
    # A partial last line, wherever it ends, stops the recipe: no row is
    # made of it.
    nan_line = next(line for line in text.splitlines(keepends=True) if "-nan" in line)
    for cut in range(1, len(nan_line) - 2):
        with open(two, "a", encoding="ascii") as f:
            f.write(nan_line[:cut])
        try:
            torn = names["read_table"](two, names["TWO_BIN"])
        except ValueError:
            pass
        else:
            raise AssertionError(f"a line cut after {cut} bytes read as {torn.shape[0]} rows")
        os.truncate(two, len(text))
    # A compressed table that two runs appended to: every row of both, read
    # across the frames.
    zst = "dump_k2_m2_r3_omega0.500000_epsilon10000.000000.zst"
    for _ in range(2):
        subprocess.run([fairpack2, "-m", "2", "-r", "3", "-z"], check=True)
    packed = names["read_table"](zst, names["TWO_BIN"])
    assert packed.shape == (2 * 1125, 21), packed.shape
    assert packed.iloc[:1125].equals(wide) and packed.iloc[1125:].reset_index(drop=True).equals(wide)
    # The tables of --scores and --tradeoff: the plain table's columns
    # first, an empty field a NaN.
    subprocess.run([fairpack4, "-m", "4", "-r", "2", "--scores", "--tradeoff", "-z"], check=True)
    traded = names["read_table"](
        "dump_k4_m4_r2_omega0.500000_epsilon10000.000000_scores_tradeoff.zst",
        names["FOUR_BIN_SCORES"] + names["TRADEOFF"])
    assert traded.shape == (105125, 33), traded.shape
    assert traded[names["FOUR_BIN"]].equals(table)
    least = traded["epsilon_min"]
    assert least.isna().any() and least.notna().any()
    # Where a line has a least epsilon, a run at -e 10000 takes it.
    assert (traded["alternative"] == least.notna().astype("int32")).all()
    print(f"four-bin: {table.shape[0]} rows, {table.shape[1]} columns; "
          f"two-bin: {wide.shape[0]} rows, {int(wide['meanpos'].isna().sum())} NaN meanpos; "
          f"compressed: {packed.shape[0]} rows of two runs; "
          f"dtypes: {sorted(set(str(t) for t in table.dtypes))}")
