"""The Python module against the programs' tables: decide's lines and
fields, decide_many, table, explain, the refusals and Ctrl-C in a long
call. Run by the suite with the module's folder on sys.path and the
build's programs in FAIRPACK_PROGRAMS (built.py)."""
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import fairpack
from built import COLUMNS, FAIRPACK, LEADING  # noqa: F401

# The folder the package fairpack is in, for the interpreters these tests start.
PACKAGE_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(fairpack.__file__)))


def table_lines(program, m, r, omega=None, epsilon=None):
    """The program's table, as its lines without line feeds."""
    args = [FAIRPACK[program], "-m", str(m), "-r", str(r), "--output", "-"]
    if omega is not None:
        args += ["-o", repr(omega), "-e", repr(epsilon)]
    out = subprocess.run(args, check=True, capture_output=True).stdout
    return out.decode("ascii").splitlines()


def parsed(line, program):
    """A line's fields as a reader of the text gets them: ints, and the
    metrics as the single-precision value of their decimals."""
    values = []
    for name, text in zip(COLUMNS[program], line.split(",")):
        if name in METRICS:
            values.append(np.float32(float(text)))
        else:
            values.append(int(text))
    return values


METRICS = {"pos1", "pos2", "postotal", "meanpos", "fb", "fw", "totalfairness",
           "acc1", "acc2", "wt1", "wt2", "best_meanpos", "best_totalfairness", "epsilon_min"}


def same(a, b):
    """Equal, a NaN equal to a NaN."""
    if isinstance(a, float) or isinstance(b, (float, np.floating)):
        return (np.isnan(a) and np.isnan(b)) or np.float32(a) == np.float32(b)
    return a == b


def scenarios(lines, program):
    return [[int(x) for x in line.split(",")[:LEADING[program]]] for line in lines]


def test_the_module_answers_every_program_of_the_build_that_writes_a_table():
    # A program of one fixed scenario refuses --output; every other one is
    # the module's, and its decisions are its table's lines.
    assert FAIRPACK and set(fairpack.programs) <= set(FAIRPACK)
    for program, path in FAIRPACK.items():
        run = subprocess.run([path, "-m", "2", "-r", "1", "--output", "-"], capture_output=True)
        assert (run.returncode == 0) == (program in fairpack.programs), program
        if run.returncode == 0:
            lines = run.stdout.decode("ascii").splitlines()
            for line, scenario in list(zip(lines, scenarios(lines, program)))[::97]:
                assert fairpack.decide(program, 2, 1, scenario).line == line


@pytest.mark.parametrize("program,m,r,omega,epsilon", [
    ("fairpack4", 3, 2, 0.5, 10000.0),
    ("fairpack2", 4, 2, 0.5, 10000.0),
    ("fairpack4", 3, 2, 0.3, 0.05),
    ("fairpack2", 4, 2, 2.0, 0.5),
    ("fairpack2", 3, 1, float("nan"), 10000.0),
])
def test_decide_gives_every_line_of_the_table(program, m, r, omega, epsilon):
    lines = table_lines(program, m, r, omega, epsilon)
    columns = COLUMNS[program]
    placement = [c for c in columns if c[0] == "p" and c[1] in "12" and "_" in c]
    for line, scenario in zip(lines, scenarios(lines, program)):
        d = fairpack.decide(program, m, r, scenario, omega, epsilon)
        assert d.line == line
        values = parsed(line, program)
        for name, want in zip(columns, values):
            got = getattr(d, name)
            assert same(got, want), (line, name, got, want)
        assert d.alternative is (values[-1] == 1)
        assert d.placement == tuple(getattr(d, c) for c in placement)


def test_decide_on_a_sample_of_a_larger_table():
    # Every 4337th line from a seeded start: some 3000 of the 13 million,
    # picked by sed as the table streams past.
    start = int(np.random.default_rng(20261219).integers(1, 4337))
    run = subprocess.Popen([FAIRPACK["fairpack4"], "-m", "8", "-r", "1", "--output", "-"],
                           stdout=subprocess.PIPE)
    sample = subprocess.run(["sed", "-n", f"{start}~4337p"], stdin=run.stdout, check=True,
                            capture_output=True, text=True).stdout.splitlines()
    run.stdout.close()
    assert run.wait() == 0
    assert len(sample) == 3000
    for line, scenario in zip(sample, scenarios(sample, "fairpack4")):
        assert fairpack.decide("fairpack4", 8, 1, scenario).line == line
        assert fairpack.decide("fairpack4", 8, 1, tuple(np.array(scenario))).line == line


def test_decide_many_equals_decide():
    for program, m, r in [("fairpack4", 3, 2), ("fairpack2", 5, 1)]:
        whole = np.concatenate(list(fairpack.table(program, m, r)))
        given = np.stack([whole[c] for c in COLUMNS[program][:LEADING[program]]], axis=1)
        # Rows outside the walk and not admitted after them.
        bad = given[:3].astype(np.int64)
        bad[0, 0] = 99
        bad[1, -1] = -1
        bad[2, :] = 0
        bad[2, LEADING[program] - 4] = 1  # the last pair holds, the first has room
        rows = np.concatenate([given.astype(np.int64), bad])
        # decide, on every 97th row: the table gives the others (decide
        # gives the table's lines, above).
        checked = range(0, len(given), 97)
        decided = [fairpack.decide(program, m, r, given[i].tolist()) for i in checked]
        for threads in (None, 1, 3):
            got = fairpack.decide_many(program, m, r, rows, threads=threads)
            assert got.dtype.names == tuple(COLUMNS[program]) + ("admitted",)
            assert got["admitted"][:len(given)].all()
            assert not got["admitted"][len(given):].any()
            for name in COLUMNS[program]:
                a, b = got[name][:len(given)], whole[name]
                assert ((a == b) | (np.isnan(a) & np.isnan(b) if a.dtype.kind == "f" else False)).all()
                assert got[name][len(given):].astype(np.float64).tolist() == [0, 0, 0]
                for i, d in zip(checked, decided):
                    assert same(got[name][i], getattr(d, name)), (i, name)
    empty = fairpack.decide_many("fairpack4", 3, 2, np.zeros((0, 8), dtype=np.uint8))
    assert len(empty) == 0


def test_table_equals_the_parsed_file_field_for_field():
    for program, m, r, chunk in [("fairpack4", 4, 2, 1000), ("fairpack2", 5, 1, 1 << 20),
                                 ("fairpack4", 2, 3, 1)]:
        lines = table_lines(program, m, r)
        chunks = list(fairpack.table(program, m, r, chunk_lines=chunk))
        assert all(0 < len(c) <= chunk for c in chunks)
        got = np.concatenate(chunks)
        assert len(got) == len(lines)
        assert got.dtype.names == tuple(COLUMNS[program])
        for name in COLUMNS[program]:
            kind = got.dtype[name].kind
            assert kind == ("f" if name in METRICS else "b" if name == "alternative" else "i")
        text = [line.split(",") for line in lines]
        for i, name in enumerate(COLUMNS[program]):
            if name in METRICS:
                want = np.array([float(t[i]) for t in text]).astype(np.float32)
                column = got[name]
                assert ((column == want) | (np.isnan(column) & np.isnan(want))).all(), name
            else:
                assert (got[name].astype(np.int64) == np.array([int(t[i]) for t in text])).all()


def test_table_makes_a_data_frame_with_the_right_types():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(np.concatenate(list(fairpack.table("fairpack2", 3, 1))))
    assert list(frame.columns) == COLUMNS["fairpack2"]
    assert str(frame["fb"].dtype) == "float32"
    assert str(frame["d1"].dtype) == "int32"
    assert str(frame["alternative"].dtype) == "bool"


@pytest.mark.parametrize("compact, whole", [(False, "int32"), (True, "int8")])
def test_whole_numbers_hold_products_unless_compact_is_asked(compact, whole):
    # m = 10: demands up to 70, products up to 4,900.
    t = np.concatenate(list(fairpack.table("fairpack2", 10, 1, compact=compact)))
    rows = np.array([[0, 0, 0, 0, 70, 70]])
    many = fairpack.decide_many("fairpack2", 10, 1, rows, compact=compact)
    s = fairpack.summary("fairpack2", 10, 1, by="d1", compact=compact)
    for got in (t, many, s):
        assert str(got.dtype["d1"]) == whole
    if not compact:
        assert (t["d1"] * t["d2"]).max() == 4900 and (t["d1"] + t["d2"]).max() == 140
    assert str(t.dtype["placed1"]) == whole and str(s.dtype["scenarios"]) == "int64"
    with pytest.raises(TypeError, match="compact must be a bool, not int"):
        fairpack.table("fairpack2", 10, 1, compact=1)


def test_explain_rows_are_those_of_the_command_line():
    out = subprocess.run([FAIRPACK["fairpack4"], "-m", "4", "-r", "2", "--explain",
                          "0,0,0,0,0,0,5,3"], check=True, capture_output=True).stdout
    text = out.decode("ascii").splitlines()
    header, rows = text[0].split(","), text[1:-1]
    got = fairpack.explain("fairpack4", 4, 2, [0, 0, 0, 0, 0, 0, 5, 3])
    assert list(got[0]._fields) == header
    assert len(got) == len(rows)
    for row, line in zip(got, rows):
        fields = line.split(",")
        for value, text_value in zip(row[:-2], fields[:-2]):
            assert same(value, float(text_value))
        assert row.chosen == fields[-2]
        assert row.alternative_by == fields[-1]


# Every rule but the default, the first of the engine's list.
@pytest.mark.parametrize("rule", fairpack.rules[1:])
def test_every_call_takes_the_rule_of_the_alternative(rule):
    program, m, r = "fairpack4", 3, 2
    out = subprocess.run([FAIRPACK[program], "-m", str(m), "-r", str(r), "--alternative", rule,
                          "--output", "-"], check=True, capture_output=True).stdout
    lines = out.decode("ascii").splitlines()
    assert lines != table_lines(program, m, r)
    whole = np.concatenate(list(fairpack.table(program, m, r, alternative=rule)))
    assert (whole["alternative"] == np.array([line.endswith(",1") for line in lines])).all()
    assert (whole["p1_1"] == np.array([int(line.split(",")[8]) for line in lines])).all()
    given = np.stack([whole[c] for c in COLUMNS[program][:LEADING[program]]], axis=1)
    many = fairpack.decide_many(program, m, r, given, alternative=rule)
    for name in COLUMNS[program]:
        a, b = many[name], whole[name]
        assert ((a == b) | (np.isnan(a) & np.isnan(b) if a.dtype.kind == "f" else False)).all()
    for i in range(0, len(lines), 101):
        assert fairpack.decide(program, m, r, given[i].tolist(), alternative=rule).line == lines[i]
    names = ", ".join(f"'{r}'" for r in fairpack.rules[:-1]) + f" or '{fairpack.rules[-1]}'"
    with pytest.raises(ValueError, match="alternative must be " + names):
        fairpack.decide(program, m, r, given[0].tolist(), alternative="best")
    with pytest.raises(TypeError, match="alternative must be a str"):
        fairpack.table(program, m, r, alternative=1)


@pytest.mark.parametrize("call,error,words", [
    (lambda: fairpack.decide("fairpack4", 4, 2, [0] * 7), ValueError,
     "expected 8 whole numbers, o1[1],o2[1],o1[2],o2[2],o1[3],o2[3],d1,d2, not 7"),
    (lambda: fairpack.decide("fairpack4", 4, 2, [0, 0, 0, 0, 0, 0, 29, 0]), ValueError,
     "d1 must be from 0 to 28 (7m), not 29"),
    (lambda: fairpack.decide("fairpack4", 4, 2, [0, 1, 0, 0, 0, 0, 1, 1]), ValueError,
     "o2[1] must be a multiple of r = 2 from 0 to m = 4, not 1"),
    (lambda: fairpack.decide("fairpack4", 4, 2, [0, 0, 0, 0, 0, 2 ** 70, 1, 1]), ValueError,
     "o2[3] must be a multiple of r = 2 from 0 to m = 4, not 1180591620717411303424"),
    (lambda: fairpack.decide("fairpack4", 4, 2, [4, 0, 0, 0, 4, 0, 1, 1]), fairpack.NotAdmitted,
     "the scenario is not admitted: pair 2 has a fill of 0 and room for a class-2 item"),
    (lambda: fairpack.decide("fairpack4", -1, 2, [0] * 8), fairpack.NotAdmitted,
     "the scenario is not admitted: a negative m admits no scenario"),
    (lambda: fairpack.decide("fairpack4", 2396746, 1, [0] * 8), ValueError,
     "-m must be at most 2396745"),
    (lambda: fairpack.decide("fairpack4", 4, 0, [0] * 8), ValueError, "-r must be at least 1"),
    (lambda: fairpack.decide("fairpack4", -2 ** 40, 1, [0] * 8), ValueError,
     "-m must be from -2147483648 to 2396745, not '-1099511627776'"),
    (lambda: fairpack.decide("fairpack5", 4, 2, [0] * 8), ValueError,
     "program must be " + " or ".join(f"'{p}'" for p in fairpack.programs) + ", not 'fairpack5'"),
    (lambda: fairpack.decide(4, 4, 2, [0] * 8), TypeError, "program must be a str"),
    (lambda: fairpack.decide("fairpack4", 4.0, 2, [0] * 8), TypeError, "m must be an int"),
    (lambda: fairpack.decide("fairpack4", 4, 2, [0.0] * 8), TypeError,
     "a scenario field must be an int"),
    (lambda: fairpack.decide("fairpack4", 4, 2, "00000000"), TypeError,
     "scenario must be a sequence of ints"),
    (lambda: fairpack.decide("fairpack4", 4, 2, [0] * 8, omega="x"), TypeError,
     "omega must be a float"),
    (lambda: fairpack.explain("fairpack2", 4, 2, [0] * 7), ValueError,
     "expected 6 whole numbers"),
    (lambda: fairpack.decide_many("fairpack4", 4, 2, np.zeros((3, 6), dtype=int)), ValueError,
     "scenarios must have the shape (n, 8), not (3, 6)"),
    (lambda: fairpack.decide_many("fairpack4", 4, 2, np.zeros((3, 8))), TypeError,
     "scenarios must be a numpy array of ints, not of float64"),
    (lambda: fairpack.decide_many("fairpack4", 4, 2, [[0] * 8]), TypeError,
     "scenarios must be a numpy array of ints"),
    (lambda: fairpack.decide_many("fairpack4", 4, 2, np.zeros((1, 8), int), threads=0),
     ValueError, "threads must be at least 1, not 0"),
    (lambda: fairpack.table("fairpack4", 4, 2, chunk_lines=0), ValueError,
     "chunk_lines must be at least 1, not 0"),
    (lambda: fairpack.table("fairpack4", 4, -3), ValueError, "-r must be at least 1"),
])
def test_refusals_say_why_in_the_command_lines_words(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).startswith(words), str(raised.value)


def test_not_admitted_is_a_value_error_and_the_module_documents_itself():
    assert issubclass(fairpack.NotAdmitted, ValueError)
    assert fairpack.__version__ == subprocess.run(
        [FAIRPACK["fairpack4"], "--version"], capture_output=True, text=True).stdout.split()[1]
    for name in ("decide", "explain", "decide_many", "table"):
        assert "Returns" in getattr(fairpack, name).__doc__ or name == "table"
    d = fairpack.decide("fairpack2", 2, 1, [0, 0, 0, 0, 1, 1])
    assert repr(d).startswith("Decision(o1_1=0, o2_1=0, o1_2=0, o2_2=0, d1=1, d2=1, p1_1=")


def threads_now():
    return threading.active_count(), len(os.listdir("/proc/self/task"))


def threads_back_to(before):
    """Whether the threads are those there were before: a joined thread
    leaves the process's list of tasks a moment after the join (on a
    loaded machine, a long moment)."""
    deadline = time.monotonic() + 60.0
    while threads_now() != before and time.monotonic() < deadline:
        time.sleep(0.01)
    return threads_now() == before


class interrupting:
    """Ctrl-C after first seconds, and again every second until the block
    ends: on a loaded machine Python may let one go by where it cannot
    raise (in a destructor, say)."""

    def __init__(self, first):
        self.first = first
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        if self.done.wait(self.first):
            return
        while not self.done.is_set():
            os.kill(os.getpid(), signal.SIGINT)
            self.done.wait(1.0)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()
        return False


@pytest.mark.parametrize("call", ["table", "decide_many", "summary"])
def test_ctrl_c_stops_a_long_call_and_leaves_no_thread(call):
    # What the calls of m = 16 share is prepared first, outside the call
    # that the signal meets.
    fairpack.decide_many("fairpack4", 16, 1, np.zeros((1, 8), dtype=np.int64))
    before = threads_now()
    # Some 217,000 scenarios, each many times; called again until the
    # signal comes, however fast the machine: it meets a call.
    rows = np.zeros((3_000_000, 8), dtype=np.int64)
    i = np.arange(len(rows))
    rows[:, 0] = i % 17
    rows[:, 6] = (i // 17) % 113
    rows[:, 7] = (i // (17 * 113)) % 113
    with pytest.raises(KeyboardInterrupt), interrupting(0.5):
        while True:
            if call == "table":
                for _ in fairpack.table("fairpack4", 16, 1, chunk_lines=1 << 16):
                    pass
            elif call == "summary":
                fairpack.summary("fairpack4", 16, 1, by="o1_1,d1", omega=[0.1, 0.2, 0.3])
            else:
                fairpack.decide_many("fairpack4", 16, 1, rows)
    # Answered: how soon is measured by bench/run --stop, where no other
    # test loads the machine.
    assert threads_back_to(before)


def test_an_exception_in_the_callers_loop_leaves_no_thread():
    before = threads_now()
    with pytest.raises(RuntimeError):
        for chunk in fairpack.table("fairpack4", 12, 1, chunk_lines=1000):
            raise RuntimeError("the caller's own")
    assert threads_back_to(before)
    with fairpack.table("fairpack4", 12, 1) as chunks:
        next(chunks)
    assert threads_back_to(before)
    chunks = fairpack.table("fairpack4", 12, 1)
    next(chunks)
    del chunks
    assert threads_back_to(before)


def test_readmes_examples_run_as_they_stand(tmp_path, capsys):
    import re
    with open(os.environ["FAIRPACK_README"], encoding="utf-8") as f:
        # The reading example needs its files: test_read runs it.
        blocks = [b for b in re.findall(r"```python\n(.*?)```", f.read(), re.S)
                  if "import fairpack" in b and "fairpack.read(" not in b]
    assert len(blocks) == 3
    os.chdir(tmp_path)
    printed = {}
    for block in blocks:
        exec(block, {})
        printed[block] = capsys.readouterr().out.splitlines()
    shares, simulator, into_pandas = printed.values()
    assert simulator[0].startswith("(")
    assert into_pandas[-1] == "float32 3937021"
    # The shares of one table's least epsilons are those of the sweep's
    # summaries, as README says they are.
    assert len(shares) == 4
    for line in shares:
        epsilon, of_table, of_sweep = line.split()
        assert of_table == of_sweep and float(of_table) > 0, line
        assert of_table in open(os.environ["FAIRPACK_README"], encoding="utf-8").read()


def test_python_threads_that_call_at_once_get_the_same_answers():
    # Five parameter sets, one more than are kept: sets are pushed out while
    # other threads' calls still use them.
    sets = [("fairpack4", 3, 2), ("fairpack2", 4, 1), ("fairpack4", 2, 1), ("fairpack2", 3, 2),
            ("fairpack4", 4, 3)]
    wanted = {}
    for program, m, r in sets:
        whole = np.concatenate(list(fairpack.table(program, m, r)))
        wanted[(program, m, r)] = whole
    failures = []

    def caller(seed):
        rng = np.random.default_rng(seed)
        for _ in range(6):
            program, m, r = sets[int(rng.integers(len(sets)))]
            whole = wanted[(program, m, r)]
            given = np.stack([whole[c] for c in COLUMNS[program][:LEADING[program]]], axis=1)
            got = fairpack.decide_many(program, m, r, given, threads=2)
            if not all((got[c] == whole[c]).all() | np.isnan(whole[c].astype(float)).any()
                       for c in COLUMNS[program]):
                failures.append((program, m, r))
            row = int(rng.integers(len(given)))
            line = fairpack.decide(program, m, r, given[row].tolist())
            if line.placement != tuple(whole[row][c] for c in line._fields
                                       if c.startswith("p") and "_" in c):
                failures.append((program, m, r, row))

    threads = [threading.Thread(target=caller, args=(seed,)) for seed in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_threads_that_share_a_table_or_close_it_end_cleanly():
    # Four threads reading one table share out its chunks.
    whole = np.concatenate(list(fairpack.table("fairpack4", 4, 1)))
    t = fairpack.table("fairpack4", 4, 1, chunk_lines=100)
    got = []
    readers = [threading.Thread(target=lambda: got.extend(t)) for _ in range(4)]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    assert sorted(len(c) for c in got)[-1] == 100
    as_bytes = f"V{whole.dtype.itemsize}"
    assert (np.sort(np.concatenate(got).view(as_bytes)) == np.sort(whole.view(as_bytes))).all()
    # A table closed by another thread while one reads it: the reading
    # ends as at the table's end, and nothing more comes.
    before = threads_now()
    for _ in range(5):
        t = fairpack.table("fairpack4", 12, 1, chunk_lines=1000)
        read = []
        reading = threading.Event()

        def read_all(table=t, got=read, started=reading):
            for chunk in table:
                got.append(chunk)
                started.set()
        reader = threading.Thread(target=read_all)
        reader.start()
        # Closed once the reader is under way, whatever the machine's load.
        assert reading.wait(60)
        t.close()
        reader.join()
        assert 0 < sum(len(c) for c in read) < 119_000_000
        assert list(t) == []
    assert threads_back_to(before)


SCRIPT_AT_THE_END = """
import sys, threading, time
import numpy as np
import fairpack
call = sys.argv[1]
def run():
    if call == "decide_many":
        rows = np.zeros((3_000_000, 8), dtype=np.int64)
        rows[:, 6:] = 40
        fairpack.decide_many("fairpack4", 16, 1, rows)
    elif call == "table":
        for chunk in fairpack.table("fairpack4", 16, 1):
            pass
    elif call == "explain":
        while True:
            fairpack.explain("fairpack4", 40, 1, [0] * 6 + [40, 40])
    elif call == "summary":
        while True:
            fairpack.summary("fairpack4", 16, 1, by="d1,d2")
    else:
        for m in range(10, 40):
            fairpack.decide("fairpack4", m, 1, [0] * 6 + [1, 1])
threading.Thread(target=run, daemon=True).start()
time.sleep(float(sys.argv[2]))
"""


@pytest.mark.parametrize("call", ["decide_many", "table", "explain", "decide", "summary"])
def test_a_daemon_thread_in_a_call_lets_the_interpreter_end(call):
    # The interpreter ends while the thread works, at some point of the
    # call: it exits 0 every time.
    for wait in (0.05, 0.3, 0.8):
        ended = subprocess.run([sys.executable, "-c", SCRIPT_AT_THE_END, call, str(wait)],
                               capture_output=True, text=True, timeout=120,
                               env=dict(os.environ, PYTHONPATH=PACKAGE_FOLDER))
        assert (ended.returncode, ended.stderr) == (0, ""), (call, wait)


def test_values_in_any_of_numpys_types_and_any_size():
    whole = np.concatenate(list(fairpack.table("fairpack4", 4, 2)))
    given = np.stack([whole[c] for c in COLUMNS["fairpack4"][:8]], axis=1)
    wanted = fairpack.decide_many("fairpack4", 4, 2, given.astype(np.int64))
    for kind in (np.int8, np.uint8, np.int16, np.uint32, np.uint64, ">i8"):
        got = fairpack.decide_many("fairpack4", 4, 2, given.astype(kind))
        assert got.tobytes() == wanted.tobytes(), kind
    # Every other row, and the fields taken from a wider array.
    wide = np.zeros((len(given), 16), dtype=np.int32)
    wide[:, ::2] = given
    got = fairpack.decide_many("fairpack4", 4, 2, wide[::2, ::2])
    assert got.tobytes() == wanted[::2].tobytes()
    # A numpy float is a float; a chunk larger than the table is the table.
    assert fairpack.decide("fairpack4", 4, 2, [0] * 6 + [2, 2], omega=np.float32(0.3)) == \
        fairpack.decide("fairpack4", 4, 2, [0] * 6 + [2, 2], omega=0.3)
    chunks = list(fairpack.table("fairpack4", 2, 2, chunk_lines=10 ** 9))
    assert [len(c) for c in chunks] == [5850]
    with pytest.raises(ValueError) as raised:
        fairpack.decide("fairpack4", -2 ** 70, 1, [0] * 8)
    assert str(raised.value).endswith("not '-1180591620717411303424'")


SCRIPT_FEW_THREADS = """
import resource
import numpy as np
import fairpack
rows = np.zeros((20000, 8), dtype=np.int64)
rows[:, 6] = np.arange(len(rows)) % 50
wanted = fairpack.decide_many("fairpack4", 8, 2, rows, threads=1)
# Each thread's stack takes 1 GiB of address space: of 64 threads asked
# for, two or three can start within 3 GiB more.
size = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1])
resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + (3 << 30), resource.RLIM_INFINITY))
got = fairpack.decide_many("fairpack4", 8, 2, rows, threads=64)
print(got.tobytes() == wanted.tobytes())
"""


def test_threads_that_cannot_start_leave_the_rows_to_those_that_did():
    import resource
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    ended = subprocess.run(
        [sys.executable, "-c", SCRIPT_FEW_THREADS], capture_output=True, text=True, timeout=120,
        # One thread of numpy's OpenBLAS, where it is installed: its threads
        # retry their buffers for ever in a bounded address space.
        env=dict(os.environ, PYTHONPATH=PACKAGE_FOLDER, OPENBLAS_NUM_THREADS="1"),
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, hard)))
    assert (ended.returncode, ended.stdout, ended.stderr) == (0, "True\n", "")


@pytest.mark.parametrize("program,m,r,omega,flags", [
    ("fairpack4", 3, 2, 0.5, ["--scores"]),
    ("fairpack2", 2, 3, 0.5, ["--scores"]),
    ("fairpack4", 3, 2, 0.5, ["--tradeoff"]),
    # The best pass takes no candidate on some lines (an omega of 1.5).
    ("fairpack2", 4, 2, 1.5, ["--scores", "--tradeoff"]),
])
def test_every_call_carries_every_score_when_asked(program, m, r, omega, flags):
    out = subprocess.run([FAIRPACK[program], "-m", str(m), "-r", str(r), "-o", repr(omega),
                          *flags, "--output", "-"], check=True, capture_output=True).stdout
    lines = out.decode("ascii").splitlines()
    columns = COLUMNS[" ".join([program] + flags)]
    assert len(lines[0].split(",")) == len(columns)
    asked = {"omega": omega, "scores": "--scores" in flags, "tradeoff": "--tradeoff" in flags}
    whole = np.concatenate(list(fairpack.table(program, m, r, **asked)))
    assert whole.dtype.names == tuple(columns)
    text = [line.split(",") for line in lines]
    for i, name in enumerate(columns):
        if name in METRICS:
            # An empty field of the trade-off is a NaN.
            want = np.array([float(t[i] or "nan") for t in text]).astype(np.float32)
            assert whole.dtype[name] == np.float32
            assert ((whole[name] == want) | (np.isnan(whole[name]) & np.isnan(want))).all(), name
        else:
            assert (whole[name].astype(np.int64) == np.array([int(t[i]) for t in text])).all()
    if "--tradeoff" in flags:
        # Some lines have a least epsilon and some none, some a best and some none.
        assert np.isnan(whole["epsilon_min"]).any() and not np.isnan(whole["epsilon_min"]).all()
    if omega > 1:
        assert np.isnan(whole["best_totalfairness"]).any()
    given = np.stack([whole[c] for c in columns[:LEADING[program]]], axis=1)
    many = fairpack.decide_many(program, m, r, given, **asked)
    assert many.dtype.names == tuple(columns) + ("admitted",)
    for name in columns:
        assert many[name].tobytes() == whole[name].tobytes(), name
    for i in range(0, len(lines), 53):
        d = fairpack.decide(program, m, r, given[i].tolist(), **asked)
        assert d.line == lines[i]
        assert d._fields[:len(columns)] == tuple(columns)
    for flag in ("scores", "tradeoff"):
        with pytest.raises(TypeError, match=flag + " must be a bool"):
            fairpack.decide(program, m, r, given[0].tolist(), **{flag: 1})


def test_whole_columns_hold_the_products_of_two_at_every_m():
    # (7m)^2 fits int32 up to m = 6620; beyond, the columns are int64.
    for m, dtype in [(6620, np.int32), (6621, np.int64), (7000, np.int64)]:
        d = fairpack.decide_many("fairpack4", m, m, np.array([[0] * 6 + [7 * m, 7 * m]]))
        assert d["admitted"][0] and d.dtype["d1"] == dtype, m
        assert int((d["d1"] * d["d2"])[0]) == 49 * m * m, m


def test_a_table_of_many_fill_vectors_is_read_as_the_program_writes_it():
    # fairpack4 -m 1500 -r 1500 has 8998 fill vectors, more than a run
    # numbers for its lines: the records number them all the same.
    with subprocess.Popen([FAIRPACK["fairpack4"], "-m", "1500", "-r", "1500", "--output", "-"],
                          stdout=subprocess.PIPE) as run:
        lines = [run.stdout.readline().decode("ascii").rstrip("\n") for _ in range(3000)]
        run.kill()
    with fairpack.table("fairpack4", 1500, 1500, chunk_lines=3000) as chunks:
        chunk = next(chunks)
    for line, record in zip(lines, chunk):
        assert all(same(a, b) for a, b in zip(parsed(line, "fairpack4"), record.tolist())), line


def test_every_function_tells_its_signature():
    import inspect
    for name in ("decide", "decide_many", "explain", "summary", "table", "read"):
        f = getattr(fairpack, name)
        signature = inspect.signature(f)
        assert str(signature) in __import__("pydoc").render_doc(f), name
        # The names and defaults are those the engine takes: each default
        # given by its keyword changes nothing, a name it lacks is refused.
        with pytest.raises(TypeError):
            f(**{p: None for p in signature.parameters}, unknown=1)
    decide = inspect.signature(fairpack.decide)
    given = {p.name: p.default for p in decide.parameters.values()
             if p.default is not inspect.Parameter.empty}
    assert given == {"omega": 0.5, "epsilon": 10000.0, "alternative": "last", "scores": False,
                     "tradeoff": False}
    scenario = [0, 0, 0, 0, 0, 0, 1, 1]
    assert fairpack.decide("fairpack4", 2, 2, scenario, **given) == \
        fairpack.decide("fairpack4", 2, 2, scenario)
