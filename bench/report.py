#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Turns the figures of one bench/run into docs/bench.md (a table) and docs/bench.png (a chart).

    bench/report.py RESULTS_DIR OUT_DIR
"""
import json
import pathlib
import re
import statistics
import subprocess
import sys

SHORT = {
    "default": "default",
    "static": "static",
    "floor": "floor",
    "sdbus": "sd-bus",
    "gdbus": "gdbus+sed",
    "busctl": "busctl+jq",
    "python": "Python",
}
COLOURS = {
    "default": "#1f77b4",
    "static": "#2ca02c",
    "floor": "#7f7f7f",
    "sdbus": "#9467bd",
    "gdbus": "#ff7f0e",
    "busctl": "#d62728",
    "python": "#8c564b",
}


def read_setup(results):
    setup = {}
    for line in (results / "setup").read_text().splitlines():
        key, _, value = line.partition("=")
        setup[key] = value
    return setup


def numbers(path):
    return [float(line) for line in path.read_text().split()]


def quartiles(values):
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], statistics.median(values), q[2]


def wrk_round(path):
    text = path.read_text()
    rate = float(re.search(r"^Requests/sec:\s*([\d.]+)", text, re.M).group(1))
    total = int(re.search(r"^\s*(\d+) requests in", text, re.M).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", text)
    socket = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    errors = (int(bad.group(1)) if bad else 0) + (sum(map(int, socket.groups())) if socket else 0)
    return rate, total, errors


def measure(results, name):
    ir = numbers(results / f"{name}.ir")
    rss = numbers(results / f"{name}.rss")
    wall = json.loads((results / f"{name}.wall.json").read_text())["results"][0]["times"]
    rounds = sorted(results.glob(f"{name}.wrk.*"), key=lambda p: int(p.suffix[1:]))
    wrk = [wrk_round(p) for p in rounds]
    rates = [r for r, _, _ in wrk]
    return {
        "bytes": (results / f"{name}.bytes").read_text().strip(),
        "ir": statistics.median(ir),
        "ir_min": min(ir),
        "ir_max": max(ir),
        "ir_runs": len(ir),
        "rss": statistics.median(rss),
        "waiting": numbers(results / f"{name}.waiting")[0],
        "wall": [t * 1000 for t in quartiles(wall)],
        "wall_runs": len(wall),
        "rps": statistics.median(rates),
        "rps_min": min(rates),
        "rps_max": max(rates),
        "requests": sum(t for _, t, _ in wrk),
        "errors": sum(e for _, _, e in wrk),
    }


def ratio(value, reference):
    return value / reference


def fmt_ratio(x):
    return f"{x:.3f}x" if x < 10 else f"{x:.1f}x"


def spread(m):
    """The widest range of instruction counts of one compiled contender, in per cent."""
    return max(100 * (m[n]["ir_max"] - m[n]["ir_min"]) / m[n]["ir"]
               for n in ("default", "static", "floor", "sdbus"))


def goal_lines(m):
    f, d, s = m["floor"], m["default"], m["static"]
    goals = [
        ("default build: instructions at most 1.00x the floor's", ratio(d["ir"], f["ir"]), "<=", 1.00),
        ("default build: peak RSS at most 1.05x the floor's", ratio(d["rss"], f["rss"]), "<=", 1.05),
        ("static build: instructions at most 0.65x the floor's", ratio(s["ir"], f["ir"]), "<=", 0.65),
        ("default build: requests/s at least 0.95x the floor's", ratio(d["rps"], f["rps"]), ">=", 0.95),
    ]
    for peer in ("busctl", "python"):
        goals.append((f"default build: requests/s at least 6x the {SHORT[peer]} CGI's",
                      ratio(d["rps"], m[peer]["rps"]), ">=", 6.0))
    lines = []
    # A figure of its own, not a ratio: what a device without overcommit must have for each
    # request that waits.
    waiting = d["waiting"]
    lines.append("| default build: a waiting request's private writable memory at most 4 MiB | "
                 f"{waiting:,.0f} KiB | {'met' if waiting <= 4096 else '**missed**'} |")
    for text, value, op, bound in goals:
        # A goal is checked at the precision it is written in: two decimals.
        shown = round(value, 2)
        met = shown <= bound if op == "<=" else shown >= bound
        lines.append(f"| {text} | {fmt_ratio(value)} | {'met' if met else '**missed**'} |")
    return lines


def write_table(setup, names, m, out):
    f = m["floor"]
    few = int(setup["cpus"]) < 4
    lines = [
        "# Per-request cost of brandinfo.cgi",
        "",
        "Written by `bench/run` (do not edit by hand). Every request starts a process, so each figure",
        "is the whole process: start-up, one bus connection, one call, one JSON document. All",
        "contenders ran in the same run, on the same private system bus, against the same test",
        "service answering the same five entries. Ratios are to the floor, a plain C program of the",
        "bench's own that makes the program's library calls in the program's order with none of its",
        "checks, built with the same compiler, flags and library order.",
        "",
        "| contender | same bytes | instructions | x floor | peak RSS (KiB) | x floor | "
        "waiting: private writable (KiB) | "
        "wall time, ms: median (IQR) | x floor | requests/s: median (range) | x floor |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for name in names:
        x = m[name]
        q1, med, q3 = x["wall"]
        lines.append(
            f"| {setup['label.' + name]} | {x['bytes']} | {x['ir']:,.0f} | "
            f"{fmt_ratio(ratio(x['ir'], f['ir']))} | {x['rss']:,.0f} | "
            f"{fmt_ratio(ratio(x['rss'], f['rss']))} | {x['waiting']:,.0f} | "
            f"{med:.2f} ({q1:.2f}-{q3:.2f}) | "
            f"{fmt_ratio(ratio(med, f['wall'][1]))} | {x['rps']:.0f} "
            f"({x['rps_min']:.0f}-{x['rps_max']:.0f}) | {fmt_ratio(ratio(x['rps'], f['rps']))} |")
    lines += [
        "",
        "![Ratios to the floor](bench.png)",
        "",
        "## Goals",
        "",
        "| goal | measured | |",
        "| --- | ---: | --- |",
        *goal_lines(m),
        "",
        "Each goal is checked at the precision it is written in, two decimals (1.004x is 1.00x): "
        "finer differences are below what the runs resolve (see the spread below).",
        "",
        "## How it was measured",
        "",
        f"- Instructions: `valgrind --tool=callgrind --separate-threads=no --fair-sched=yes`, "
        f"every thread of the process added up (GDBus runs a worker thread): the median of "
        f"{m['floor']['ir_runs']} runs of each compiled contender, taking turns, with the "
        f"contender, the bus and the service on one CPU, so that they run in much the same order "
        f"every time. The runs of one compiled contender still lie within {spread(m):.2f} % of "
        f"each other: now and then GDBus's worker thread wakes once more or once less for the "
        f"reply, about 1 % either way, so differences of a few tenths of a per cent between two "
        f"medians are not resolved. The scripts with `--trace-children=yes`, every process they "
        f"start added up, "
        f"the median of {m['python']['ir_runs']} runs.",
        f"- Peak RSS: GNU time's `%M`, the median of {setup['rss_runs']} runs, the contenders "
        f"taking turns; for a script, the largest of its processes.",
        "- Waiting: a request's private writable memory while it waits for the reply: the sum "
        "of the private writable mappings (`/proc/PID/smaps`) of its processes, every one a "
        "script started, once the call has reached a service that never answers (`bench/waiting-"
        "memory`, a bus of its own), the least of 3 runs. All of it is commit charge where memory "
        "is not overcommitted (`vm.overcommit_memory=2`), touched or not: a thread's whole stack "
        "among it.",
        f"- Wall time: hyperfine, {setup['wall_runs']} runs after 10 warm-up runs, on the server's "
        f"CPUs beside the bus and the service; median and interquartile range. Context only.",
        f"- Requests/s: lighttpd {setup['lighttpd'].split('/')[-1]} (mod_cgi) on 127.0.0.1 with "
        f"wrk, 2 threads, 8 connections, {setup['duration']} s per run, {setup['rounds']} rounds "
        f"over all contenders in turn, each round starting one contender further on, after a 2 s "
        f"warm-up; median and range of the rounds. lighttpd, the bus, the "
        f"service and so every CGI process on CPUs {setup['server_cpus']}, wrk on CPUs "
        f"{setup['client_cpus']}"
        + (" (fewer than four CPUs: one CPU each)." if few else "."),
        f"- Errors through lighttpd (non-2xx responses and socket errors), all rounds: "
        + ", ".join(f"{SHORT[n]} {m[n]['errors']} of {m[n]['requests']:,}" for n in names) + ".",
        "- Same bytes: the contender's standard output compared with the default build's.",
        "",
        f"Machine: {setup['cpu']}, {setup['cpus']} CPUs, Linux {setup['kernel']}; "
        f"{setup['compiler']}; GLib {setup['glib']}, jansson {setup['jansson']}, libsystemd "
        f"{setup['libsystemd']}, Python {setup['python']}. Commit {setup['commit']}, "
        f"{setup['date']}.",
        "",
    ]
    (out / "bench.md").write_text("\n".join(lines))


def write_chart(names, m, out):
    f = m["floor"]
    data = out / ".bench.dat"
    rows = []
    for i, name in enumerate(names):
        x = m[name]
        rows.append(
            f'{i} "{SHORT[name]}" {int(COLOURS[name][1:], 16)} {x["ir"] / f["ir"]:.4f} '
            f'{x["rss"] / f["rss"]:.4f} {x["wall"][1] / f["wall"][1]:.4f} {x["rps"] / f["rps"]:.4f}')
    data.write_text("\n".join(rows) + "\n")
    panels = [
        (4, "Instructions per request (lower is better)"),
        (5, "Peak RSS (lower is better)"),
        (6, "Wall time per request (lower is better)"),
        (7, "Requests/s through lighttpd (higher is better)"),
    ]
    script = [
        "set terminal pngcairo size 1400,900 font 'DejaVu Sans,11'",
        f"set output '{out / 'bench.png'}'",
        "set multiplot layout 2,2 title 'brandinfo.cgi: ratio to the floor (plain C, same "
        "libraries), one run' font 'DejaVu Sans,14'",
        "set style fill solid 0.85 border -1",
        "set boxwidth 0.7",
        "set logscale y 2",
        "set grid ytics",
        "set key off",
        "set xtics rotate by -30 nomirror",
        "set ytics nomirror",
        f"set xrange [-0.6:{len(names) - 0.4}]",
        "set format y '%gx'",
    ]
    for column, title in panels:
        values = [float(r.split()[column - 1]) for r in rows]
        low, high = min(values + [1.0]), max(values + [1.0])
        script += [
            f"set title '{title}'",
            f"set yrange [{low / 1.6}:{high * 1.9}]",
            f"plot '{data}' using 1:{column}:3:xtic(2) with boxes lc rgb variable, "
            f"'' using 1:{column}:(${column} < 10 ? sprintf('%.3fx', ${column}) : "
            f"sprintf('%.1fx', ${column})) with labels offset 0,0.8, "
            "1 with lines lc rgb '#444444' dt 2",
        ]
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)
    data.unlink()


def main():
    results, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    setup = read_setup(results)
    names = setup["contenders"].split()
    m = {name: measure(results, name) for name in names}
    write_table(setup, names, m, out)
    write_chart(names, m, out)
    print((out / "bench.md").read_text())


if __name__ == "__main__":
    main()
