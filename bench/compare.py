#!/usr/bin/env python3
"""Compares two result files of scripts/bench (Google Benchmark JSON, or the
callgrind JSON): for every benchmark both hold, the ratio new/old of its time
and of each counter. Usage: compare.py OLD.json NEW.json"""
import json
import sys


def load(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    if isinstance(data, list):  # callgrind.sh output
        for r in data:
            rows[r["name"]] = {k: r[k] for k in ("instructions_per_call", "driver_instructions_per_call") if k in r}
        return rows
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        figures = {"real_time": b["real_time"]}
        for k, v in b.items():
            if isinstance(v, (int, float)) and k not in (
                    "real_time", "cpu_time", "iterations", "repetitions", "repetition_index", "threads",
                    "family_index", "per_family_instance_index"):
                figures[k] = v
        rows[b["name"]] = figures
    return rows


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    old, new = load(sys.argv[1]), load(sys.argv[2])
    for name in old:
        if name not in new:
            continue
        parts = []
        for k, v in old[name].items():
            w = new[name].get(k)
            if w is None:
                continue
            ratio = "=" if v == w else ("n/a" if v == 0 else f"{w / v:.3f}")
            parts.append(f"{k} {ratio}")
        print(f"{name}: " + ", ".join(parts))
    for name in new:
        if name not in old:
            print(f"{name}: new")


if __name__ == "__main__":
    main()
