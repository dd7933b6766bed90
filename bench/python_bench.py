"""The Python module's speed, side by side with the programs, for
bench/run --python: decide, decide_many, --decide and table.

usage: python_bench.py <folder of the module and the programs> <README.md> <repeats>"""
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

folder, readme, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, os.path.join(folder, "python"))
import fairpack  # noqa: E402

FOUR = os.path.join(folder, "fairpack4")
LEADING = ["o1_1", "o2_1", "o1_2", "o2_2", "o1_3", "o2_3", "d1", "d2"]


def sample(m, r, n, seed=20261219):
    """n scenarios of the table, drawn without replacement, seeded."""
    whole = np.concatenate(list(fairpack.table("fairpack4", m, r)))
    rows = np.random.default_rng(seed).choice(len(whole), n, replace=len(whole) < n)
    return np.stack([whole[c][rows].astype(np.int64) for c in LEADING], axis=1)


def explain_process_seconds(m, r, scenarios, count=50):
    """Median seconds of one --explain process."""
    times = []
    for s in scenarios[:count]:
        arg = ",".join(str(v) for v in s)
        t = time.perf_counter()
        subprocess.run([FOUR, "-m", str(m), "-r", str(r), "--explain", arg],
                       stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - t)
    return float(np.median(times))


def _time(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def median_of(f):
    return float(np.median([f() for _ in range(repeats)]))


print("decide, after the first call of the same program, m and r "
      "(10,000 sampled scenarios), against one --explain process:")
print(f"{'table':<14} {'median us':>10} {'p99 us':>8} {'explain ms':>11} {'ratio':>7}")
rates = {}
for m, r in [(8, 2), (12, 1)]:
    given = sample(m, r, 10_000).tolist()
    fairpack.decide("fairpack4", m, r, given[0])
    times = []
    for s in given:
        t = time.perf_counter()
        fairpack.decide("fairpack4", m, r, s)
        times.append(time.perf_counter() - t)
    times = np.array(times)
    explain = explain_process_seconds(m, r, given)
    median = float(np.median(times))
    rates[(m, r)] = 1.0 / float(np.mean(times))
    print(f"m {m:>2} r {r:<6} {median * 1e6:>10.1f} {np.percentile(times, 99) * 1e6:>8.1f} "
          f"{explain * 1e3:>11.2f} {explain / median:>7.0f}")

print("\ndecide_many on all cores (200,000 sampled scenarios), against decide one at a time:")
print(f"{'table':<14} {'threads':>7} {'per s':>11} {'decide per s':>13} {'ratio':>7}")
for m, r in [(8, 2), (12, 1)]:
    given = sample(m, r, 200_000, seed=7)
    fairpack.decide_many("fairpack4", m, r, given[:1000])
    seconds = median_of(lambda: _time(lambda: fairpack.decide_many("fairpack4", m, r, given)))
    threads = len(os.sched_getaffinity(0))
    print(f"m {m:>2} r {r:<6} {threads:>7} {len(given) / seconds:>11.0f} {rates[(m, r)]:>13.0f} "
          f"{len(given) / seconds / rates[(m, r)]:>7.1f}")

print("\n--decide - over 10,000 sampled scenarios of fairpack4 -m 8 -r 2, against one --explain "
      "process a scenario:")
given = sample(8, 2, 10_000)
text = "".join(",".join(str(v) for v in s) + "\n" for s in given.tolist()).encode()
seconds = median_of(lambda: _time(lambda: subprocess.run(
    [FOUR, "-m", "8", "-r", "2", "--decide", "-"], input=text, stdout=subprocess.DEVNULL,
    check=True)))
explain = explain_process_seconds(8, 2, given.tolist())
print(f"{'us a scenario':>14} {'explain ms':>11} {'ratio':>7}")
print(f"{seconds / len(given) * 1e6:>14.2f} {explain * 1e3:>11.2f} "
      f"{explain / (seconds / len(given)):>7.0f}")

print("\ntable of fairpack4 -m 8 -r 2, chunk by chunk, against the program's run with its table "
      "to /dev/null (compute alone) and against README's pandas recipe reading the program's "
      "file:")
with tempfile.TemporaryDirectory() as work:
    os.chdir(work)
    subprocess.run([FOUR, "-m", "8", "-r", "2"], check=True)
    name = "dump_k4_m8_r2_omega0.500000_epsilon10000.000000"

    def walk_table():
        for chunk in fairpack.table("fairpack4", 8, 2):
            pass

    with open(readme, encoding="utf-8") as f:
        recipe = next(block for block in re.findall(r"```python\n(.*?)```", f.read(), re.S)
                  if "def read_table(" in block)
    names = {}
    recipe_def = recipe[:recipe.rindex("table = read_table(")]
    exec(recipe_def, names)
    results = {"table": [], "compute": [], "read_csv": []}
    for _ in range(repeats):
        results["table"].append(_time(walk_table))
        results["compute"].append(_time(lambda: subprocess.run(
            [FOUR, "-m", "8", "-r", "2", "--output", "/dev/null"], check=True)))
        results["read_csv"].append(_time(lambda: names["read_table"](name, names["FOUR_BIN"])))
    t, c, p = (float(np.median(results[k])) for k in ("table", "compute", "read_csv"))
    print(f"{'table s':>8} {'compute s':>10} {'read_csv s':>11} {'table/compute':>14} "
          f"{'read_csv/table':>15}")
    print(f"{t:>8.3f} {c:>10.3f} {p:>11.3f} {t / c:>14.2f} {p / t:>15.1f}")
