"""Maps of summaries and tables: a heatmap over d1 x d2 of any column, one
panel per setting of a sweep (omega, epsilon, rule; an omega x epsilon
sweep as a grid of them, its rows and columns named), or the difference of
each from another setting or another table's summary (vs), drawn with
matplotlib (python3-matplotlib) without a display.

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
import io
import math
import os
import stat
import sys
import tempfile
import warnings

import numpy as np

# What tells the maps of a summary apart: the run whose table it sums up
# (several runs' summaries concatenate) and the setting of the sweep.
RUN = ("program", "m", "r")
SETTINGS = RUN + ("omega", "epsilon", "rule")
DEMAND = ("d1", "d2")
# The columns of the trade-off, which a summary formed here reduces when
# the value is one of theirs (or --tradeoff asks for them).
TRADEOFF = ("best_meanpos", "best_totalfairness", "epsilon_min")
# A map's cells at most (d1 values x d2 values, every whole number between
# the least and the greatest of each), and a picture's pixels each way.
CELLS_MAX = 1 << 24
PIXELS_MAX = 1 << 15


class DataError(ValueError):
    """Data that no map can show: too many cells, or no summary at all."""


def _settings(rows, names):
    """Each row's setting (its values of names) numbered in the order the
    rows meet them, and the settings in that order: a NaN omega is one
    setting, however many rows hold it."""
    if not names:
        return np.zeros(len(rows), dtype=np.int64), [()]
    codes = []
    for name in names:
        column = rows[name]
        if column.dtype.kind == "f":
            # Every NaN one value (np.unique collapses them).
            column = np.where(np.isnan(column), np.nan, column)
        _, code = np.unique(column, return_inverse=True)
        codes.append(code.reshape(-1).astype(np.int64))
    key = np.stack(codes, axis=1)
    _, first, inverse = np.unique(key, axis=0, return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1)
    # Renumbered in the order met.
    met = np.argsort(first, kind="stable")
    number = np.empty_like(met)
    number[met] = np.arange(len(met))
    settings = [tuple(rows[name][first[k]] for name in names) for k in met]
    return number[inverse], settings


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
    rows = data if keep.all() else data[keep]
    if len(rows) == 0:
        raise ValueError("no scenario has that occupancy")
    setting_names = [s for s in SETTINGS if s in names] if summary else []
    # Each row's setting numbered in the order met, a NaN equal to a NaN.
    setting_of, settings = _settings(rows, setting_names)
    how = _reduced(value) if summary else "mean"
    # Every whole number from the least d to the greatest: each cell at its
    # value, a gap where nothing was summarised.
    d1_values = np.arange(int(rows["d1"].min()), int(rows["d1"].max()) + 1)
    d2_values = np.arange(int(rows["d2"].min()), int(rows["d2"].max()) + 1)
    if len(d1_values) * len(d2_values) > CELLS_MAX:
        raise DataError(f"a map of {len(d1_values)} x {len(d2_values)} cells (d1 x d2) is more "
                        f"than {CELLS_MAX} cells: draw a part of the demand")
    shape = (len(d1_values), len(d2_values))
    cells = shape[0] * shape[1]
    # A row's cell in its setting's grid, all grids one after the other.
    cell = (setting_of * cells + (rows["d1"].astype(np.int64) - d1_values[0]) * shape[1]
            + (rows["d2"].astype(np.int64) - d2_values[0]))
    v = rows[value].astype(np.float64)
    size = len(settings) * cells
    if how in ("min", "max"):
        # The extremes of each cell's rows, taken in order of cells.
        order = np.argsort(cell, kind="stable")
        sorted_cells = cell[order]
        starts = np.flatnonzero(np.r_[True, sorted_cells[1:] != sorted_cells[:-1]])
        reduce = np.fmin if how == "min" else np.fmax
        flat = np.full(size, np.nan)
        flat[sorted_cells[starts]] = reduce.reduceat(v[order], starts)
    else:
        weight = np.ones(len(rows))
        if summary and how == "mean":
            weight = rows["scenarios"].astype(np.float64)
        defined = ~np.isnan(v)
        total = np.bincount(cell[defined], weights=(v * weight)[defined], minlength=size)
        count = np.bincount(cell[defined], weights=weight[defined], minlength=size)
        with np.errstate(invalid="ignore", divide="ignore"):
            flat = total / count if how == "mean" else np.where(count > 0, total, np.nan)
    grid_of = flat.reshape(len(settings), *shape)
    return [(dict(zip(setting_names, setting)), d1_values, d2_values, grid_of[k])
            for k, setting in enumerate(settings)]


def _value_text(name, v):
    if name in ("rule", "program"):
        return f"{name} {v}"
    if name in ("m", "r"):
        return f"-{name} {int(v)}"
    return f"{name} {float(v):g}"


def _setting_text(setting, names=None):
    return ", ".join(_value_text(n, setting[n]) for n in (names or setting))


def _same(a, b):
    """Two values of a setting equal, a NaN equal to a NaN."""
    if isinstance(a, (float, np.floating)) and isinstance(b, (float, np.floating)):
        return a == b or (math.isnan(a) and math.isnan(b))
    return a == b


def _distinct(values):
    out = []
    for v in values:
        if not any(_same(v, w) for w in out):
            out.append(v)
    return out


def _run_text(setting):
    """The run a setting's summary is of, as its command line says it."""
    if not all(n in setting for n in RUN):
        return ""
    return f"{setting['program']} -m {int(setting['m'])} -r {int(setting['r'])}"


def _arranged(maps, columns):
    """Where each map goes: (rows, across, [(row, column)], row names,
    column names, the settings that vary). A sweep of omega by epsilon
    (every pair once, nothing else varying) is a grid, omega down and
    epsilon across; anything else is laid out in order, columns across."""
    settings = [s for s, _, _, _ in maps]
    names = list(settings[0]) if settings else []
    varying = [n for n in names if len(_distinct([s[n] for s in settings])) > 1]
    if set(varying) == {"omega", "epsilon"}:
        omegas = _distinct([s["omega"] for s in settings])
        epsilons = _distinct([s["epsilon"] for s in settings])
        places = [(next(i for i, o in enumerate(omegas) if _same(o, s["omega"])),
                   next(j for j, e in enumerate(epsilons) if _same(e, s["epsilon"])))
                  for s in settings]
        if len(set(places)) == len(places) == len(omegas) * len(epsilons):
            return (len(omegas), len(epsilons), places,
                    [_value_text("omega", o) for o in omegas],
                    [_value_text("epsilon", e) for e in epsilons], varying)
    across = max(1, min(len(maps), columns))
    down = math.ceil(len(maps) / across)
    return down, across, [divmod(k, across) for k in range(len(maps))], None, None, varying


def _difference(maps, others):
    """Each map less the other map of its setting (the same values of the
    settings both have; the other's only map where it has one): over every
    d1 and d2 of either, NaN where either has no value."""
    out = []
    for setting, d1s, d2s, grid in maps:
        if len(others) == 1:
            other = others[0]
        else:
            matching = [o for o in others
                        if all(_same(setting[n], o[0][n]) for n in o[0] if n in setting
                               and n not in RUN)]
            if len(matching) != 1:
                raise ValueError(f"vs has {len(matching)} maps of the setting "
                                 f"{_setting_text(setting)}: it needs one")
            other = matching[0]
        _, o1s, o2s, ogrid = other
        d1_all = np.arange(min(d1s[0], o1s[0]), max(d1s[-1], o1s[-1]) + 1)
        d2_all = np.arange(min(d2s[0], o2s[0]), max(d2s[-1], o2s[-1]) + 1)

        def placed(g, a, b):
            full = np.full((len(d1_all), len(d2_all)), np.nan)
            full[a[0] - d1_all[0]:a[-1] - d1_all[0] + 1, b[0] - d2_all[0]:b[-1] - d2_all[0] + 1] = g
            return full

        out.append((setting, d1_all, d2_all, placed(grid, d1s, d2s) - placed(ogrid, o1s, o2s)))
    return out


def _vs_maps(data, maps, vs, value, occupancy):
    """The maps vs names: another summary (or table) as its maps, or a
    setting of data's own sweep ({name: value}) as that map alone."""
    if isinstance(vs, dict):
        chosen = [m for m in maps if all(n in m[0] and _same(m[0][n], type(m[0][n])(v))
                                          for n, v in vs.items())]
        if len(chosen) != 1:
            raise ValueError(f"vs names {len(chosen)} of the sweep's settings "
                             f"({', '.join(f'{k}={v}' for k, v in vs.items())}): it names one")
        return chosen, _setting_text(chosen[0][0], list(vs))
    other = grids(vs, value, occupancy)
    return other, _run_text(other[0][0]) or "the other summary"


def _wrapped(text, fig, fontsize):
    """A title broken into lines no wider than the figure, at spaces: a
    line of this font takes about half its size a character."""
    import textwrap
    width_points = fig.get_size_inches()[0] * 72 - 24
    per_line = max(12, int(width_points / (0.55 * fontsize)))
    return "\n".join(textwrap.wrap(text, per_line, break_on_hyphens=False)) or text


def figure(data, value="alternative_share", occupancy=None, title=None, cmap="viridis",
           columns=3, panel_inches=4.0, vs=None):
    """A matplotlib Figure of the maps of data (as grids takes it): one
    panel per setting (an omega x epsilon sweep as a grid, its rows and
    columns named; else columns to a row, each panel titled by the settings
    that differ), one colour scale for all of them with its bar labelled
    value; axes d2 (across) and d1 (up); titled title (by default the run
    and the value), broken into lines within the figure's width. vs:
    another summary of the same grouping, or a setting of data's sweep as
    {name: value}: each panel then shows its value less vs's, on a scale
    about 0."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("fairpack.plot draws with matplotlib (Debian: python3-matplotlib)") \
            from None
    maps = grids(data, value, occupancy)
    against = None
    if vs is not None:
        other, against = _vs_maps(data, maps, vs, value, occupancy)
        maps = _difference(maps, other)
        if isinstance(vs, dict):
            maps = [m for m in maps if not all(_same(m[0][n], type(m[0][n])(v))
                                               for n, v in vs.items())] or maps
    down, across, places, row_names, column_names, varying = _arranged(maps, columns)
    fig = Figure(figsize=(panel_inches * across + 1.5, panel_inches * down + 1.25),
                 layout="constrained")
    axes = fig.subplots(down, across, squeeze=False)
    finite = np.concatenate([g[np.isfinite(g)] for _, _, _, g in maps] + [np.array([])])
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    if vs is not None:
        # A difference is shown about 0: one colour for none, two for its signs.
        reach = max(abs(low), abs(high)) or 1.0
        low, high = -reach, reach
        if cmap == "viridis":
            cmap = "RdBu_r"
    if low == high:
        low, high = low - 0.5, high + 0.5
    used = set(places)
    for r in range(down):
        for c in range(across):
            if (r, c) not in used:
                axes[r][c].set_axis_off()
    image = None
    shown = [n for n in varying if n not in ("omega", "epsilon")] if row_names else varying
    for (setting, d1_values, d2_values, grid), (r, c) in zip(maps, places):
        ax = axes[r][c]
        image = ax.imshow(grid, origin="lower", aspect="auto", cmap=cmap, vmin=low, vmax=high,
                          interpolation="nearest",
                          extent=(d2_values[0] - 0.5, d2_values[-1] + 0.5,
                                  d1_values[0] - 0.5, d1_values[-1] + 0.5))
        ax.set_xlabel("d2")
        ax.set_ylabel("d1")
        if row_names:
            # The grid's rows and columns named at its edges.
            if r == 0:
                ax.set_title(column_names[c], fontsize="medium")
            if c == 0:
                ax.set_ylabel(f"{row_names[r]}\n\nd1")
        elif shown:
            ax.set_title(_setting_text(setting, shown), fontsize="medium")
    label = value if against is None else f"{value} less {against}'s"
    fig.colorbar(image, ax=axes, label=label, shrink=0.9)
    if title is None:
        first = maps[0][0] if maps else {}
        run = _run_text(first) if all(n not in varying for n in RUN) else ""
        constant = [n for n in first if n not in varying and n not in RUN]
        title = (f"{run}: " if run else "") + f"{value} by d1 x d2"
        if against is not None:
            title += f", less {against}'s"
        if constant:
            title += f" ({_setting_text(first, constant)})"
    fontsize = 14.0
    fig.suptitle(_wrapped(title, fig, fontsize), fontsize=fontsize)
    return fig


def _format_of(fig, path, format):
    """The format a picture is written in: format, or the path's suffix."""
    formats = fig.canvas.get_supported_filetypes()
    if format is None:
        suffix = os.path.splitext(os.path.basename(path))[1][1:].lower()
        if suffix not in formats:
            raise ValueError(f"{path!r} has no suffix of a format this matplotlib writes "
                             f"({', '.join(sorted(formats))}): give the format (--format, "
                             "format=)")
        return suffix
    if format.lower() not in formats:
        raise ValueError(f"format must be one of {', '.join(sorted(formats))}, not {format!r}")
    return format.lower()


def save(data, path, dpi=100, format=None, **options):
    """Draws figure(data, **options) into path, exactly that path: PNG, SVG
    or any format matplotlib writes, by format or else by the path's suffix
    ("-": standard output). A regular file is written whole or not at all:
    the picture goes to a new file beside it, which then takes its name; a
    device or a FIFO is written as it is. Returns the Figure."""
    if not isinstance(dpi, (int, np.integer)) or dpi < 1:
        raise ValueError(f"dpi must be a whole number from 1, not {dpi!r}")
    fig = figure(data, **options)
    width, height = (float(v) * dpi for v in fig.get_size_inches())
    if max(width, height) > PIXELS_MAX:
        raise ValueError(f"dpi {dpi} makes a picture of {width:.0f} x {height:.0f} pixels, more "
                         f"than {PIXELS_MAX} each way")
    fmt = _format_of(fig, path, format if path != "-" else format or "png")
    if path == "-":
        picture = io.BytesIO()
        fig.savefig(picture, format=fmt, dpi=dpi)
        sys.stdout.buffer.write(picture.getvalue())
        sys.stdout.buffer.flush()
        return fig
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and stat.S_ISDIR(mode):
        raise IsADirectoryError(21, "Is a directory", path)
    if mode is not None and not stat.S_ISREG(mode):
        with open(path, "wb") as f:
            fig.savefig(f, format=fmt, dpi=dpi)
        return fig
    folder = os.path.dirname(path) or "."
    handle, part = tempfile.mkstemp(prefix=".plot-", dir=folder)
    try:
        with os.fdopen(handle, "wb") as f:
            fig.savefig(f, format=fmt, dpi=dpi)
            f.flush()
            os.fsync(f.fileno())
        # A new file is made with the permissions a user's new files get.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(part, (mode & 0o7777) if mode is not None else 0o666 & ~umask)
        os.replace(part, path)
    except BaseException:
        os.unlink(part)
        raise
    return fig


# The columns of --summary's CSV and their types: the settings and the
# least and greatest as the table prints them (float32), the rule, the
# counts and fields, the share and the means (float64).
def _csv_type(name):
    if name in ("omega", "epsilon") or name.endswith(("_min", "_max")):
        return "f4"
    if name == "rule":
        return "U8"
    if name == "program":
        return "U16"
    if name in ("alternative_share",) or name.endswith("_mean"):
        return "f8"
    return "i8"


def _read_csv(path):
    """The CSV of --summary as a summary array."""
    try:
        with open(path, "rb") as f:
            header = f.readline()
            try:
                names = header.decode("ascii").strip().split(",")
            except UnicodeDecodeError:
                names = []
            # Earlier summaries began at omega; a summary names its run first.
            settings = names[3:6] if names[:3] == list(RUN) else names[:3]
            if settings != ["omega", "epsilon", "rule"] or "scenarios" not in names:
                raise DataError(f"{path} is not a CSV of --summary: its first line is not the "
                                "header of one")
            dtype = [(n, _csv_type(n)) for n in names]
            try:
                with warnings.catch_warnings():
                    # A header alone is said below, not warned of.
                    warnings.simplefilter("ignore", UserWarning)
                    data = np.loadtxt(f, delimiter=",", dtype=dtype, ndmin=1, encoding="ascii")
            except (ValueError, UnicodeDecodeError) as e:
                raise DataError(f"{path} is not a CSV of --summary: {e}") from None
    except OSError as e:
        raise OSError(e.errno, f"cannot read {path}: {e.strerror}") from None
    if len(data) == 0:
        raise DataError(f"{path} holds a header and no row")
    return data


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
    parser.add_argument("--vs", help="a map of the difference: from a setting of the sweep "
                        "(omega=0.1, or omega=0.1,epsilon=0.05), or from another table's "
                        "summary (the CSV of its --summary d1,d2)")
    parser.add_argument("--title", help="the figure's title (default: the run's parameters)")
    parser.add_argument("--dpi", type=int, default=100)
    parser.add_argument("--output", required=True,
                        help="the picture, exactly this path (- for standard output): its "
                        "format by its suffix, .png, .svg, ..., or by --format")
    parser.add_argument("--format", help="the picture's format (png, svg, pdf, ...), whatever "
                        "the path's suffix")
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
        try:
            data = _read_csv(args.source)
        except (OSError, DataError) as e:
            print(f"{name}: {e.strerror if isinstance(e, OSError) else e}", file=sys.stderr)
            return 1
        # A summary names its run; one of an earlier version is titled by
        # its file's name.
        title = args.title or (None if "program" in data.dtype.names
                               else os.path.basename(args.source))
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
        title = args.title
        if title is None:
            title = f"{args.program} -m {args.m} -r {args.r}: {args.value} by d1 x d2"
            if args.vs:
                title += ", less {vs}'s"
            title += (", " + ", ".join(f"{k} = {v}" for k, v in occupancy.items()) if occupancy
                      else ", every occupancy")
    vs = None
    if args.vs and "=" in args.vs.split(",")[0]:
        vs = {}
        for item in args.vs.split(","):
            field, _, v = item.partition("=")
            if field not in SETTINGS[3:] or not v:
                parser.error(f"--vs takes a setting as omega=0.1 (omega, epsilon, rule), or "
                             f"a CSV of --summary, not {args.vs!r}")
            if field != "rule":
                try:
                    v = float(v)
                except ValueError:
                    parser.error(f"--vs: {field} takes a number, not {v!r}")
            vs[field] = v
    elif args.vs:
        try:
            vs = _read_csv(args.vs)
        except (OSError, DataError) as e:
            print(f"{name}: {e.strerror if isinstance(e, OSError) else e}", file=sys.stderr)
            return 1
    if title is not None and "{vs}" in title and not args.title:
        if isinstance(vs, dict):
            against = ", ".join(_value_text(k, v) for k, v in vs.items())
        else:
            against = _run_text(dict(zip(vs.dtype.names, vs[0]))) or os.path.basename(args.vs)
        title = title.replace("{vs}", against)
    try:
        save(data, args.output, dpi=args.dpi, format=args.format, value=args.value,
             occupancy=occupancy, title=title, vs=vs)
    except DataError as e:
        print(f"{name}: {e}", file=sys.stderr)
        return 1
    except ValueError as e:
        print(f"{name}: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"{name}: cannot write {args.output}: {e.strerror}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f"{name}: out of memory", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
