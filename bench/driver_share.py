#!/usr/bin/env python3
"""The driver's own instructions in a callgrind profile.

A function belongs to the driver when its source file lies under src/, to
the simulator when under sim/ (so the build must carry debug information).
The driver's share is what calls from outside the driver into it cost, less
what its calls into the simulator cost (the services it uses through their
tables: ports, pool, flash, buffer validation); calls from the driver into
the C library (memcpy and the like) stay the driver's, as the firmware build
has its own. Nested entries (the simulator calling back into the driver
inside a service) count once each.

    bench/driver_share.py CALLGRIND_OUT [ROOT]   prints the driver's instructions
ROOT is the source tree the binary was built from (the current directory by
default); paths are taken relative to it.
"""
import os
import re
import sys


def load(path):
    names = {"fl": {}, "fn": {}}
    calls = []  # (caller fn id, callee fn id, callee file, inclusive Ir)
    fn_file = {}
    fl = fn = cfl = cfn = None
    pending = None
    spec = re.compile(r"^(fl|fi|fe|fn|cfi|cfl|cfn)=(?:\((\d+)\))?\s*(.*)$")
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if pending is not None:
                parts = line.split()
                calls.append((fn, pending[0], pending[1], int(parts[1]) if len(parts) > 1 else 0))
                pending = None
                continue
            m = spec.match(line)
            if m:
                kind, ident, name = m.groups()
                table = "fl" if kind in ("fl", "fi", "fe", "cfi", "cfl") else "fn"
                key = ident if ident is not None else name
                if name:
                    names[table][key] = name
                if kind == "fl":
                    fl = key
                elif kind == "fn":
                    fn = key
                    fn_file.setdefault(fn, fl)
                    cfl = None
                elif kind in ("cfi", "cfl"):
                    cfl = key
                elif kind == "cfn":
                    cfn = key
                continue
            if line.startswith("calls="):
                pending = (cfn, cfl if cfl is not None else fl)
                cfl = None
    return names, calls, fn_file


def main():
    names, calls, fn_file = load(sys.argv[1])
    root = os.path.realpath(sys.argv[2] if len(sys.argv) > 2 else os.getcwd()) + "/"

    def where(fn_id, fallback=None):
        path = names["fl"].get(fn_file.get(fn_id, fallback), "")
        if path.startswith(root):
            path = path[len(root):]
        if path.startswith("src/"):
            return "driver"
        if path.startswith("sim/"):
            return "sim"
        return "other"

    entered = left = 0
    for caller, callee, callee_file, ir in calls:
        a, b = where(caller), where(callee, callee_file)
        if a != "driver" and b == "driver":
            entered += ir
        elif a == "driver" and b == "sim":
            left += ir
    print(entered - left)


if __name__ == "__main__":
    main()
