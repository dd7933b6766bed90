"""How soon a stop is answered, for bench/run --stop: a signal sent to a
program in each phase of a run (numbering the fill vectors of a large m,
writing lines), and Ctrl-C in a long call of the module; from the signal
to the process's death, or to the KeyboardInterrupt, median of the
repeats in milliseconds. The suite checks only that a stop is answered.

usage: stop_latency.py <folder of the programs and the module> <repeats>"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

folder, repeats = sys.argv[1], int(sys.argv[2])
FOUR = os.path.join(folder, "fairpack4")


def caught(pid, sig):
    """Whether the process catches sig yet (its handlers are in place)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return (int(line.split()[1], 16) >> (sig - 1)) & 1 == 1
    except FileNotFoundError:
        pass
    return False


def program_stop_ms(args, delay, sig):
    with tempfile.TemporaryDirectory() as scratch:
        p = subprocess.Popen([FOUR] + args, cwd=scratch, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        while not caught(p.pid, sig):
            time.sleep(0.001)
        time.sleep(delay)
        asked = time.monotonic()
        p.send_signal(sig)
        p.wait()
        return (time.monotonic() - asked) * 1000


MODULE_CALL = """
import os, signal, sys, threading, time
import numpy as np
sys.path.insert(0, {python!r})
import fairpack
call = sys.argv[1]
fairpack.decide_many("fairpack4", 16, 1, np.zeros((1, 8), dtype=np.int64))
rows = np.zeros((3_000_000, 8), dtype=np.int64)
i = np.arange(len(rows))
rows[:, 0] = i % 17
rows[:, 6] = (i // 17) % 113
rows[:, 7] = (i // (17 * 113)) % 113
asked = []
def interrupt():
    asked.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.5, interrupt).start()
try:
    while True:  # the signal meets a call, however fast the machine
        if call == "table":
            for _ in fairpack.table("fairpack4", 16, 1, chunk_lines=1 << 16):
                pass
        else:
            fairpack.decide_many("fairpack4", 16, 1, rows)
except KeyboardInterrupt:
    print((time.monotonic() - asked[0]) * 1000)
"""


def module_stop_ms(call):
    code = MODULE_CALL.format(python=os.path.join(folder, "python"))
    out = subprocess.run(["/usr/bin/python3", "-c", code, call], capture_output=True,
                         text=True, check=True).stdout
    return float(out)


cases = [
    ("fairpack4 -m 14 -r 1, writing, SIGINT", lambda: program_stop_ms(
        ["-m", "14", "-r", "1"], 0.1, signal.SIGINT)),
    ("fairpack4 -m 2396745 -r 1, numbering, SIGINT", lambda: program_stop_ms(
        ["-m", "2396745", "-r", "1"], 0.002, signal.SIGINT)),
    ("fairpack4 -m 2396745 -r 2396745, SIGTERM", lambda: program_stop_ms(
        ["-m", "2396745", "-r", "2396745"], 0.05, signal.SIGTERM)),
]
if os.path.isdir(os.path.join(folder, "python")):
    cases += [(f"module {call}(fairpack4, 16, 1), Ctrl-C", lambda call=call: module_stop_ms(call))
              for call in ("table", "decide_many")]
print(f"{'stop':52} {'median ms':>10} {'max ms':>8}")
for what, measure in cases:
    times = [measure() for _ in range(repeats)]
    print(f"{what:52} {statistics.median(times):10.1f} {max(times):8.1f}")
