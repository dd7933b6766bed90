"""fairpack.summary by d1,d2 against the same reduction done in numpy over
table(), chunk by chunk (the whole table does not fit in memory at m = 12):
the time of each and whether they are equal, bit for bit.

The numpy reduction is exact as the engine's is: each score, a whole number
of 2^-43, is split into two int64 halves summed by segment (the records come
in walk order, demand pair by demand pair), the halves joined as Python
ints and rounded once.

Usage: summary_numpy.py <module folder> <program> <m> <r>"""
import math
import sys
import time

sys.path.insert(0, sys.argv[1])
import numpy as np  # noqa: E402

import fairpack  # noqa: E402

program, m, r = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
metrics = ["postotal" if program == "fairpack4" else "meanpos",
           "totalfairness", "fb", "fw", "acc1", "acc2"]

start = time.perf_counter()
engine = fairpack.summary(program, m, r, by="d1,d2")
engine_s = time.perf_counter() - start

start = time.perf_counter()
groups = {}
for chunk in fairpack.table(program, m, r, scores=True, chunk_lines=1 << 22):
    key = chunk["d1"].astype(np.int64) * 100000 + chunk["d2"]
    starts = np.flatnonzero(np.r_[True, key[1:] != key[:-1]])
    counts = np.diff(np.r_[starts, len(key)])
    alternatives = np.add.reduceat(chunk["alternative"].astype(np.int64), starts)
    parts = []
    for name in metrics:
        v = chunk[name]
        if np.isnan(v).any():
            raise SystemExit(f"{name} has a NaN: this reduction does not leave them out")
        scaled = np.ldexp(v.astype(np.float64), 43).astype(np.int64)
        high, low = scaled >> 26, scaled & ((1 << 26) - 1)
        parts.append((np.add.reduceat(high, starts), np.add.reduceat(low, starts),
                      np.minimum.reduceat(v, starts), np.maximum.reduceat(v, starts)))
    for g, s in enumerate(starts):
        k = int(key[s])
        held = groups.setdefault(k, [0, 0] + [[0, math.inf, -math.inf] for _ in metrics])
        held[0] += int(counts[g])
        held[1] += int(alternatives[g])
        for j, (high, low, least, greatest) in enumerate(parts):
            held[2 + j][0] += (int(high[g]) << 26) + int(low[g])
            held[2 + j][1] = min(held[2 + j][1], float(least[g]))
            held[2 + j][2] = max(held[2 + j][2], float(greatest[g]))
numpy_s = time.perf_counter() - start

equal = len(groups) == len(engine)
for row, k in zip(engine, sorted(groups)):
    held = groups[k]
    want = [k // 100000, k % 100000, held[0], held[1] / held[0]]
    got = [int(row["d1"]), int(row["d2"]), int(row["scenarios"]), float(row["alternative_share"])]
    for j, name in enumerate(metrics):
        total, least, greatest = held[2 + j]
        want += [math.ldexp(float(total), -43) / held[0], least, greatest]
        got += [float(row[name + "_mean"]), float(row[name + "_min"]), float(row[name + "_max"])]
    equal = equal and got == want
print(f"{program} -m {m} -r {r} by d1,d2: {len(engine)} groups; fairpack.summary {engine_s:.2f} s, "
      f"numpy over table() {numpy_s:.2f} s ({numpy_s / engine_s:.0f}x); equal: {equal}")
sys.exit(0 if equal else 1)
