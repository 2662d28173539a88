#!/usr/bin/env python3
"""Checks of tools/fv_image.py on the installed VM firmware's code image: the
board image as scripts/qemu builds it (the firmware's variable-service files
out, ours in), and the refusals of damaged or impossible input.

    fv_image_test.py CODE.fd FIRMWARE-DIR

Exits 77 (skipped) when the code image is not installed.
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_boot as qb  # noqa: E402
from qemu_boot import ADDED, REMOVED  # noqa: E402
fv = qb.fv_image

TOOL = os.path.join(os.path.dirname(fv.__file__), "fv_image.py")
check = qb.Checks()


def volumes(image):
    """Every volume of the image with its files: {volume name: [(offset, file)]}."""
    out = {}
    for _, top in fv.find_volumes(image):
        for v, _, _ in fv.walk(top, 0, []):
            out[fv.guid_text(v.name) if v.name else "-"] = (v, list(v.files))
    return out


def names(image):
    return [f.ui_name() for v, files in volumes(image).values() for _, f in files]


def run(*args):
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True)


def main(code_path, firmware_dir):
    if not os.path.exists(code_path):
        print(f"skipped: {code_path} is not installed")
        return 77
    with open(code_path, "rb") as f:
        stock = f.read()
    adds = qb.added_files(firmware_dir)

    before = names(stock)
    for n in REMOVED:
        check(before.count(n) == 1, f"the stock image holds one {n}")

    with tempfile.TemporaryDirectory() as tmp:
        out_path = os.path.join(tmp, "code.fd")
        args = ["build", code_path, "--into", "DxeCore", "--output", out_path]
        for n in REMOVED:
            args += ["--remove", n]
        for n in ADDED:
            args += ["--add", os.path.join(firmware_dir, n)]
        r = run(*args)
        check(r.returncode == 0, f"the board image is built ({r.stderr.strip()})")
        with open(out_path, "rb") as f:
            built = f.read()

        # The listing reads every header and checksum again, nested volumes
        # through the new LZMA data included.
        r = run("list", out_path)
        check(r.returncode == 0, f"the built image lists ({r.stderr.strip()})")
        after = names(built)
        for n in REMOVED:
            check(n not in after, f"{n} is gone")
        for n, raw in zip(ADDED, adds):
            ui = n[:-4].replace("SmmVariableQemu", "SmmVariable")
            check(after.count(ui) == 1, f"{ui} is in the image once")
        check(len(built) == len(stock), "the image keeps its size")

        old, new = volumes(stock), volumes(built)
        check(set(old) == set(new), "the same volumes")
        for name, (v, files) in old.items():
            nv, nfiles = new[name]
            check(nv.length == v.length, f"volume {name} keeps its length")
            if any(f.kind == 0x06 for _, f in files):  # the pre-memory volume runs in place
                kept = [(o, bytes(f.name)) for o, f in files if f.kind != fv.FILETYPE_PAD and f.ui_name() not in REMOVED]
                now = [(o, bytes(f.name)) for o, f in nfiles if f.kind != fv.FILETYPE_PAD]
                check(kept == now, f"every file of {name} keeps its offset")
        # Removed bytes are gone: the pad files that took their place are erased.
        dxe = next(v for v, files in new.values() if any(f.ui_name() == "DxeCore" for _, f in files))
        for raw in adds:
            check(raw in dxe.serialise(), "each added file lies in the DXE volume byte for byte")
        for (o, f), (no, nf) in zip(old[fv.guid_text(dxe.name)][1], new[fv.guid_text(dxe.name)][1]):
            if f.ui_name() in REMOVED:
                check(o == no and nf.kind == fv.FILETYPE_PAD and set(nf.body) == {0xFF},
                      f"{f.ui_name()} is an erased pad file of its old size")

        # Refusals: a name the image lacks, a file that does not fit, a
        # damaged checksum, an added file that is no whole file.
        r = run("build", code_path, "--remove", "NoSuchDriver", "--output", os.path.join(tmp, "x.fd"))
        check(r.returncode != 0 and "NoSuchDriver" in r.stderr, "an unknown name is refused")
        check(not os.path.exists(os.path.join(tmp, "x.fd")), "a refused build writes nothing")
        big = fv.make_file(b"\x11" * 16, 0x07, 0, b"\0" * (0x700000), True)
        with open(os.path.join(tmp, "big.ffs"), "wb") as f:
            f.write(big)
        r = run("build", code_path, "--into", "DxeCore", "--add", os.path.join(tmp, "big.ffs"),
                "--output", os.path.join(tmp, "x.fd"))
        check(r.returncode != 0 and "no room" in r.stderr, "a file larger than the free space is refused")
        with open(os.path.join(tmp, "cut.ffs"), "wb") as f:
            f.write(adds[0][:-5])
        r = run("build", code_path, "--into", "DxeCore", "--add", os.path.join(tmp, "cut.ffs"),
                "--output", os.path.join(tmp, "x.fd"))
        check(r.returncode != 0, "a cut file is refused")
        r = run("build", code_path, "--into", "DxeCore", "--add", os.path.join(firmware_dir, ADDED[0]),
                "--add", os.path.join(firmware_dir, ADDED[0]), "--output", os.path.join(tmp, "x.fd"))
        check(r.returncode != 0 and "already holds" in r.stderr, "a file added twice is refused")
        # The reset-vector volume is stored plainly; damage its first file's type.
        sec_offset, sec = fv.find_volumes(stock)[-1]
        damaged = bytearray(stock)
        damaged[sec_offset + sec.files[0][0] + 18] ^= 0x01
        with open(os.path.join(tmp, "damaged.fd"), "wb") as f:
            f.write(damaged)
        r = run("list", os.path.join(tmp, "damaged.fd"))
        check(r.returncode != 0 and "checksum" in r.stderr, "a damaged file checksum is refused")
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
