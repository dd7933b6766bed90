"""Runs README's pandas recipe, as README gives it, on tables the programs
write: every row whole, every column named, integers and metrics typed, -nan
as NaN, a partial last line dropped. Exits 77 (skipped) without pandas."""
import os
import re
import subprocess
import sys
import tempfile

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

with tempfile.TemporaryDirectory() as work:
    os.chdir(work)
    subprocess.run([fairpack4, "-m", "4", "-r", "2"], check=True)
    subprocess.run([fairpack2, "-m", "2", "-r", "3"], check=True)
    four = "dump_k4_m4_r2_omega0.500000_epsilon10000.000000"
    two = "dump_k2_m2_r3_omega0.500000_epsilon10000.000000"
    # What a run killed in the middle of a line leaves.
    with open(four, "a", encoding="ascii") as f:
        f.write("0,0,0,0,1,0,2,")
    names = {}
    exec(recipe, names)  # the recipe reads the four-bin table itself
    table = names["table"]
    assert table.shape == (105125, 22), table.shape
    assert list(table.columns) == names["FOUR_BIN"]
    for column in table.columns:
        expected = "float64" if column in names["METRICS"] else "int64"
        assert str(table[column].dtype) == expected, (column, table[column].dtype)
    assert table.iloc[-1].tolist()[:8] == [4, 0, 4, 0, 4, 0, 28, 28]

    wide = names["read_table"](two, names["TWO_BIN"])
    with open(two, encoding="ascii") as f:
        text = f.read()
    assert wide.shape == (1125, 21), wide.shape
    assert int(wide["meanpos"].isna().sum()) == text.count("-nan") > 0
    # A partial last line, wherever it ends: in the flag, in a "-nan", in
    # a number, right after a comma.
    nan_line = next(line for line in text.splitlines(keepends=True) if "-nan" in line)
    for cut in range(1, len(nan_line)):
        with open(two, "a", encoding="ascii") as f:
            f.write(nan_line[:cut])
        torn = names["read_table"](two, names["TWO_BIN"])
        assert torn.shape == (1125, 21), (cut, torn.shape)
        assert str(torn["meanpos"].dtype) == "float64", (cut, torn["meanpos"].dtype)
        os.truncate(two, len(text))
    # A compressed table that two runs appended to, frames of the sizes
    # both paths form, and a torn frame after them: every row of both runs.
    zst = "dump_k2_m2_r3_omega0.500000_epsilon10000.000000.zst"
    for _ in range(2):
        subprocess.run([fairpack2, "-m", "2", "-r", "3", "-z"], check=True)
    with open(zst, "ab") as f:
        f.write(b"\x28\xb5\x2f\xfd\x04\x58\x61")
    packed = names["read_table"](zst, names["TWO_BIN"])
    assert packed.shape == (2 * 1125, 21), packed.shape
    assert packed.iloc[:1125].equals(wide) and packed.iloc[1125:].reset_index(drop=True).equals(wide)
    assert [str(t) for t in packed.dtypes] == [str(t) for t in wide.dtypes]
    big = "dump_k4_m4_r2_omega0.500000_epsilon10000.000000.zst"
    for _ in range(2):
        subprocess.run([fairpack4, "-m", "4", "-r", "2", "-z"], check=True)
    packed4 = names["read_table"](big, names["FOUR_BIN"])
    assert packed4.shape == (2 * 105125, 22), packed4.shape
    assert packed4.iloc[105125:].reset_index(drop=True).equals(table)
    # The tables of --scores: the plain table's columns first, the other
    # layout's scores after the flag, plain and compressed.
    subprocess.run([fairpack4, "-m", "4", "-r", "2", "--scores"], check=True)
    subprocess.run([fairpack2, "-m", "2", "-r", "3", "--scores", "-z"], check=True)
    four_scores = names["read_table"]("dump_k4_m4_r2_omega0.500000_epsilon10000.000000_scores",
                                      names["FOUR_BIN_SCORES"])
    assert four_scores.shape == (105125, 30), four_scores.shape
    assert four_scores[names["FOUR_BIN"]].equals(table)
    assert int(four_scores["wt1"].isna().sum()) == 0
    two_scores = names["read_table"]("dump_k2_m2_r3_omega0.500000_epsilon10000.000000_scores.zst",
                                     names["TWO_BIN_SCORES"])
    assert two_scores.shape == (1125, 24), two_scores.shape
    assert two_scores[names["TWO_BIN"]].equals(wide)
    assert str(two_scores["postotal"].dtype) == "float64"
    # The tables of --tradeoff: three columns more, an empty field a NaN,
    # the least epsilon read back in single precision the value -e takes.
    subprocess.run([fairpack4, "-m", "4", "-r", "2", "--scores", "--tradeoff", "-z"], check=True)
    traded = names["read_table"](
        "dump_k4_m4_r2_omega0.500000_epsilon10000.000000_scores_tradeoff.zst",
        names["FOUR_BIN_SCORES"] + names["TRADEOFF"])
    assert traded.shape == (105125, 33), traded.shape
    assert traded[names["FOUR_BIN_SCORES"]].equals(four_scores)
    assert str(traded["epsilon_min"].dtype) == "float64"
    least = traded["epsilon_min"]
    assert least.isna().any() and least.notna().any()
    # Where a line has a least epsilon, a run at -e 10000 takes it.
    assert (traded["alternative"] == least.notna().astype("int64")).all()
    print(f"compressed: {packed.shape[0]} and {packed4.shape[0]} rows of two runs each; ", end="")
    print(f"four-bin: {table.shape[0]} rows, {table.shape[1]} columns; "
          f"two-bin: {wide.shape[0]} rows, {wide.shape[1]} columns, "
          f"{int(wide['meanpos'].isna().sum())} NaN meanpos; "
          f"dtypes: {sorted(set(str(t) for t in table.dtypes))}")
