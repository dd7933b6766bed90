"""fairpack.read against the text of the files the programs write, parsed
here from README's column names: every program, --scores and --tradeoff,
plain and compressed, parts and their concatenation, chunks, columns,
compact types; the lines that are not whole or of no table, named."""
import os
import subprocess

import numpy as np
import pytest

import fairpack
from test_module import COLUMNS, FAIRPACK, METRICS

# README's columns of the wider lines: the plain table's, then these.
SCORES = {"fairpack4": ["meanpos", "fb", "fw", "totalfairness", "acc1", "acc2", "wt1", "wt2"],
          "fairpack2": ["pos1", "pos2", "postotal"]}
TRADEOFF = ["best_meanpos", "best_totalfairness", "epsilon_min"]


def run(program, folder, *args):
    """Runs the program in folder; the name of the table it wrote."""
    before = set(os.listdir(folder))
    subprocess.run([FAIRPACK[program], *args], check=True, cwd=folder, capture_output=True)
    (name,) = set(os.listdir(folder)) - before - {n for n in os.listdir(folder) if "temp" in n}
    return os.path.join(folder, name)


def columns_of(program, scores=False, tradeoff=False):
    return COLUMNS[program] + (SCORES[program] if scores else []) + (TRADEOFF if tradeoff else [])


def field(name, text):
    if name in METRICS:
        return np.float32(float(text)) if text else np.float32("nan")
    return int(text)


def agree(records, lines, names):
    """Every record the line of its number, field by field: the first that
    differs is named with both."""
    assert len(records) == len(lines), (len(records), len(lines))
    assert records.dtype.names == tuple(names)
    for number, (record, line) in enumerate(zip(records, lines), 1):
        for name, text, got in zip(names, line.split(","), record.tolist()):
            want = field(name, text)
            same = (np.isnan(got) and np.isnan(want)) if name in METRICS and np.isnan(want) \
                else got == want
            assert same, f"line {number}, {name}: read {got!r}, the text says {text!r}: {line}"


def plain_lines(path):
    if path.endswith(".zst"):
        text = subprocess.run(["zstd", "-dc", path], check=True, capture_output=True).stdout
    else:
        with open(path, "rb") as f:
            text = f.read()
    return text.decode("ascii").splitlines()


@pytest.mark.parametrize("program,m,r,flags", [
    ("fairpack4", 3, 2, []),
    ("fairpack2", 3, 2, []),
    ("fairpack4", 3, 2, ["--scores", "--tradeoff", "-z"]),
    ("fairpack2", 3, 1, ["--tradeoff", "-o", "1.5", "-e", "0.05"]),
    ("fairpack2", 4, 2, ["--scores", "--alternative", "cheapest", "-z"]),
])
def test_read_gives_every_line_of_the_file(tmp_path, program, m, r, flags):
    path = run(program, tmp_path, "-m", str(m), "-r", str(r), *flags)
    names = columns_of(program, "--scores" in flags, "--tradeoff" in flags)
    lines = plain_lines(path)
    agree(fairpack.read(path), lines, names)
    # The records table() forms, byte for byte.
    whole = np.concatenate(list(fairpack.table(
        program, m, r, scores="--scores" in flags, tradeoff="--tradeoff" in flags,
        **({"omega": 1.5, "epsilon": 0.05} if "-o" in flags else {}),
        **({"alternative": "cheapest"} if "cheapest" in flags else {}))))
    read = fairpack.read(path)
    assert read.dtype == whole.dtype and read.tobytes() == whole.tobytes()


def test_blocks_chunks_columns_and_threads_give_the_same_records(tmp_path):
    # Some 5 MB: lines across the boundaries of the blocks the workers
    # take, and one that starts right at a boundary.
    path = run("fairpack4", tmp_path, "-m", "4", "-r", "2")
    whole = fairpack.read(path)
    assert len(whole) == 105125
    for threads in (1, 2, 16):
        assert fairpack.read(path, threads=threads).tobytes() == whole.tobytes()
    for chunk in (1000, 99999, 200000):
        chunks = list(fairpack.read(path, chunk_lines=chunk))
        assert [len(c) for c in chunks[:-1]] == [chunk] * (len(chunks) - 1)
        assert np.concatenate(chunks).tobytes() == whole.tobytes()
    kept = fairpack.read(path, columns=["alternative", "d2", "d1"])
    assert kept.dtype.names == ("alternative", "d2", "d1")
    for name in kept.dtype.names:
        assert (kept[name] == whole[name]).all()
    assert fairpack.read(path, columns="d1,pos1")["pos1"].tolist() == whole["pos1"].tolist()
    compact = fairpack.read(path, compact=True)
    assert compact.dtype == np.concatenate(list(fairpack.table("fairpack4", 4, 2, compact=True))).dtype
    # A file whose line 1 starts where a block starts: the lines from one
    # whose bytes up to a block's size end in a line feed.
    with open(path, "rb") as f:
        text = f.read()
    block = 1 << 20
    start = next(s for s in range(0, 20000) if (s == 0 or text[s - 1] == 10)
                 and text[s + block - 1] == 10)
    cut = tmp_path / "from_a_boundary"
    cut.write_bytes(text[start:])
    skipped = text[:start].count(b"\n")
    assert fairpack.read(cut).tobytes() == whole[skipped:].tobytes()


def test_parts_and_their_concatenation_read_as_the_whole(tmp_path):
    whole = fairpack.read(run("fairpack2", tmp_path, "-m", "6", "-r", "1"))
    parts = [run("fairpack2", tmp_path, "-m", "6", "-r", "1", "--part", f"{k}/3", "-z")
             for k in (1, 2, 3)]
    assert np.concatenate([fairpack.read(p) for p in parts]).tobytes() == whole.tobytes()
    # The parts as a list: one table, read in that order, an empty file
    # among them none of its lines.
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert fairpack.read([parts[0], str(empty), parts[1], parts[2]]).tobytes() == whole.tobytes()
    chunks = list(fairpack.read(tuple(parts), chunk_lines=5000, columns="d1"))
    assert np.concatenate(chunks).tobytes() == np.ascontiguousarray(whole["d1"]).tobytes()
    # A file of another table among them is refused before any is read, and
    # a line at fault is numbered in its own file.
    other = run("fairpack2", tmp_path, "-m", "3", "-r", "1", "--scores")
    with pytest.raises(ValueError, match="is not a table of the columns of"):
        fairpack.read([parts[0], other])
    torn = tmp_path / "torn"
    three = subprocess.run(["zstd", "-dc", parts[0]], check=True,
                           capture_output=True).stdout.split(b"\n")[:3]
    torn.write_bytes(b"\n".join(three) + b"\n0,0,0,0,2,")
    with pytest.raises(ValueError, match=r"torn: line 4 is not whole"):
        fairpack.read([parts[0], torn])
    with pytest.raises(FileNotFoundError, match="missing"):
        fairpack.read([parts[0], tmp_path / "missing"])
    # Concatenated, compressed or not, under a name no run gives: known by
    # its first line.
    joined = tmp_path / "joined.zst"
    joined.write_bytes(b"".join(open(p, "rb").read() for p in parts))
    assert fairpack.read(joined).tobytes() == whole.tobytes()
    plain = tmp_path / "joined.csv"
    plain.write_bytes(subprocess.run(["zstd", "-dc", str(joined)], check=True,
                                     capture_output=True).stdout)
    assert fairpack.read(str(plain)).tobytes() == whole.tobytes()
    assert fairpack.read(plain, m=6, compact=True).tobytes() == \
        np.concatenate(list(fairpack.table("fairpack2", 6, 1, compact=True))).tobytes()


def test_a_file_that_is_no_whole_table_is_refused_with_its_line(tmp_path):
    path = run("fairpack4", tmp_path, "-m", "3", "-r", "2")
    with open(path, "rb") as f:
        text = f.read()
    lines = text.splitlines(keepends=True)
    name = os.path.basename(path)
    # A run killed in the middle of a line leaves this; read() says so.
    torn = tmp_path / name.replace("dump", "torn")
    torn.write_bytes(text + b"0,0,0,0,1,0,2,")
    with pytest.raises(ValueError, match=f"line {len(lines) + 1} is not whole"):
        fairpack.read(torn)
    # A line of another table in the middle, by number.
    wrong = tmp_path / name
    wrong.write_bytes(b"".join(lines[:5000]) + b"1,2,3\n" + b"".join(lines[5000:]))
    with pytest.raises(ValueError, match=r"line 5001 is not a line of fairpack4's table: 1,2,3$"):
        fairpack.read(wrong)
    # A table of --scores under the plain table's name.
    scores = run("fairpack4", tmp_path, "-m", "3", "-r", "2", "--scores")
    os.replace(scores, wrong)
    with pytest.raises(ValueError, match="line 1 is not a line of fairpack4's table"):
        fairpack.read(wrong)
    # ... which a name that says nothing reads as what it is.
    os.replace(wrong, tmp_path / "anything")
    assert fairpack.read(tmp_path / "anything").dtype.names == tuple(columns_of("fairpack4", True))
    other = tmp_path / "other"
    other.write_text("a,b,c\n")
    with pytest.raises(ValueError, match="line 1 is a line of no table: a,b,c"):
        fairpack.read(other)
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    with pytest.raises(ValueError, match="holds no line"):
        fairpack.read(empty)
    assert len(fairpack.read(empty, program="fairpack2")) == 0
    with pytest.raises(ValueError, match="give m"):
        fairpack.read(tmp_path / "anything", compact=True)
    # Compressed: a frame torn at the end, and bytes that are no frame.
    zst = run("fairpack4", tmp_path, "-m", "3", "-r", "2", "-z")
    data = open(zst, "rb").read()
    open(zst, "wb").write(data[:-7])
    with pytest.raises(ValueError, match="ends inside a frame, after line "):
        fairpack.read(zst)
    open(zst, "wb").write(data + b"not a frame")
    with pytest.raises(ValueError, match=f"what follows line {len(lines)} is not zstd frames"):
        fairpack.read(zst)
    with pytest.raises(FileNotFoundError):
        fairpack.read(tmp_path / "missing")
    with pytest.raises(ValueError, match="has no column 'd3'"):
        fairpack.read(tmp_path / "anything", columns=["d1", "d3"])
    with pytest.raises(ValueError, match="program must be"):
        fairpack.read(tmp_path / "anything", program="fairpack9")


def test_readme_s_reading_example_runs(tmp_path):
    # README's lines for fairpack.read, on the small table of the same
    # program: the names of its large one, its parts joined.
    import re
    with open(os.environ["FAIRPACK_README"], encoding="utf-8") as f:
        example = next(block for block in re.findall(r"```python\n(.*?)```", f.read(), re.S)
                       if "fairpack.read(" in block)
    name = os.path.basename(run("fairpack4", tmp_path, "-m", "4", "-r", "2"))
    run("fairpack4", tmp_path, "-m", "4", "-r", "2", "-z")
    (tmp_path / "joined_parts").write_bytes((tmp_path / name).read_bytes())
    for k in range(1, 5):
        run("fairpack4", tmp_path, "-m", "4", "-r", "2", "--part", f"{k}/4")
    example = example.replace("m12_r2", "m4_r2")
    here = os.getcwd()
    os.chdir(tmp_path)
    try:
        names = {}
        exec(example, names)
    finally:
        os.chdir(here)
    t, df = names["t"], names["df"]
    assert len(t) == 105125 and names["few"].dtype.names == ("d1", "d2", "alternative")
    assert names["whole"].tobytes() == t.tobytes()
    assert list(df.columns) == list(t.dtype.names) and len(df) == len(t)
    assert [str(df[c].dtype) for c in df.columns] == [t.dtype[c].name for c in t.dtype.names]
    # The frame's columns are views of the records, not copies.
    assert all(np.shares_memory(df[c].to_numpy(), t) for c in df.columns)


def test_ctrl_c_and_an_early_end_leave_no_thread(tmp_path):
    from test_module import interrupting, threads_back_to, threads_now
    path = run("fairpack2", tmp_path, "-m", "8", "-r", "1")  # 143 MB
    before = threads_now()
    with pytest.raises(KeyboardInterrupt), interrupting(0.3):
        while True:
            fairpack.read(path)
    assert threads_back_to(before)
    with fairpack.read(path, chunk_lines=1000) as chunks:
        next(chunks)
    assert threads_back_to(before)
    chunks = fairpack.read(path, chunk_lines=1000)
    next(chunks)
    del chunks
    assert threads_back_to(before)
