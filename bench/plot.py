#!/usr/bin/env python3
"""Draws the benchmark figures as PNGs with gnuplot.

  bench/plot.py --after LABEL [--before LABEL] [--out bench/plots]

reads bench/results/LABEL.json (Google Benchmark) and LABEL-callgrind.json
(instruction counts) of each run and writes:
  lookup.png       GetVariable instructions against store size, index on and off
  query.png        QueryVariableInfo (which builds the compacted image) against
                   store size, and the flash cost of a compaction by store size
  flash_time.png   simulated flash time per operation, typical and worst case
  dbx.png          flash time and bytes programmed by each of the dbx update's
                   100 appends (LABEL-dbx-plain.dat, LABEL-dbx-signed.dat)
Figures the results do not hold are left out of the picture.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
SIZES = [100, 500, 1000, 1500, 2000]


def load(directory, label):
    counts, runs = {}, {}
    path = os.path.join(directory, label + "-callgrind.json")
    if os.path.exists(path):
        for entry in json.load(open(path)):
            counts[entry["name"]] = entry["instructions_per_call"]
    path = os.path.join(directory, label + ".json")
    if os.path.exists(path):
        for b in json.load(open(path))["benchmarks"]:
            runs[re.sub(r"/iterations:\d+$", "", b["name"])] = b
    return counts, runs


def series(counts, pattern):
    """(size, count) for every store size whose operation is measured."""
    return [(n, counts[pattern % n]) for n in SIZES if pattern % n in counts]


def write(directory, name, rows):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        for row in rows:
            f.write(" ".join(str(v) for v in row) + "\n")
    return path


def lines(directory, curves):
    """gnuplot plot clauses for the curves that have points."""
    out = []
    for i, (title, rows, style) in enumerate(curves):
        if rows:
            out.append("'%s' using 1:2 with linespoints %s title '%s'" % (write(directory, "c%d.dat" % i, rows), style, title))
    return ", ".join(out)


def gnuplot(script):
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--after", required=True)
    ap.add_argument("--before")
    ap.add_argument("--results", default=RESULTS)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "plots"))
    args = ap.parse_args()
    after_counts, after_runs = load(args.results, args.after)
    before_counts, before_runs = load(args.results, args.before) if args.before else ({}, {})
    if not after_counts and not after_runs:
        sys.exit("no results for %s in %s" % (args.after, args.results))
    os.makedirs(args.out, exist_ok=True)
    b, a = args.before or "", args.after
    head = "set terminal pngcairo size 900,560 font 'DejaVu Sans,10'\nset grid\nset key top left\n"

    with tempfile.TemporaryDirectory() as tmp:
        get = "GetVariable/lookup-%d/direct/"
        curves = [
            ("hit, index on (%s)" % a, series(after_counts, get + "index-on/hit"), "lw 2 pt 7 lc rgb '#1f77b4'"),
            ("miss, index on (%s)" % a, series(after_counts, get + "index-on/miss"), "lw 2 pt 5 lc rgb '#2ca02c'"),
            ("hit, index off (%s)" % a, series(after_counts, get + "index-off/hit"), "lw 2 pt 9 lc rgb '#d62728'"),
            ("miss, index off (%s)" % a, series(after_counts, get + "index-off/miss"), "lw 2 pt 11 lc rgb '#ff7f0e'"),
            ("hit, index on (%s)" % b, series(before_counts, get + "index-on/hit"), "dt 2 pt 6 lc rgb '#1f77b4'"),
            ("miss, index on (%s)" % b, series(before_counts, get + "index-on/miss"), "dt 2 pt 4 lc rgb '#2ca02c'"),
        ]
        plot = lines(tmp, curves)
        if plot:
            gnuplot(head + "set output '%s'\nset title 'GetVariable, direct call: instructions per call'\n"
                    "set xlabel 'variables in the store'\nset ylabel 'instructions (log scale)'\nset logscale y\n"
                    "set xrange [0:2100]\nplot %s\n" % (os.path.join(args.out, "lookup.png"), plot))

        query = "QueryVariableInfo/lookup-%d/direct"
        curves = [
            ("QueryVariableInfo (%s)" % a, series(after_counts, query), "lw 2 pt 7 lc rgb '#1f77b4'"),
            ("QueryVariableInfo (%s)" % b, series(before_counts, query), "dt 2 pt 6 lc rgb '#1f77b4'"),
        ]
        left = lines(tmp, curves)
        reclaim = []
        for name, run in sorted(after_runs.items()):
            m = re.match(r"SetVariable/comm/reclaim-full-store/(\d+)/(\d+)$", name)
            if m:
                reclaim.append((int(m.group(1)), int(m.group(2)), run["flash_ms_typ"], run["flash_ms_max"],
                                run["erases"]))
        reclaim.sort()
        if left or reclaim:
            script = (head.replace("900,560", "1200,600") + "set output '%s'\nset multiplot layout 1,2\n"
                      % os.path.join(args.out, "query.png"))
            if left:
                script += ("set title \"QueryVariableInfo: instructions per call\\n(it builds the compacted image "
                           "a reclaim writes)\"\nset xlabel 'variables in the store'\nset ylabel 'instructions (log "
                           "scale)'\nset logscale y\nset xrange [0:2100]\nplot %s\nunset logscale y\nset xrange [*:*]\n"
                           % left)
            if reclaim:
                data = write(tmp, "reclaim.dat", [('"%d KiB\\n%d live"' % (r[0], r[1]), r[2], r[3], r[4]) for r in reclaim])
                script += ("set title \"Compaction (the write that finds the store full, %s):\\nsimulated flash time\"\n"
                           "set xlabel ''\nset bmargin 4\nset ylabel 'ms'\nset style data histograms\nset style histogram cluster "
                           "gap 1\nset style fill solid 0.8 border -1\nset boxwidth 0.9\nset yrange [0:*]\n"
                           "plot '%s' using 2:xtic(1) title 'typical' lc rgb '#1f77b4', '' using 3 title 'worst "
                           "case' lc rgb '#d62728', '' using 0:2:(sprintf('%%d erases', $4)) with labels offset "
                           "0,1 notitle\n" % (a, data))
            gnuplot(script + "unset multiplot\n")

        ops = [("create", "SetVariable/comm/create"), ("update, changed", "SetVariable/comm/update-changed-data"),
               ("delete", "SetVariable/comm/delete"), ("append 16 B", "SetVariable/comm/append"),
               ("dbx append, plain", "DbxUpdate/256k-store/32k-dbx/plain"),
               ("dbx append, signed", "DbxUpdate/256k-store/32k-dbx/signed"),
               ("reclaim 64 KiB", "SetVariable/comm/reclaim-full-store/64/100"),
               ("reclaim 256 KiB", "SetVariable/comm/reclaim-full-store/256/100")]
        rows = [('"%s"' % t, after_runs[n]["flash_ms_typ"], after_runs[n]["flash_ms_max"]) for t, n in ops
                if n in after_runs and "flash_ms_typ" in after_runs[n]]
        if rows:
            data = write(tmp, "flash.dat", rows)
            gnuplot(head + "set output '%s'\nset title 'Simulated flash time per operation (NOR model, %s; dbx: "
                    "average of 100 appends)'\nset ylabel 'ms (log scale)'\nset logscale y\nset yrange [0.1:*]\n"
                    "set style data histograms\nset style histogram cluster gap 1\nset style fill solid 0.8 border "
                    "-1\nset boxwidth 0.9\nset xtics rotate by -25\nplot '%s' using 2:xtic(1) title 'typical' lc rgb "
                    "'#1f77b4', '' using 3 title 'worst case' lc rgb '#d62728'\n"
                    % (os.path.join(args.out, "flash_time.png"), a, data))
        traces = [(t, os.path.join(args.results, "%s-dbx-%s.dat" % (a, t))) for t in ("signed", "plain")]
        traces = [(t, p) for t, p in traces if os.path.exists(p)]
        if traces:
            typ = ", ".join("'%s' using 1:4 with linespoints pt 7 ps 0.6 title 'flash ms, typical (%s)'" % (p, t)
                            for t, p in traces)
            size = ", ".join("'%s' using 1:($2/1024) with lines lw 2 title 'KiB programmed (%s)'" % (p, t)
                             for t, p in traces)
            gnuplot(head.replace("900,560", "1000,700") + "set output '%s'\nset multiplot layout 2,1\n"
                    "set title 'dbx update: 100 single-hash appends to a 32 KiB dbx on the 256 KiB store (%s)'\n"
                    "set ylabel 'ms (log scale)'\nset logscale y\nset xrange [0:101]\nset key top right\n"
                    "plot %s\nunset logscale y\nset title 'the same appends: bytes programmed "
                    "(the spikes: the append that compacts, 64 erases)'\nset xlabel 'append'\nset ylabel 'KiB'\n"
                    "set yrange [0:*]\nset key bottom right\nplot %s\nunset multiplot\n" % (os.path.join(args.out, "dbx.png"), a, typ, size))
    print("plots: %s" % args.out)


if __name__ == "__main__":
    main()
