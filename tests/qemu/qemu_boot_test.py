#!/usr/bin/env python3
"""Boots QEMU's q35 board with our variable service as the only one in the
image and checks it from the firmware's shell and with smmvar:

  shell      dmpstore lists what smmvar put into the variable part; a setvar
             survives a restart (dmpstore and smmvar list show it); a delete
             too
  log        our start-up's lines and status codes on the debug port, in order
  damaged    a variable part with damaged areas still reaches the shell with a
             fresh store, and smmvar says what it found
  powercut   QEMU killed (SIGKILL) at random points of a setvar loop: every
             boot afterwards reaches the shell, every acknowledged write is kept

    qemu_boot_test.py --firmware-dir DIR --smmvar PATH [--rounds N] [--seed S]
                      [--keep DIR] TEST...

Exits 77 (skipped) when the VM firmware or QEMU is not installed.
"""

import argparse
import os
import random
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_boot as qb  # noqa: E402

G = qb.TEST_GUID
check = qb.Checks()


def dmpstore_variables(text):
    """{name: (attributes, hex data)} from a dmpstore listing of the test GUID."""
    out = {}
    current = None
    for line in (text or "").splitlines():
        m = re.match(r"Variable (\S+) '([0-9A-F-]+):(.*)' DataSize = 0x([0-9A-F]+)", line.strip())
        if m:
            current = m.group(3)
            out[current] = [m.group(1), ""]
            continue
        m = re.match(r"[0-9A-F]{8}: ((?:[0-9A-F]{2}[ -])+)", line.strip())
        if m and current is not None:
            out[current][1] += m.group(1).replace("-", " ").replace(" ", "")
    return {k: tuple(v) for k, v in out.items()}


def boot_line(name, seconds):
    print(f"      boot {name}: {seconds:.1f} s ({qb.accelerator()})")


def test_shell(board):
    board.init_vars(("QemuSeed", "NV,BS,RT", "5EED"))
    serial, log, t = board.boot(f"""
dmpstore -guid {G} >a fs0:\\before.txt
setvar QemuNew -guid {G} -nv -bs -rt =A1B2C3
""")
    boot_line("1", t)
    check("SMM variable service ready" in log, "the SMM driver started and handed over")
    before = dmpstore_variables(board.disk_file("before.txt"))
    check(before.get("QemuSeed") == ("NV+RT+BS", "5EED"), "dmpstore lists the variable smmvar put in")
    check("QemuNew" in board.listed(), "smmvar list shows the variable the shell set")

    serial, log, t = board.boot(f"""
dmpstore -guid {G} >a fs0:\\restarted.txt
dmpstore -d QemuSeed -guid {G}
""")
    boot_line("2", t)
    after = dmpstore_variables(board.disk_file("restarted.txt"))
    check(after.get("QemuNew") == ("NV+RT+BS", "A1B2C3"), "after a restart dmpstore shows the new variable")
    listed = board.listed()
    check("QemuSeed" not in listed and "QemuNew" in listed, "smmvar list: the deleted one is gone, the new one kept")

    serial, log, t = board.boot(f"dmpstore -guid {G} >a fs0:\\deleted.txt")
    boot_line("3", t)
    third = dmpstore_variables(board.disk_file("deleted.txt"))
    check(set(third) == {"QemuNew"}, "after another restart the shell sees the delete")


# What our start-up writes on the debug port, in this order.
START_UP = [
    r"\[smm board\] status codes, buffer validation, events and the ready gate installed: 0x0",
    r"\[smm flash\] flash device over the pflash part at 0xFFC00000, 0x84000 bytes: 0x0",
    r"\[boot-time half\] store areas: .*",
    r"\[boot-time half\] NvStoreHob: .*: 0x0",
    r"\[boot-time half\] NvramMailBox published: .*",
    r"\[smm board\] boot-time half ready: the variable driver may start \(0x0\)",
    r"\[smm board\] status code 0x1 0x3108001 instance 0x0",   # a fresh store area started
    r"\[smm board\] status code 0x1 0x3108002 instance 0x0",   # the defaults applied
    r"\[boot-time half\] SMM variable service ready: images copied 0x3, copy-back stop 0x0",
    r"\[boot-time half\] variable architectural protocols installed: 0x0",
    r"\[smm board\] event: end of DXE",
    r"\[smm board\] event: SMM ready to lock",
    r"\[smm board\] event: ready to boot: end of the pre-boot phase",
]


def in_order(log, patterns):
    lines = log.splitlines()
    i = 0
    for p in patterns:
        while i < len(lines) and not re.fullmatch(p, lines[i]):
            i += 1
        if i == len(lines):
            return p
        i += 1
    return None


def test_log(board):
    # An erased part: the driver starts a fresh area and applies its defaults.
    with open(board.vars, "wb") as f:
        f.write(b"\xff" * qb.VARS_PART_SIZE)
    serial, log, t = board.boot("echo started")
    boot_line("erased part", t)
    missing = in_order(log, START_UP)
    check(missing is None, f"start-up lines in order (first missing: {missing})")
    check(qb.reached_shell(serial), "the shell ran startup.nsh")
    print("      debug port log:\n" + "\n".join("        " + l for l in log.splitlines()))


def test_damaged(board):
    board.init_vars(("QemuSeed", "NV,BS,RT", "5EED"))
    rng = random.Random(30)
    with open(board.vars, "r+b") as f:
        for area in (0, 0x40000):
            f.seek(area)
            f.write(bytes(rng.getrandbits(8) for _ in range(0x200)))
    found = board.tool("info", check=False)
    said = (found.stdout + found.stderr).strip()
    print("      smmvar info on the damaged part: " + said)
    check(found.returncode != 0 and "no store area found" in said, "smmvar says it finds no store area")
    serial, log, t = board.boot(f"setvar QemuAfter -guid {G} -nv -bs =01\ndmpstore -guid {G} >a fs0:\\d.txt")
    boot_line("damaged part", t)
    check(qb.reached_shell(serial), "a damaged part still reaches the shell")
    check("status code 0x1 0x3108001" in log, "the driver started a fresh store area")
    seen = dmpstore_variables(board.disk_file("d.txt"))
    check(set(seen) == {"QemuAfter"}, "the fresh store serves new writes, the damaged store's variables are gone")
    serial, log, t = board.boot(f"dmpstore -guid {G} >a fs0:\\again.txt")
    boot_line("after the fresh store", t)
    check(set(dmpstore_variables(board.disk_file("again.txt"))) == {"QemuAfter"},
          "the fresh store survives a restart")


def test_powercut(board, rounds, seed):
    rng = random.Random(seed)
    board.init_vars()
    acked = set()
    for r in range(rounds):
        # Each round writes its own names, so a round's acknowledgements are
        # told apart from the earlier ones.
        script = f"""
for %a run (1 400)
  setvar Cut{r}x%a -guid {G} -nv -bs =0102030405060708
  if %lasterror% == 0 then
    echo acked Cut{r}x%a
  endif
endfor
"""
        delay = rng.uniform(0.0, 2.0)
        started = {}

        def kill_when(serial, elapsed):
            if b"acked" not in serial:
                return False
            started.setdefault("t", elapsed)
            return elapsed - started["t"] >= delay

        serial, log, t = board.boot(script, kill_when=kill_when)
        check(qb.reached_shell(serial), f"round {r}: the boot after the previous cut reached the shell")
        round_acked = set(re.findall(r"acked (Cut\d+x\d+)", serial))
        acked |= round_acked
        listed = board.listed()
        lost = sorted(acked - set(listed))
        check(not lost, f"round {r} (cut {delay:.2f} s into the loop, {len(round_acked)} acked): "
                        f"every acknowledged write kept (lost: {lost[:5]})")
    serial, log, t = board.boot(f"dmpstore -guid {G} >a fs0:\\final.txt")
    seen = dmpstore_variables(board.disk_file("final.txt"))
    check(qb.reached_shell(serial) and acked <= set(seen), "the last boot's shell sees every acknowledged write")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--firmware-dir", required=True)
    parser.add_argument("--smmvar", required=True)
    parser.add_argument("--code", help="a code image built before (default: build one)")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="work directory to keep (default: a temporary one, removed)")
    parser.add_argument("tests", nargs="+", choices=["shell", "log", "damaged", "powercut"])
    args = parser.parse_args(argv)
    if not os.path.exists(qb.STOCK_CODE) or shutil.which("qemu-system-x86_64") is None \
            or shutil.which("mformat") is None:
        print("skipped: the VM firmware, QEMU or mtools is not installed")
        return 77
    for name in args.tests:
        work = os.path.join(args.keep, name) if args.keep else None
        board = qb.scratch_board(args.firmware_dir, args.smmvar, code=args.code, keep=work)
        print(f"== {name} ({board.work})")
        try:
            if name == "powercut":
                test_powercut(board, args.rounds, args.seed)
            else:
                globals()["test_" + name](board)
        except qb.BootError as e:
            check(False, f"{name}: {e}")
        finally:
            if not args.keep:
                shutil.rmtree(board.work, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
