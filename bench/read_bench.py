"""Times reading a table that is on disk: fairpack.read (plain, .zst, and
parts joined with cat) against README's pandas recipe (plain and .zst) and
R's data.table::fread where R is installed, each in a fresh interpreter,
side by side in turns: the median wall clock and peak memory of each, and
the ratios the reading route is held to (pandas' time over read's, read's
peak over the records' own bytes).

usage: read_bench.py <release build folder> <README.md> <repeats> <program> <m> <r>"""
import os
import re
import statistics
import subprocess
import sys
import time

build, readme, repeats, program, m, r = sys.argv[1:7]
repeats = int(repeats)
python = "/usr/bin/python3"
env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
k = program[-1]
name = f"dump_k{k}_m{m}_r{r}_omega0.500000_epsilon10000.000000"

subprocess.run([os.path.join(build, program), "-m", m, "-r", r], check=True)
subprocess.run([os.path.join(build, program), "-m", m, "-r", r, "-z"], check=True)
for part in range(1, 5):
    subprocess.run([os.path.join(build, program), "-m", m, "-r", r, "--part", f"{part}/4"],
                   check=True)
with open("joined", "wb") as out:
    for part in range(1, 5):
        with open(f"{name}_part{part}of4", "rb") as f:
            while block := f.read(1 << 24):
                out.write(block)
        os.remove(f"{name}_part{part}of4")

with open(readme, encoding="utf-8") as f:
    recipe = next(block for block in re.findall(r"```python\n(.*?)```", f.read(), re.S)
                  if "def read_table(" in block)
# The recipe's definitions, without its reads of README's small tables.
definitions = recipe.split("\ntable = read_table(")[0]
columns = "FOUR_BIN" if k == "4" else "TWO_BIN"

READ = "import fairpack\nt = fairpack.read(PATH)\nprint(len(t), t.nbytes)\n"
PANDAS = definitions + f"\nt = read_table(PATH, {columns})\nprint(len(t), 0)\n"
FREAD = ('library(data.table)\nt <- fread(PATH, header = FALSE, na.strings = c("-nan", ""))\n'
         'cat(nrow(t), 0, "\\n")\n')
routes = [
    ("fairpack.read, plain", python, READ, name),
    ("fairpack.read, .zst", python, READ, name + ".zst"),
    ("fairpack.read, parts joined", python, READ, "joined"),
    ("pandas recipe, plain", python, PANDAS, name),
    ("pandas recipe, .zst", python, PANDAS, name + ".zst"),
]
if subprocess.run(["Rscript", "-e", "library(data.table)"], capture_output=True).returncode == 0:
    routes.append(("R fread, plain", "Rscript", FREAD, name))


def once(command, code, path):
    script = "bench_route" + (".R" if command == "Rscript" else ".py")
    with open(script, "w", encoding="utf-8") as f:
        f.write(code.replace("PATH", repr(path)))
    t0 = time.monotonic()
    out = subprocess.run(["/usr/bin/time", "-f", "%M", command, script], check=True, env=env,
                         capture_output=True, text=True)
    seconds = time.monotonic() - t0
    peak_kb = int(out.stderr.strip().splitlines()[-1])
    lines, nbytes = (int(x) for x in out.stdout.split()[:2])
    return seconds, peak_kb * 1024, lines, nbytes


results = {label: [] for label, *_ in routes}
records = {}
for _ in range(repeats):
    for label, command, code, path in routes:
        seconds, peak, lines, nbytes = once(command, code, path)
        results[label].append((seconds, peak))
        if nbytes:
            records[label] = (lines, nbytes)

plain = os.path.getsize(name)
print(f"{program} -m {m} -r {r}: {plain / 1e6:,.0f} MB plain, "
      f"{os.path.getsize(name + '.zst') / 1e6:,.0f} MB compressed; "
      f"medians of {repeats}, in turns")
print(f"{'route':32} {'seconds':>8} {'peak MB':>9} {'peak/records':>13}")
medians = {}
for label, *_ in routes:
    seconds = statistics.median(s for s, _ in results[label])
    peak = statistics.median(p for _, p in results[label])
    medians[label] = seconds
    ratio = f"{peak / records[label][1]:.2f}" if label in records else ""
    print(f"{label:32} {seconds:8.2f} {peak / 1e6:9,.0f} {ratio:>13}")
for kind in ("plain", ".zst"):
    print(f"pandas recipe / fairpack.read, {kind}: "
          f"{medians[f'pandas recipe, {kind}'] / medians[f'fairpack.read, {kind}']:.1f}x")
