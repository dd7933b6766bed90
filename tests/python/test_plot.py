"""fairpack.plot: maps drawn headless (matplotlib's Agg), read back, and
checked to be the picture they claim: their size, a cell's colour that of
its value, panels that differ exactly where their data do, the title and
the axes' names; and its command."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import fairpack
from built import COLUMNS, FAIRPACK, LEADING  # noqa: F401

if os.environ.get("FAIRPACK_NO_SKIPS"):
    import matplotlib  # continuous integration installs it: missing is a failure
else:
    matplotlib = pytest.importorskip("matplotlib")
import matplotlib.image  # noqa: E402

import fairpack.plot  # noqa: E402

PACKAGE_FOLDER = os.path.dirname(os.path.dirname(os.path.abspath(fairpack.__file__)))


def pixel(image, ax, d1, d2):
    """The colour the picture read back shows at cell (d1, d2) of a panel."""
    x, y = ax.transData.transform((d2, d1))
    return image[int(image.shape[0] - y), int(x)][:3]


def cell_colours(image, ax, d1s, d2s):
    return np.array([[pixel(image, ax, d1, d2) for d2 in d2s] for d1 in d1s])


def test_a_map_is_the_picture_it_claims(tmp_path):
    # Omega changes the decisions at m = 4; an epsilon of 10,000 or 20,000
    # takes every candidate alike.
    s = fairpack.summary("fairpack4", 4, 2, by="d1,d2", omega=[0.1, 0.5],
                         epsilon=[10000, 20000])
    path = str(tmp_path / "map.png")
    fig = fairpack.plot.save(s, path, value="alternative_share", title="fairpack4 -m 4 -r 2",
                             dpi=100)
    image = matplotlib.image.imread(path)
    width, height = fig.get_size_inches() * 100
    assert image.shape[:2] == (round(height), round(width))
    panels = [ax for ax in fig.axes if ax.get_label() != "<colorbar>"][:4]
    # An omega x epsilon sweep is a grid: omega down, epsilon across, each
    # named at the grid's edge.
    assert [ax.get_title() for ax in panels] == ["epsilon 10000", "epsilon 20000", "", ""]
    assert [ax.get_ylabel() for ax in panels] == ["omega 0.1\n\nd1", "d1", "omega 0.5\n\nd1", "d1"]
    assert [ax.get_subplotspec().get_geometry()[2] for ax in panels] == [0, 1, 2, 3]
    d1s, d2s = np.unique(s["d1"]), np.unique(s["d2"])
    pixels = [cell_colours(image, ax, d1s, d2s) for ax in panels]
    assert np.array_equal(pixels[0], pixels[1]) and np.array_equal(pixels[2], pixels[3])
    assert not np.array_equal(pixels[0], pixels[2])
    # A cell shows its value's colour on the one scale of every panel.
    rows = s[(s["omega"] == np.float32(0.5)) & (s["epsilon"] == 10000)]
    image_of = panels[2].get_images()[0]
    for d1, d2 in [(0, 0), (3, 5), (20, 10), (28, 28)]:
        value = rows[(rows["d1"] == d1) & (rows["d2"] == d2)]["alternative_share"][0]
        got = pixel(image, panels[2], d1, d2)
        want = np.array(image_of.cmap(image_of.norm(value))[:3])
        assert np.abs(got - want).max() <= 2 / 255, (d1, d2, value)
    assert fig._suptitle.get_text() == "fairpack4 -m 4 -r 2"


def test_the_svg_names_its_title_and_axes(tmp_path):
    s = fairpack.summary("fairpack2", 3, 1, by=["d2", "d1"])
    path = str(tmp_path / "map.svg")
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        fairpack.plot.save(s, path, value="fb_mean", title="fairpack2 -m 3 -r 1")
    with open(path, encoding="utf-8") as f:
        svg = f.read()
    for text in (">fairpack2 -m 3 -r 1<", ">d1<", ">d2<", ">fb_mean<"):
        assert text in svg, text


def test_a_table_and_an_occupancy_are_mapped_by_their_means():
    t = np.concatenate(list(fairpack.table("fairpack2", 3, 1)))
    [(setting, d1s, d2s, grid)] = fairpack.plot.grids(t, value="meanpos",
                                                       occupancy={"o1_1": 1})
    assert setting == {}
    kept = t[t["o1_1"] == 1]
    for d1, d2 in [(0, 0), (2, 7), (21, 21)]:
        cell = kept[(kept["d1"] == d1) & (kept["d2"] == d2)]["meanpos"].astype(np.float64)
        assert grid[list(d1s).index(d1), list(d2s).index(d2)] == cell.mean()
    # A summary by an occupancy field and the demand, reduced over it,
    # weighs each group by its scenarios: the summary by the demand alone.
    by_o = fairpack.summary("fairpack4", 3, 2, by="o1_1,d1,d2")
    whole = fairpack.summary("fairpack4", 3, 2, by="d1,d2")
    for value, exact in [("alternative_share", False), ("totalfairness_mean", False),
                         ("fw_min", True), ("postotal_max", True), ("scenarios", True)]:
        [(_, _, _, reduced)] = fairpack.plot.grids(by_o, value=value)
        [(_, _, _, direct)] = fairpack.plot.grids(whole, value=value)
        # Every cell has its scenarios; the others vary from cell to cell.
        assert np.isfinite(direct).all(), value
        assert value == "scenarios" or len(np.unique(direct)) > 1, value
        if exact:
            assert np.array_equal(reduced, direct), value
        else:
            assert np.allclose(reduced, direct, rtol=1e-12, atol=0), value
    with pytest.raises(ValueError, match="value must be one of scenarios, alternative_share"):
        fairpack.plot.grids(whole, value="d1")
    with pytest.raises(ValueError, match="the data have no d2"):
        fairpack.plot.grids(fairpack.summary("fairpack2", 3, 1, by="d1"))


def plot_command(*args, cwd):
    return subprocess.run([sys.executable, "-m", "fairpack.plot", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=PACKAGE_FOLDER))


def test_the_command_draws_a_summary_it_forms_or_reads(tmp_path):
    done = plot_command("fairpack2", "-m", "3", "-r", "1", "-o", "0.1,0.9", "--value",
                        "totalfairness_mean", "--occupancy", "o1_1=1", "--output", "a.png",
                        cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert matplotlib.image.imread(str(tmp_path / "a.png")).shape[1] > 400
    csv = subprocess.run([FAIRPACK["fairpack4"], "-m", "3", "-r", "2", "--summary", "d1,d2"],
                         check=True, capture_output=True, text=True).stdout
    (tmp_path / "s.csv").write_text(csv)
    done = plot_command("--from", "s.csv", "--value", "postotal_max", "--output", "b.svg",
                        cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert "postotal_max" in (tmp_path / "b.svg").read_text()
    done = plot_command("--from", "s.csv", "--value", "nothing", "--output", "c.png",
                        cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("python3 -m fairpack.plot: value must be one of scenarios,")
    # The summary's CSV names its run: the map drawn from it is titled by it.
    done = plot_command("--from", "s.csv", "--output", "e.svg", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert "fairpack4 -m 3 -r 2: alternative_share" in (tmp_path / "e.svg").read_text()
    done = plot_command("fairpack2", "-m", "3", "-r", "1", "-o", "x", "--output", "d.png",
                        cwd=tmp_path)
    assert done.returncode == 2 and "-o takes numbers separated by commas" in done.stderr
    assert sorted(os.listdir(tmp_path)) == ["a.png", "b.svg", "e.svg", "s.csv"]


def test_the_pictures_in_readme_are_made_by_the_commands_readme_gives(tmp_path):
    readme = os.environ["FAIRPACK_README"]
    with open(readme, encoding="utf-8") as f:
        text = f.read().replace("\\\n", " ")
    commands = [line.split("-m fairpack.plot", 1)[1].split()
                for line in text.splitlines() if "-m fairpack.plot fairpack" in line]
    assert len(commands) >= 2
    for command in commands:
        at = command.index("--output")
        picture = os.path.join(os.path.dirname(readme), command[at + 1])
        assert "](" + command[at + 1] + ")" in text
        command[at + 1] = str(tmp_path / "again.png")
        done = plot_command(*command, cwd=tmp_path)
        assert (done.returncode, done.stderr) == (0, "")
        assert np.array_equal(matplotlib.image.imread(picture),
                              matplotlib.image.imread(command[at + 1])), picture


def test_a_map_of_the_tradeoff_is_the_summary_of_its_least_epsilon(tmp_path):
    s = fairpack.summary("fairpack4", 3, 2, by="d1,d2", tradeoff=True)
    [(_, d1s, d2s, grid)] = fairpack.plot.grids(s, value="epsilon_min_max")
    for row in s[:40]:
        cell = grid[list(d1s).index(row["d1"]), list(d2s).index(row["d2"])]
        assert (cell == row["epsilon_min_max"]) or (np.isnan(cell) and
                                                    np.isnan(row["epsilon_min_max"]))
    # The command forms the trade-off's summary for a value of its own.
    done = plot_command("fairpack4", "-m", "3", "-r", "2", "--value", "epsilon_min_mean",
                        "--output", "e.png", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert os.path.getsize(tmp_path / "e.png") > 0


def test_a_map_without_a_title_is_titled_by_its_value():
    s = fairpack.summary("fairpack2", 3, 1, by="d1,d2")
    title = fairpack.plot.figure(s, value="fw_mean")._suptitle.get_text()
    assert title.replace("\n", " ") == \
        "fairpack2 -m 3 -r 1: fw_mean by d1 x d2 (omega 0.5, epsilon 10000, rule last)"


def test_a_sweep_with_a_nan_omega_has_one_panel_for_it():
    s = fairpack.summary("fairpack4", 2, 2, by="d1,d2", omega=[math.nan, 0.5])
    maps = fairpack.plot.grids(s)
    assert [math.isnan(m[0]["omega"]) for m in maps] == [True, False]
    assert all(np.isfinite(grid).any() for _, _, _, grid in maps)
    fig = fairpack.plot.figure(s)
    assert len([ax for ax in fig.axes if ax.get_images()]) == 2


def test_each_cell_is_drawn_at_its_value_with_a_gap_where_nothing_is():
    # The summaries of two parts of the walk, d1 from 0 to 5 and 16 to 21.
    s = fairpack.summary("fairpack2", 3, 1, by="d1,d2")
    parts = s[(s["d1"] <= 5) | (s["d1"] >= 16)]
    [(_, d1s, d2s, grid)] = fairpack.plot.grids(parts, value="scenarios")
    assert list(d1s) == list(range(0, 22))
    assert np.isnan(grid[6:16]).all()
    assert np.isfinite(grid[:6]).all() and np.isfinite(grid[16:]).all()
    for row in parts[::7]:
        assert grid[row["d1"], row["d2"]] == row["scenarios"]
    # More cells than a map shows are refused, not allocated.
    wide = s[:2].copy()
    wide["d1"] = [0, 10 ** 5]
    wide["d2"] = [0, 10 ** 5]
    with pytest.raises(fairpack.plot.DataError, match="cells"):
        fairpack.plot.grids(wide, value="scenarios")


def test_the_command_writes_the_path_named_or_says_why_not(tmp_path):
    (tmp_path / "empty.csv").write_text("")
    (tmp_path / "binary.csv").write_bytes(bytes(range(256)) * 4)
    (tmp_path / "header.csv").write_text(
        subprocess.run([FAIRPACK["fairpack2"], "-m", "2", "-r", "1", "--summary", "d1,d2"],
                       check=True, capture_output=True, text=True).stdout.splitlines()[0] + "\n")
    (tmp_path / "folder").mkdir()
    summary = ["fairpack2", "-m", "2", "-r", "1"]
    cases = [
        (summary + ["--output", "/dev/full"], 2, "'/dev/full' has no suffix of a format"),
        (summary + ["--output", "/dev/full", "--format", "png"], 1,
         "cannot write /dev/full: No space left on device"),
        (summary + ["--output", "/dev/null", "--format", "svg"], 0, ""),
        (summary + ["--output", "folder", "--format", "png"], 1,
         "cannot write folder: Is a directory"),
        (summary + ["--output", ".png"], 2, "'.png' has no suffix of a format"),
        (summary + ["--output", "a.png", "--format", "nothing"], 2, "format must be one of"),
        (summary + ["--output", "a.png", "--dpi", "12000"], 2, "dpi 12000 makes a picture of"),
        (summary + ["--output", "a.png", "--dpi", "0"], 2, "dpi must be a whole number"),
        (["--from", "empty.csv", "--output", "a.png"], 1, "empty.csv is not a CSV of --summary"),
        (["--from", "binary.csv", "--output", "a.png"], 1, "binary.csv is not a CSV of"),
        (["--from", "header.csv", "--output", "a.png"], 1, "header.csv holds a header and no row"),
        (["--from", "missing.csv", "--output", "a.png"], 1,
         "cannot read missing.csv: No such file or directory"),
    ]
    for args, status, said in cases:
        done = plot_command(*args, cwd=tmp_path)
        assert done.returncode == status, (args, done.stderr)
        if said:
            assert done.stderr.startswith("python3 -m fairpack.plot: " + said), done.stderr
        else:
            assert done.stderr == "", done.stderr
        assert "Traceback" not in done.stderr
    # Nothing was written but what the cases name, no file beside /dev.
    assert sorted(os.listdir(tmp_path)) == ["binary.csv", "empty.csv", "folder", "header.csv"]
    assert os.listdir(tmp_path / "folder") == []
    # To standard output, the picture's bytes.
    done = subprocess.run([sys.executable, "-m", "fairpack.plot", *summary, "--output", "-"],
                          cwd=tmp_path, capture_output=True, timeout=300,
                          env=dict(os.environ, PYTHONPATH=PACKAGE_FOLDER))
    assert done.returncode == 0 and done.stdout.startswith(b"\x89PNG")


def test_a_picture_that_cannot_be_written_whole_leaves_no_file(tmp_path):
    import resource
    (tmp_path / "kept.svg").write_text("the picture before")

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
    for name in ("new.svg", "kept.svg"):
        done = subprocess.run([sys.executable, "-m", "fairpack.plot", "fairpack4", "-m", "3", "-r",
                               "2", "--output", name], cwd=tmp_path, capture_output=True,
                              text=True, timeout=300, preexec_fn=small_files,
                              env=dict(os.environ, PYTHONPATH=PACKAGE_FOLDER))
        assert done.returncode == 1, done.stderr
        assert done.stderr.startswith(f"python3 -m fairpack.plot: cannot write {name}: "), \
            done.stderr
    assert sorted(os.listdir(tmp_path)) == ["kept.svg"]
    assert (tmp_path / "kept.svg").read_text() == "the picture before"



def test_a_long_title_is_broken_within_the_figure(tmp_path):
    s = fairpack.summary("fairpack4", 2, 2, by="d1,d2")
    title = "the share of cheaper decisions, " * 6
    fig = fairpack.plot.save(s, str(tmp_path / "t.png"), title=title)
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    box = fig._suptitle.get_window_extent(FigureCanvasAgg(fig).get_renderer())
    width, height = fig.get_size_inches() * fig.dpi
    assert 0 <= box.x0 and box.x1 <= width and box.y1 <= height
    assert fig._suptitle.get_text().replace("\n", " ") == title.strip()


def test_vs_maps_the_difference_from_a_setting_or_another_table(tmp_path):
    s = fairpack.summary("fairpack4", 3, 2, by="d1,d2", omega=[0.1, 0.5, 0.9], epsilon=0.05)
    maps = {m[0]["omega"]: m for m in fairpack.plot.grids(s)}
    fig = fairpack.plot.figure(s, vs={"omega": 0.5})
    panels = [ax for ax in fig.axes if ax.get_images()]
    # The setting it is taken from is no panel of its own.
    assert [ax.get_title() for ax in panels] == ["omega 0.1", "omega 0.9"]
    for ax, omega in zip(panels, (0.1, 0.9)):
        want = maps[np.float32(omega)][3] - maps[np.float32(0.5)][3]
        got = ax.get_images()[0].get_array().filled(np.nan)
        assert np.array_equal(got, want, equal_nan=True)
    low, high = panels[0].get_images()[0].get_clim()
    assert -low == high > 0  # a scale about 0
    # Another table's summary over other demands: every cell of either,
    # NaN where one has none.
    other = fairpack.summary("fairpack4", 2, 2, by="d1,d2", epsilon=0.05)
    [(_, o1, o2, ogrid)] = fairpack.plot.grids(other)
    half = fairpack.plot.grids(s[s["omega"] == np.float32(0.5)])
    [(_, d1s, d2s, grid)] = half
    [(_, a1, a2, diff)] = fairpack.plot._difference(half, fairpack.plot.grids(other))
    assert (list(a1), list(a2)) == (list(d1s), list(d2s))  # m = 3 reaches further
    assert np.array_equal(diff[:len(o1), :len(o2)], grid[:len(o1), :len(o2)] - ogrid,
                          equal_nan=True)
    assert np.isnan(diff[len(o1):, :]).all()
    # The command: from a setting, and from a CSV of --summary.
    (tmp_path / "other.csv").write_text(subprocess.run(
        [FAIRPACK["fairpack4"], "-m", "2", "-r", "2", "-e", "0.05", "--summary", "d1,d2"],
        check=True, capture_output=True, text=True).stdout)
    for vs in ("omega=0.5", "other.csv"):
        done = plot_command("fairpack4", "-m", "3", "-r", "2", "-o", "0.1,0.5,0.9", "-e", "0.05",
                            "--vs", vs, "--output", "d.svg", cwd=tmp_path)
        assert (done.returncode, done.stderr) == (0, "")
        said = "omega 0.5" if vs == "omega=0.5" else "fairpack4 -m 2 -r 2"
        assert f"less {said}'s" in (tmp_path / "d.svg").read_text()
    done = plot_command("fairpack4", "-m", "3", "-r", "2", "--vs", "omega=0.7", "--output",
                        "x.png", cwd=tmp_path)
    assert done.returncode == 2 and "vs names 0 of the sweep's settings" in done.stderr
