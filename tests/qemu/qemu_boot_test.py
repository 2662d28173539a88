#!/usr/bin/env python3
"""Boots QEMU's q35 board with our variable service as the only one in the
image and checks it from the firmware's shell and with smmvar:

  shell      dmpstore lists what smmvar put into the variable part; a setvar
             survives a restart (dmpstore and smmvar list show it); a delete
             too
  log        our start-up's lines and status codes on the debug port, in order
  damaged    a variable part with damaged areas still reaches the shell with a
             fresh store, and smmvar says what it found
  powercut   QEMU killed (SIGKILL) at random points of a setvar loop that
             updates twenty variables (compaction included): every boot
             afterwards reaches the shell, every variable holds its last
             acknowledged value or the one in flight
  runtime    an EFI application leaves boot services, sets an (identity)
             virtual address map and uses the four services at runtime: the
             runtime rules hold and its write is in the variable part
  attack     requests crafted with the shell's mm command in the boot-time
             half's communication buffer, and the buffer's address pointed
             into SMRAM: each refused with the status the simulator gives

    qemu_boot_test.py --firmware-dir DIR --smmvar PATH [--rounds N] [--seed S]
                      [--keep DIR] TEST...

Exits 77 (skipped) when the VM firmware or QEMU is not installed.
"""

import json
import os
import random
import re
import shutil
import struct
import sys
import uuid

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
    r"\[smm board\] status codes, buffer validation, SMM runtime services, events and the ready gate installed: 0x0",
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


def stored_tag(board, name):
    """The tag at the front of a power-cut variable's value, or None."""
    r = board.tool("--json", "get", name, "--guid", G, check=False)
    if r.returncode != 0:
        return None
    return bytes.fromhex(json.loads(r.stdout)["data"]).decode("latin-1").split("-")[0]


def test_powercut(board, rounds, seed):
    # Twenty variables updated over and over with 200-byte values, so the
    # store fills with old records and is compacted every round or two.
    rng = random.Random(seed)
    board.init_vars()
    names, per_round = 20, 30
    pad = "x" * 600
    last = {}  # name -> the tag of its last acknowledged value
    areas = []  # the area each boot started from: a change is a compaction
    for r in range(rounds):
        script = f"""
for %a run (1 {per_round})
  for %b run (1 {names})
    setvar Up%b -guid {G} -nv -bs ="r{r}a%ab%b-{pad}"
    if %lasterror% == 0 then
      echo acked r{r}a%ab%b
    endif
  endfor
endfor
"""
        delay = rng.uniform(0.0, 8.0)
        serial, log, t = board.boot(script, kill_when=qb.kill_after_ack(delay))
        check(qb.reached_shell(serial), f"round {r}: the boot after the previous cut reached the shell")
        area = re.search(r"image of the (\w+) area", log)
        areas.append(area.group(1) if area else "?")
        # A line the cut broke off is no acknowledgement: only whole lines count.
        acks = re.findall(r"acked (r\d+a(\d+)b(\d+))\r?\n", serial)
        for tag, _, b in acks:
            last[f"Up{b}"] = tag
        # The write after the last acknowledged one may have been in flight.
        a, b = (int(acks[-1][1]), int(acks[-1][2])) if acks else (1, 0)
        a, b = (a, b + 1) if b < names else (a + 1, 1)
        in_flight = (f"Up{b}", f"r{r}a{a}b{b}")
        wrong = []
        for name, tag in sorted(last.items()):
            got = stored_tag(board, name)
            if got != tag and (name, got) != in_flight:
                wrong.append(f"{name}: {got}, acknowledged {tag}")
        check(not wrong, f"round {r} (cut {delay:.2f} s into the loop, {len(acks)} acked): every variable holds "
                         f"its last acknowledged value or the one in flight {wrong[:3]}")
    serial, log, t = board.boot(f"dmpstore -guid {G} >a fs0:\\final.txt")
    seen = dmpstore_variables(board.disk_file("final.txt"))
    check(qb.reached_shell(serial) and set(last) <= set(seen), "the last boot's shell sees every variable written")
    print(f"      areas the boots started from: {' '.join(areas)} "
          f"({sum(a != b for a, b in zip(areas, areas[1:]))} compactions between boots)")


def test_runtime(board):
    board.init_vars()
    app = os.path.join(board.firmware_dir, "QemuRuntimeCheck.efi")
    serial, log, t = board.boot("fs0:\\QemuRuntimeCheck.efi", files=[app])
    boot_line("runtime", t)
    lines = [l for l in log.splitlines() if l.startswith("[runtime check]")]
    print("\n".join("      " + l for l in lines))
    check(any("ExitBootServices: 0x0" in l for l in lines), "the application left boot services")
    check("[boot-time half] exit boot services: runtime notice sent, 0x0" in log, "the runtime notice was sent")
    check("[boot-time half] exit boot services: NV lock armed, 0x0" in log, "the NV lock was armed for the OS")
    check("[smm board] event: exit boot services: setup variables locked" in log,
          "the SMM core's exit-boot-services protocol came")
    check("[runtime check] done: 0x0 failures" in log and not any("FAIL" in l for l in lines),
          "every runtime check held")
    listed = board.listed()
    check("RtAfter" in listed and "RtBefore" in listed and "RtBootOnly" in listed,
          "smmvar lists what was written before and after the end of boot services")


VARIABLE_HANDLER = uuid.UUID("45AC8863-E3FA-4A38-A23C-00BCD10CBD50").bytes_le
EFI_INVALID_PARAMETER = 0x8000000000000002


def crafted(message):
    """The u64 words of a communication buffer: the variable handler's GUID,
    the message length, the message (padded to whole words)."""
    raw = VARIABLE_HANDLER + struct.pack("<Q", len(message)) + message
    raw += bytes(-len(raw) % 8)
    return struct.unpack(f"<{len(raw) // 8}Q", raw)


def get_variable(name, data_size, name_size=None):
    n = (name + "\0").encode("utf-16-le")
    return struct.pack("<Q16sIIQQ", 0xC000000000000000, uuid.UUID(G).bytes_le, 0, 0,
                       len(n) if name_size is None else name_size, data_size) + n


def test_attack(board):
    board.init_vars(("QemuSeed", "NV,BS,RT", "5EED"), ("QemuBootOnly", "NV,BS", "01"))
    serial, log, t = board.boot("echo learning the addresses")
    m = re.search(r"communication buffer (0x[0-9A-F]+) of 0x[0-9A-F]+ bytes, its SMM address kept at (0x[0-9A-F]+)",
                  log)
    smram = [int(x, 16) for x in re.findall(r"\[smm board\] SMRAM (0x[0-9A-F]+) \+", log)]
    check(m is not None and smram, "the boot-time half says where its buffer is")
    buffer, pointer = int(m.group(1), 16), int(m.group(2), 16)
    page = buffer + 0x8000  # inside the buffer, past any request the shell's own calls build

    # The SMM core hands the handler the size of the request the shell's own
    # call built, and the shell makes several calls for each command line (its
    # environment lookups come first), each of which now reaches the crafted
    # request: the first, a lookup of 78 bytes, is served and writes its
    # status; the later ones find that status where a command should be and
    # are refused. So every crafted request is 78 bytes, and the outcome is
    # read from the fields a served request changes: DataSize at 40 and the
    # data. A request refused leaves them as they were.
    length = 78
    cases = [  # (name, message, DataSize afterwards, data afterwards)
        ("a variable read by hand", get_variable("QemuSeed", length - 48 - 18), 2, "5EED"),
        ("data size past the message", get_variable("QemuSeed", 0x100000), 0x100000, None),
        ("name size past the message", get_variable("QemuSeed", 12, name_size=0xFFFFFFFFFFFFFFFE), 12, None),
        ("odd name size", get_variable("QemuSeed", 13, name_size=17), 13, None),
        ("runtime notice with bytes after it", struct.pack("<Q", 0xC000000000000005), None, None),
    ]
    lines = []
    for i, (name, message, _, _) in enumerate(cases):
        message += bytes(length - len(message))
        for k, word in enumerate(crafted(message)):
            lines.append(f"mm {page + 8 * k:X} -w 8 {word:X} -n")
        lines.append(f"mm {pointer:X} -w 8 {page:X} -n")
        lines.append(f"echo case {i}")
        lines.append(f"mm {pointer:X} -w 8 {buffer:X} -n")
        for k in range(10):
            lines.append(f"mm {page + 24 + 8 * k:X} -w 8 -n >>a fs0:\\case{i}.txt")
    # The whole request inside SMRAM: the SMM core does not hand it on.
    lines.append(f"mm {pointer:X} -w 8 {smram[0]:X} -n")
    lines.append(f"setvar QemuInSmram -guid {G} -nv -bs =01")
    lines.append(f"mm {pointer:X} -w 8 {buffer:X} -n")
    lines.append(f"setvar QemuAfter -guid {G} -nv -bs =02")
    lines.append(f"dmpstore -guid {G} >a fs0:\\after.txt")
    serial, log2, t = board.boot("\n".join(lines))
    boot_line("attacks", t)
    check(f"communication buffer {m.group(1)}" in log2 and f"kept at {m.group(2)}" in log2,
          "the attack boot has the buffer where the first boot had it")
    firsts = re.findall(r"a request of (0x[0-9A-F]+) bytes goes to", log2)
    check(len(firsts) >= len(cases) and int(firsts[0], 16) == length,
          f"the first call after each redirection is {length} bytes long ({firsts[:3]})")
    for i, (name, message, data_size, data) in enumerate(cases):
        words = [int(x, 16) for x in re.findall(r"0x([0-9A-F]{16})", board.disk_file(f"case{i}.txt") or "")]
        if len(words) != 10:
            check(False, f"{name}: the buffer was read back")
            continue
        raw = struct.pack("<10Q", *words)
        if data_size is not None:
            check(words[5] == data_size, f"{name}: DataSize {words[5]:#x} afterwards, want {data_size:#x}")
        if data is not None:
            check(raw[48 + 18:48 + 20] == bytes.fromhex(data), f"{name}: the data came back in the buffer")
    seen = dmpstore_variables(board.disk_file("after.txt"))
    check("QemuInSmram" not in seen, "a request inside SMRAM wrote nothing")
    check("QemuAfter" in seen and "QemuSeed" in seen, "the service works on after the attacks")
    check("QemuBootOnly" in seen, "the runtime notice with bytes after it was refused: boot-only variables still show")


TESTS = {
    "shell": lambda board, args: test_shell(board),
    "log": lambda board, args: test_log(board),
    "damaged": lambda board, args: test_damaged(board),
    "powercut": lambda board, args: test_powercut(board, args.rounds, args.seed),
    "runtime": lambda board, args: test_runtime(board),
    "attack": lambda board, args: test_attack(board),
}


def main(argv):
    args = qb.test_arguments(__doc__.splitlines()[0], TESTS, rounds=10).parse_args(argv)
    if not os.path.exists(qb.STOCK_CODE) or shutil.which("qemu-system-x86_64") is None \
            or shutil.which("mformat") is None:
        print("skipped: the VM firmware, QEMU or mtools is not installed")
        return 77
    return qb.run_tests(args, TESTS, check)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
