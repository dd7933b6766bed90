"""Maps of summaries and tables: a heatmap over d1 x d2 of any column, one
panel per setting of a sweep (omega, epsilon, rule), drawn with matplotlib
(python3-matplotlib) without a display.

    import fairpack, fairpack.plot
    s = fairpack.summary("fairpack4", 8, 2, by="d1,d2", omega=[0.1, 0.5, 0.9])
    fairpack.plot.save(s, "share.png", value="alternative_share",
                       title="fairpack4 -m 8 -r 2")

From the command line (the summary is formed by the engine, or read from
the CSV of --summary with --from):

    python3 -m fairpack.plot fairpack4 -m 8 -r 2 -o 0.1,0.5,0.9 \\
        --value alternative_share --output share.png
"""
import argparse
import math
import os
import sys

import numpy as np

SETTINGS = ("omega", "epsilon", "rule")
DEMAND = ("d1", "d2")
# The columns of the trade-off, which a summary formed here reduces when
# the value is one of theirs (or --tradeoff asks for them).
TRADEOFF = ("best_meanpos", "best_totalfairness", "epsilon_min")


def _is_occupancy(name):
    return name.startswith("o1_") or name.startswith("o2_")


def _reduced(value):
    """How a value of several groups becomes one: the extremes by their
    own, counts summed, means and shares weighed by the scenarios."""
    if value.endswith("_min"):
        return "min"
    if value.endswith("_max"):
        return "max"
    if value == "scenarios":
        return "sum"
    return "mean"


def grids(data, value="alternative_share", occupancy=None):
    """The maps of data: a list of (setting, d1 values, d2 values, grid),
    one per setting of the sweep in the order met, grid[i, j] the value at
    d1 values[i], d2 values[j] (NaN where there is no scenario).

    data: a summary (fairpack.summary, grouped by d1 and d2 at least) or a
    table (fairpack.table's records). occupancy: {field: value} keeps the
    rows of that occupancy; the occupancy fields not named are reduced (a
    summary's means and shares weighed by its scenarios, its extremes by
    their own; a table's column by its mean)."""
    names = data.dtype.names or ()
    for field in DEMAND:
        if field not in names:
            raise ValueError(f"a map is drawn over d1 x d2: the data have no {field} "
                             "(a summary by d1,d2 has)")
    summary = "scenarios" in names
    keys = [n for n in names if n in SETTINGS or n in DEMAND or _is_occupancy(n)]
    choices = [n for n in names if n not in keys]
    if value not in choices:
        raise ValueError(f"value must be one of {', '.join(choices)}, not {value!r}")
    keep = np.ones(len(data), dtype=bool)
    for field, wanted in (occupancy or {}).items():
        if field not in names or not _is_occupancy(field):
            raise ValueError(f"occupancy names the data's occupancy fields "
                             f"({', '.join(n for n in names if _is_occupancy(n)) or 'none'}), "
                             f"not {field!r}")
        keep &= data[field] == wanted
    rows = data[keep]
    if len(rows) == 0:
        raise ValueError("no scenario has that occupancy")
    if summary:
        settings = list(dict.fromkeys(tuple(r[s] for s in SETTINGS if s in names) for r in rows))
    else:
        settings = [()]
    how = _reduced(value) if summary else "mean"
    d1_values = np.unique(rows["d1"])
    d2_values = np.unique(rows["d2"])
    setting_names = [s for s in SETTINGS if s in names]
    out = []
    for setting in settings:
        these = rows
        for s, v in zip(setting_names, setting):
            these = these[these[s] == v]
        at = (np.searchsorted(d1_values, these["d1"]), np.searchsorted(d2_values, these["d2"]))
        v = these[value].astype(np.float64)
        shape = (len(d1_values), len(d2_values))
        if how in ("min", "max"):
            grid = np.full(shape, np.inf if how == "min" else -np.inf)
            (np.fmin if how == "min" else np.fmax).at(grid, at, v)
            grid[np.isinf(grid)] = np.nan
        else:
            weight = np.ones(len(these))
            if summary and how == "mean":
                weight = these["scenarios"].astype(np.float64)
            defined = ~np.isnan(v)
            where = (at[0][defined], at[1][defined])
            total = np.zeros(shape)
            count = np.zeros(shape)
            np.add.at(total, where, (v * weight)[defined])
            np.add.at(count, where, weight[defined])
            with np.errstate(invalid="ignore", divide="ignore"):
                grid = total / count if how == "mean" else np.where(count > 0, total, np.nan)
        out.append((dict(zip(setting_names, setting)), d1_values, d2_values, grid))
    return out


def _setting_text(setting):
    parts = []
    for name, v in setting.items():
        parts.append(f"{name} {v}" if name == "rule" else f"{name} {float(v):g}")
    return ", ".join(parts)


def figure(data, value="alternative_share", occupancy=None, title=None, cmap="viridis",
           columns=3, panel_inches=4.0):
    """A matplotlib Figure of the maps of data (as grids takes it): one
    panel per setting, columns to a row, one colour scale for all of them
    with its bar labelled value; axes d2 (across) and d1 (up); titled
    title (by default the value and the axes), each panel by its setting."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("fairpack.plot draws with matplotlib (Debian: python3-matplotlib)") \
            from None
    maps = grids(data, value, occupancy)
    across = min(len(maps), columns)
    down = math.ceil(len(maps) / across)
    fig = Figure(figsize=(panel_inches * across + 1.2, panel_inches * down + 0.8),
                 layout="constrained")
    axes = fig.subplots(down, across, squeeze=False)
    finite = np.concatenate([g[np.isfinite(g)] for _, _, _, g in maps] + [np.array([])])
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    if low == high:
        low, high = low - 0.5, high + 0.5
    image = None
    for k, ax in enumerate(axes.flat):
        if k >= len(maps):
            ax.set_axis_off()
            continue
        setting, d1_values, d2_values, grid = maps[k]
        image = ax.imshow(grid, origin="lower", aspect="auto", cmap=cmap, vmin=low, vmax=high,
                          interpolation="nearest",
                          extent=(d2_values[0] - 0.5, d2_values[-1] + 0.5,
                                  d1_values[0] - 0.5, d1_values[-1] + 0.5))
        ax.set_xlabel("d2")
        ax.set_ylabel("d1")
        if setting:
            ax.set_title(_setting_text(setting), fontsize="medium")
    fig.colorbar(image, ax=axes, label=value, shrink=0.9)
    fig.suptitle(title if title is not None else f"{value} by d1 x d2")
    return fig


def save(data, path, dpi=100, **options):
    """Draws figure(data, **options) into path: PNG, SVG or any format
    matplotlib writes, by the path's suffix. Returns the Figure."""
    fig = figure(data, **options)
    fig.savefig(path, dpi=dpi)
    return fig


def _read_csv(path):
    """The CSV of --summary as a summary array."""
    data = np.genfromtxt(path, delimiter=",", names=True, dtype=None, encoding="utf-8")
    return np.atleast_1d(data)


def _numbers(text, name):
    try:
        return [float(t) for t in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{name} takes numbers separated by commas, "
                                         f"not {text!r}") from None


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m fairpack.plot",
        description="A heatmap over d1 x d2 of a summary's column, a panel per setting.")
    parser.add_argument("program", nargs="?", help="fairpack4 or fairpack2 (not with --from)")
    parser.add_argument("-m", type=int, help="as the program's -m")
    parser.add_argument("-r", type=int, help="as the program's -r")
    parser.add_argument("-o", dest="omega", default="0.5", help="omega, or several: 0.1,0.5,0.9")
    parser.add_argument("-e", dest="epsilon", default="10000", help="epsilon, or several")
    parser.add_argument("--alternative", default="last", help="the rule, or several: last,fairest")
    parser.add_argument("--value", default="alternative_share",
                        help="the summary's column for the colour (default alternative_share; "
                        "best_meanpos_..., best_totalfairness_... and epsilon_min_... take "
                        "the trade-off's summary)")
    parser.add_argument("--tradeoff", action="store_true",
                        help="the summary formed here has the trade-off's columns too")
    parser.add_argument("--occupancy", default="",
                        help="one occupancy, as o1_1=0,o2_1=1 (default: all of them reduced)")
    parser.add_argument("--from", dest="source", help="the CSV of --summary d1,d2 (or more "
                        "fields) instead of a summary formed now")
    parser.add_argument("--title", help="the figure's title (default: the run's parameters)")
    parser.add_argument("--dpi", type=int, default=100)
    parser.add_argument("--output", required=True, help="the picture: .png, .svg, ...")
    args = parser.parse_args(argv)
    name = "python3 -m fairpack.plot"
    try:
        occupancy = {}
        for item in filter(None, args.occupancy.split(",")):
            field, _, v = item.partition("=")
            occupancy[field] = int(v)
    except ValueError:
        parser.error(f"--occupancy takes field=number pairs, not {args.occupancy!r}")
    if args.source:
        if args.program is not None:
            parser.error("--from reads a summary: no program with it")
        data = _read_csv(args.source)
        title = args.title or os.path.basename(args.source)
    else:
        if args.program is None or args.m is None or args.r is None:
            parser.error("a program, -m and -r are needed (or --from)")
        import fairpack
        try:
            omegas = _numbers(args.omega, "-o")
            epsilons = _numbers(args.epsilon, "-e")
        except argparse.ArgumentTypeError as e:
            parser.error(str(e))
        by = list(occupancy) + ["d1", "d2"]
        try:
            tradeoff = args.tradeoff or args.value.startswith(TRADEOFF)
            data = fairpack.summary(args.program, args.m, args.r, by=by, omega=omegas,
                                    epsilon=epsilons, alternative=args.alternative.split(","),
                                    tradeoff=tradeoff)
        except (ValueError, TypeError) as e:
            parser.error(str(e))
        title = args.title or (
            f"{args.program} -m {args.m} -r {args.r}: {args.value} by d1 x d2"
            + (", " + ", ".join(f"{k} = {v}" for k, v in occupancy.items()) if occupancy
               else ", every occupancy"))
    try:
        save(data, args.output, dpi=args.dpi, value=args.value, occupancy=occupancy, title=title)
    except ValueError as e:
        print(f"{name}: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"{name}: cannot write {args.output}: {e.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
