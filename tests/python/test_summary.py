"""fairpack.summary against the same reduction done in numpy over table(),
bit for bit, and the CSV of --summary read back by pandas."""
import io
import math
import os
import subprocess

import numpy as np
import pytest

import fairpack
from built import COLUMNS, FAIRPACK, LEADING  # noqa: F401

COST = {"fairpack4": "postotal", "fairpack2": "meanpos"}
SCORES = ["totalfairness", "fb", "fw", "acc1", "acc2"]
TRADEOFF = ["best_meanpos", "best_totalfairness", "epsilon_min"]


def reduced(t, by, omega, epsilon, rule, program, tradeoff=False, size_m=None, size_r=None):
    """The summary's rows from the table's records: grouped by the fields in
    their order (np.unique sorts them so), each score's NaNs left out, its
    exact sum rounded once (math.fsum) and divided by the count."""
    keys = np.stack([t[f].astype(np.int64) for f in by], axis=1) if by else np.zeros((len(t), 0))
    groups, inverse = np.unique(keys, axis=0, return_inverse=True)
    inverse = inverse.reshape(-1)
    rows = []
    for g, key in enumerate(groups):
        members = t[inverse == g]
        # Each row names the run it sums up.
        row = [program, size_m, size_r, np.float32(omega), np.float32(epsilon), rule, *key, len(members),
               members["alternative"].mean()]
        for m in [COST[program]] + SCORES + (TRADEOFF if tradeoff else []):
            v = members[m][~np.isnan(members[m])]
            if len(v):
                row += [math.fsum(v.astype(np.float64)) / len(v), v.min(), v.max()]
            else:
                row += [math.nan] * 3
        rows.append(row)
    return rows


def same(a, b):
    if isinstance(a, str) or isinstance(b, str):
        return a == b
    return a == b or (math.isnan(a) and math.isnan(b))


CASES = [
    ("fairpack4", 3, 2, {}),
    ("fairpack2", 3, 1, {}),
    ("fairpack2", 4, 3, {"alternative": "cheapest", "omega": 0.8}),
    ("fairpack4", 2, 1, {"alternative": "fairest", "epsilon": 0.05}),
    # Every totalfairness a NaN: left out, its group has none.
    ("fairpack2", 2, 1, {"omega": math.nan}),
    # The trade-off, the best taken or not.
    ("fairpack4", 3, 2, {"tradeoff": True}),
    ("fairpack2", 4, 2, {"tradeoff": True, "omega": 1.5, "epsilon": 0.05}),
]
BY = [None, ["d1"], ["d1", "d2"], ["o1_2"], ["o2_1", "d2"]]


@pytest.mark.parametrize("program, m, r, setting", CASES)
def test_a_summary_is_numpys_reduction_of_the_table(program, m, r, setting):
    t = np.concatenate(list(fairpack.table(program, m, r, scores=True, **setting)))
    omega, epsilon = setting.get("omega", 0.5), setting.get("epsilon", 10000.0)
    rule = setting.get("alternative", "last")
    tradeoff = setting.get("tradeoff", False)
    for by in BY:
        got = fairpack.summary(program, m, r, by=by, **setting)
        want = reduced(t, by or [], omega, epsilon, rule, program, tradeoff, m, r)
        assert len(got) == len(want), by
        names = got.dtype.names
        for row, expected in zip(got, want):
            for name, a, b in zip(names, row.tolist(), expected):
                assert same(a, b), (by, name, row, expected)


def test_a_sweep_is_one_summary_per_setting_in_order():
    omegas, epsilons = [0.2, 0.7], [0.05, 10000.0]
    got = fairpack.summary("fairpack4", 3, 2, by=["o1_1", "d1"], omega=omegas, epsilon=epsilons)
    want = []
    for omega in omegas:
        for epsilon in epsilons:
            t = np.concatenate(list(fairpack.table("fairpack4", 3, 2, omega=omega,
                                                   epsilon=epsilon, scores=True)))
            want += reduced(t, ["o1_1", "d1"], omega, epsilon, "last", "fairpack4", size_m=3, size_r=2)
    assert len(got) == len(want)
    for row, expected in zip(got, want):
        assert all(same(a, b) for a, b in zip(row.tolist(), expected)), (row, expected)
    # The settings differ where the decisions do.
    shares = {(r["omega"], r["epsilon"]): 0 for r in got}
    for r in got:
        shares[(r["omega"], r["epsilon"])] += r["alternative_share"]
    assert len(set(shares.values())) > 1


def test_a_summary_refuses_what_is_not_a_field_or_a_setting():
    with pytest.raises(ValueError, match=r"groups by the scenario's fields \(o1_1, o2_1, o1_2, "
                       r"o2_2, d1, d2\), not 'o1_3'"):
        fairpack.summary("fairpack2", 3, 1, by="o1_3")
    with pytest.raises(ValueError, match="groups by d1 once"):
        fairpack.summary("fairpack2", 3, 1, by=["d1", "d1"])
    with pytest.raises(TypeError, match="by must name fields as str, not int"):
        fairpack.summary("fairpack2", 3, 1, by=[1])
    rules = ", ".join(f"'{r}'" for r in fairpack.rules[:-1]) + f" or '{fairpack.rules[-1]}'"
    with pytest.raises(ValueError, match=f"alternative must be {rules}, not 'best'"):
        fairpack.summary("fairpack2", 3, 1, alternative=["last", "best"])
    with pytest.raises(TypeError):
        fairpack.summary("fairpack2", 3, 1, omega=["a"])
    with pytest.raises(ValueError, match="-m must be at most"):
        fairpack.summary("fairpack2", 10**7, 1)
    # A by= that names no field, or two in one str, in the command line's
    # words; a sweep of no setting.
    fields = r"groups by the scenario's fields \(o1_1, o2_1, o1_2, o2_2, d1, d2\), not "
    for by, named in [(["", "d1"], "''"), (["d1,d2"], "'d1,d2'"), ("d1\0d2", r"'d1\\x00d2'"),
                      ([""], "''"), ("d1,,d2", "''")]:
        with pytest.raises(ValueError, match=fields + named + "$"):
            fairpack.summary("fairpack2", 3, 1, by=by)
    for setting in ["omega", "epsilon", "alternative"]:
        for empty in ([], (), np.array([])):
            with pytest.raises(ValueError, match=setting + " takes one value or a sequence"):
                fairpack.summary("fairpack2", 3, 1, **{setting: empty})


@pytest.mark.parametrize("program, by", [("fairpack4", "d1,d2"), ("fairpack2", "o1_1")])
def test_the_csv_of_the_command_line_is_the_summary_as_printed(program, by):
    pd = pytest.importorskip("pandas")
    out = subprocess.run([FAIRPACK[program], "-m", "3", "-r", "2", "--summary", by],
                         check=True, capture_output=True, text=True).stdout
    frame = pd.read_csv(io.StringIO(out))
    got = fairpack.summary(program, 3, 2, by=by)
    assert list(frame.columns) == list(got.dtype.names)
    assert len(frame) == len(got)
    for name in got.dtype.names:
        column = frame[name].to_numpy()
        if got.dtype[name].kind == "U":
            assert (column == got[name]).all(), name
        elif got.dtype[name].kind == "i":
            assert (column == got[name]).all(), name
        else:
            printed = np.array(["%f" % v for v in got[name].astype(np.float64)], dtype=np.float64)
            assert ((column == printed) | (np.isnan(column) & np.isnan(printed))).all(), name


SCRIPT_OUT_OF_MEMORY = """
import resource
import fairpack
size = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
every = "o1_1,o2_1,o1_2,o2_2,o1_3,o2_3,d1,d2"
# 40 settings' rows (some 1 GB) in 800 MiB more; then one setting's, with
# room for the address space the threads' allocator arenas reserve (64 MiB
# each, whatever they hold).
for omegas, more in (([0.025 * k for k in range(40)], 800 << 20), ([0.5], 4 << 30)):
    resource.setrlimit(resource.RLIMIT_AS, (size + more, resource.RLIM_INFINITY))
    try:
        fairpack.summary("fairpack4", 4, 2, by=every, omega=omegas)
        print("ran")
    except MemoryError:
        print("MemoryError")
print("alive")
"""


def test_a_summary_out_of_memory_raises_memory_error_and_the_interpreter_lives():
    # 40 settings of 105,125 rows each do not fit in 800 MiB more; one does,
    # and the interpreter lives on after the first.
    import sys
    folder = os.path.dirname(os.path.dirname(os.path.abspath(fairpack.__file__)))
    # numpy's OpenBLAS (where Debian installs it for numpy) starts a thread
    # per CPU that, with the address space bounded, retries its buffers'
    # mmap for ever: one thread of it, which has its buffers already.
    done = subprocess.run([sys.executable, "-c", SCRIPT_OUT_OF_MEMORY], capture_output=True,
                          text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=folder, OPENBLAS_NUM_THREADS="1"))
    assert (done.returncode, done.stdout, done.stderr) == (0, "MemoryError\nran\nalive\n", "")


def test_the_summaries_of_parts_combine_into_the_whole_ones():
    # Grouped by none and by d2, a group is split across the parts; their
    # rows carry the count of each score's numbers, which weigh them.
    pd = pytest.importorskip("pandas")
    program = FAIRPACK["fairpack2"]
    args = ["-m", "4", "-r", "2", "-o", "1.5", "--tradeoff"]
    for by in ["", "d2"]:
        whole = pd.read_csv(io.StringIO(subprocess.run(
            [program, *args, "--summary", by], check=True, capture_output=True,
            text=True).stdout))
        parts = pd.concat([pd.read_csv(io.StringIO(subprocess.run(
            [program, *args, "--part", f"{k}/3", "--summary", by], check=True,
            capture_output=True, text=True).stdout)) for k in (1, 2, 3)])
        keys = ["program", "m", "r", "omega", "epsilon", "rule"] + ([by] if by else [])
        metrics = [c[:-len("_count")] for c in parts.columns if c.endswith("_count")]
        assert "epsilon_min" in metrics and "meanpos" in metrics
        rows = []
        for key, g in parts.groupby(keys, sort=True):
            row = dict(zip(keys, key if isinstance(key, tuple) else (key,)))
            row["scenarios"] = g["scenarios"].sum()
            row["alternative_share"] = (g["alternative_share"] * g["scenarios"]).sum() \
                / row["scenarios"]
            for m in metrics:
                n = g[m + "_count"]
                row[m + "_mean"] = (g[m + "_mean"].fillna(0) * n).sum() / n.sum() \
                    if n.sum() else math.nan
                row[m + "_min"] = g[m + "_min"].min()
                row[m + "_max"] = g[m + "_max"].max()
            rows.append(row)
        combined = pd.DataFrame(rows)
        assert len(combined) == len(whole)
        assert (combined["scenarios"].to_numpy() == whole["scenarios"].to_numpy()).all()
        for column in whole.columns:
            if column in keys or column == "scenarios":
                continue
            a, b = combined[column].to_numpy(float), whole[column].to_numpy(float)
            # The parts' means are printed with six decimals (nine digits
            # for the least epsilon's extremes).
            assert np.allclose(a, b, rtol=0, atol=2e-6, equal_nan=True), (by, column)
