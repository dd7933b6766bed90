"""--summary against a reduction of the table's own text, written here from
the rules of a summary (shares no code with the engine): every line of the
table with --scores read as the text prints it (each score the single-
precision value nearest its decimals), grouped by the fields asked for, the
sums exact and rounded once (math.fsum), NaNs left out of their score, and
the rows formatted as the table formats its numbers. With --tradeoff the
table's three fields more (an empty one left out as a NaN is), the least
epsilon's sum exact in any unit and its mean written to every digit, its
least and greatest with nine. The CSV must be the same, byte for byte.

Usage: summary_reference.py <fairpack4> <fairpack2>
"""
import math
import os
import struct
import subprocess
import sys
import tempfile

SCENARIO = {
    "fairpack4": ["o1_1", "o2_1", "o1_2", "o2_2", "o1_3", "o2_3", "d1", "d2"],
    "fairpack2": ["o1_1", "o2_1", "o1_2", "o2_2", "d1", "d2"],
}
LINE = {
    "fairpack4": SCENARIO["fairpack4"] + [f"p{c}_{b}" for b in range(1, 5) for c in (1, 2)]
    + ["placed1", "placed2", "pos1", "pos2", "postotal", "alternative", "meanpos", "fb", "fw",
       "totalfairness", "acc1", "acc2", "wt1", "wt2"],
    "fairpack2": SCENARIO["fairpack2"] + [f"p{c}_{b}" for b in range(1, 3) for c in (1, 2)]
    + ["placed1", "placed2", "meanpos", "fb", "fw", "totalfairness", "acc1", "acc2", "wt1",
       "wt2", "alternative", "pos1", "pos2", "postotal"],
}
COST = {"fairpack4": "postotal", "fairpack2": "meanpos"}
SCORES = ["totalfairness", "fb", "fw", "acc1", "acc2"]
TRADEOFF = ["best_meanpos", "best_totalfairness", "epsilon_min"]


def single(text):
    return struct.unpack("f", struct.pack("f", float(text) if text else math.nan))[0]


def fixed(value):
    # NaN here is only the mean of no numbers, 0/0, which this machine's
    # hardware gives with its sign bit set.
    return "-nan" if math.isnan(value) else "%f" % value


def exact(value, digits):
    return "-nan" if math.isnan(value) else "%.*g" % (digits, value)


def reference(program, size_m, size_r, lines, by, omega, epsilon, rule, tradeoff, counts):
    names = LINE[program] + (TRADEOFF if tradeoff else [])
    metrics = [COST[program]] + SCORES + (TRADEOFF if tradeoff else [])
    at = {n: i for i, n in enumerate(names)}
    groups = {}
    for line in lines:
        f = line.split(",")
        key = tuple(int(f[at[n]]) for n in by)
        g = groups.setdefault(key, {"n": 0, "alt": 0, "values": {m: [] for m in metrics}})
        g["n"] += 1
        g["alt"] += int(f[at["alternative"]])
        for m in metrics:
            v = single(f[at[m]])
            if not math.isnan(v):
                g["values"][m].append(v)
    out = [",".join(["program", "m", "r", "omega", "epsilon", "rule"] + by + ["scenarios", "alternative_share"]
                    + [f"{m}_{s}" for m in metrics for s in ("mean", "min", "max")]
                    + ([f"{m}_count" for m in metrics] if counts else []))]
    for key in sorted(groups):
        g = groups[key]
        row = [program, size_m, size_r, "%f" % single(omega), "%f" % single(epsilon), rule]
        row += [str(k) for k in key]
        row += [str(g["n"]), "%f" % (g["alt"] / g["n"])]
        for m in metrics:
            v = g["values"][m]
            if v and m == "epsilon_min":
                row += [exact(math.fsum(v) / len(v), 17), exact(min(v), 9), exact(max(v), 9)]
            elif v:
                row += [fixed(math.fsum(v) / len(v)), fixed(min(v)), fixed(max(v))]
            else:
                row += ["-nan"] * 3
        if counts:
            row += [str(len(g["values"][m])) for m in metrics]
        out.append(",".join(row))
    return "\n".join(out) + "\n"


def main():
    programs = {"fairpack4": sys.argv[1], "fairpack2": sys.argv[2]}
    cases = [
        # By every field: every group one state of one demand, its least and
        # greatest its one value.
        ("fairpack4", ["-m", "3", "-r", "2"], [[], ["d1"], ["d1", "d2"], ["o1_1"], ["o2_3", "d2"],
                                               ["o1_1", "o2_1", "o1_2", "o2_2", "o1_3", "o2_3",
                                                "d1", "d2"]]),
        ("fairpack4", ["-m", "2", "-r", "1", "-o", "0.3", "-e", "0.05", "--alternative", "fairest"],
         [["d2", "o1_2"]]),
        ("fairpack2", ["-m", "3", "-r", "1"], [[], ["d1"], ["d1", "d2"], ["o2_1"],
                                               ["d2", "o2_2", "d1", "o1_1", "o2_1", "o1_2"]]),
        ("fairpack2", ["-m", "4", "-r", "3", "-o", "0.9", "--alternative", "cheapest"],
         [["o1_2", "d1"]]),
        # A part's rows end in the count of each score's numbers.
        ("fairpack4", ["-m", "3", "-r", "2", "--part", "2/3"], [["d1"]]),
        ("fairpack2", ["-m", "2", "-r", "1", "-o", "nan", "--part", "1/2", "--tradeoff"], [[]]),
        # An omega beyond 1: totalfairness below 0 for some lines.
        ("fairpack4", ["-m", "2", "-r", "2", "-o", "3"], [["d2"]]),
        # Every totalfairness a NaN: its mean, least and greatest are 0/0.
        ("fairpack2", ["-m", "2", "-r", "1", "-o", "nan"], [["d1"]]),
        # The trade-off: the best taken or not (an omega of 1.5), and r = 1,
        # where no line has a least epsilon.
        ("fairpack4", ["-m", "3", "-r", "2", "--tradeoff"], [[], ["d1", "d2"], ["o1_1"]]),
        ("fairpack2", ["-m", "4", "-r", "2", "-o", "1.5", "--tradeoff"], [["d2"], ["o2_2", "d1"]]),
        ("fairpack2", ["-m", "3", "-r", "1", "-e", "0.01", "--tradeoff"], [["d1"]]),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for program, args, bys in cases:
            table = os.path.join(folder, "table")
            subprocess.run([programs[program], *args, "--scores", "--output", table], check=True,
                           stderr=subprocess.DEVNULL)
            with open(table) as f:
                lines = f.read().splitlines()
            os.remove(table)
            omega = args[args.index("-o") + 1] if "-o" in args else "0.5"
            epsilon = args[args.index("-e") + 1] if "-e" in args else "10000"
            rule = args[args.index("--alternative") + 1] if "--alternative" in args else "last"
            tradeoff = "--tradeoff" in args
            for by in bys:
                for workers in ("1", "5"):
                    got = subprocess.run(
                        [programs[program], *args, "--workers", workers, "--summary", ",".join(by)],
                        check=True, capture_output=True, text=True).stdout
                    want = reference(program, args[args.index("-m") + 1],
                                     args[args.index("-r") + 1], lines, by, omega, epsilon, rule,
                                     tradeoff, "--part" in args)
                    if got != want:
                        failures += 1
                        print(f"{program} {' '.join(args)} --summary {','.join(by)} "
                              f"--workers {workers}: differs", file=sys.stderr)
                        for g, w in zip(got.splitlines(), want.splitlines()):
                            if g != w:
                                print(f"  got  {g}\n  want {w}", file=sys.stderr)
                                break
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
