#!/usr/bin/env python3
"""Boots a Linux guest (tests/qemu/linux_guest.py) on QEMU's q35 board with our
variable service and checks it with the user's tools inside the guest and
with smmvar on the variable part afterwards:

  bootmgr    efibootmgr -v shows the boot options smmvar put in; -c adds one
             on the guest's disk, -o reorders, -B deletes; smmvar list after
             power-off shows the result
  efivar     efivar -w and -a under a vendor GUID, read back by the next boot;
             mokutil --sb-state; writes the runtime rules refuse fail with the
             errno the kernel maps from our status; the kernel's own use of
             the service at boot logs no EFI error; QueryVariableInfo as
             efivarfs reports it equals smmvar info
  powercut   QEMU killed during a write loop in the guest: the next boot sees
             every acknowledged write (or the one in flight)
  bench      boot time, and the time per GetVariable and SetVariable as the
             guest measures them (a loop in a small static helper)

    linux_guest_test.py --smmvar PATH --code PATH [--rounds N] [--seed S] [--keep DIR] TEST...

Exits 77 (skipped) when the VM firmware, QEMU or the guest's parts are not installed.
"""

import os
import random
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_boot as qb  # noqa: E402
import linux_guest as lg  # noqa: E402

check = qb.Checks()
G = qb.TEST_GUID


def show(out, what):
    print(f"      guest output ({what}):\n" + "\n".join("        " + l for l in out.strip().splitlines()))


def listed_global(board):
    out = {}
    for line in board.tool("list").stdout.splitlines():
        parts = line.split()
        if len(parts) >= 4 and parts[1] == lg.GLOBAL:
            out[parts[0]] = parts
    return out


def stored_hex(board, name, guid):
    import json
    r = board.tool("--json", "get", name, "--guid", guid, check=False)
    return json.loads(r.stdout)["data"].lower() if r.returncode == 0 else None


def test_bootmgr(guest):
    guest.init_vars()
    guest.tool("set", "Boot0007", "--guid", lg.GLOBAL, "--attrs", "NV,BS,RT",
               "--data", lg.load_option("Smmvar Seeded", "\\EFI\\seeded.efi").hex())
    out, dmesg, log, t = guest.run(r"""
efibootmgr -v
echo "== create"
efibootmgr -c -d /dev/vda -p 1 -L "Guest Linux" -l '\vmlinuz.efi' || echo "create failed $?"
echo "== reorder"
order=$(efibootmgr | sed -n 's/^BootOrder: //p')
new=$(efibootmgr | sed -n 's/^Boot\([0-9A-F]*\)\* Guest Linux.*/\1/p')
efibootmgr -o "0007,$new" >/dev/null || echo "reorder failed $?"
echo "== delete"
efibootmgr -B -b 0000 >/dev/null || echo "delete failed $?"
echo "== final"
efibootmgr -v
""")
    show(out, "efibootmgr")
    first = out.split("== create")[0]
    check(re.search(r"Boot0007\* Smmvar Seeded\s+File\(\\EFI\\seeded.efi\)", first) is not None,
          "efibootmgr -v shows the boot option smmvar put in, with its file path")
    final = out.split("== final")[-1]
    created = re.search(r"Boot([0-9A-F]{4})\* Guest Linux\s+HD\(1,GPT,([0-9a-f-]+),0x800,0x14000\)/File\(\\vmlinuz.efi\)",
                        final)
    check(created is not None and created.group(2).upper() == str(lg.ESP_PART_GUID).upper(),
          "efibootmgr -c made an option on the guest's disk: its partition GUID, start and size, the file")
    check("failed" not in out, "create, reorder and delete all succeeded in the guest")
    new = created.group(1) if created else "????"
    order = re.search(r"^BootOrder: (\S+)", final, re.M)
    check(order is not None and order.group(1).startswith(f"0007,{new}") and "0000" not in order.group(1),
          f"the guest's BootOrder leads with 0007,{new} and no longer names 0000 ({order and order.group(1)})")
    check("Boot0000" not in final, "efibootmgr -B deleted Boot0000")
    listed = listed_global(guest)
    check(f"Boot{new}" in listed and "Boot0007" in listed and "Boot0000" not in listed,
          "smmvar list after power-off: the created and seeded options, not the deleted one")
    order_hex = stored_hex(guest, "BootOrder", lg.GLOBAL) or ""
    want = bytes.fromhex("0700") + int(new, 16).to_bytes(2, "little")
    check(order_hex.startswith(want.hex()), f"smmvar get BootOrder: {order_hex}")
    created_hex = stored_hex(guest, f"Boot{new}", lg.GLOBAL) or ""
    check("guest linux".encode("utf-16-le").hex() in bytes.fromhex(created_hex).lower().hex()
          or "Guest Linux".encode("utf-16-le").hex() in created_hex,
          "the created option's description is in the store")


# Writes the runtime rules refuse, and the errno the kernel maps from our
# status (EFI_INVALID_PARAMETER -> EINVAL, EFI_WRITE_PROTECTED -> EROFS). dd
# makes the one write efivarfs needs (attributes and data) and names the errno.
def efivarfs_write(name, guid, attributes, data):
    octal = "".join(f"\\{b:03o}" for b in attributes.to_bytes(4, "little") + data)
    path = f"{lg.EFIVARS}/{name}-{guid.lower()}"
    return f"efibench {path} 0 unlock 2>/dev/null; printf '{octal}' | dd of={path} bs=256 2>&1"


REFUSALS = [  # (what, name, GUID, attributes, data)
    ("a boot-service-only variable written at runtime", "GuestBsOnly", G, 3, b"\1"),
    ("the read-only SecureBoot", "SecureBoot", lg.GLOBAL, 6, b"\1"),
    ("the read-only SetupMode", "SetupMode", lg.GLOBAL, 6, b"\0"),
    ("Timeout, which has a default, under the NV lock the boot-time half armed", "Timeout", lg.GLOBAL, 7, b"\3\0"),
]
# The kernel's mapping of our statuses to errno (efi_status_to_err).
ERRNO = {"EFI_INVALID_PARAMETER": "Invalid argument", "EFI_OUT_OF_RESOURCES": "No space left on device",
         "EFI_DEVICE_ERROR": "I/O error", "EFI_WRITE_PROTECTED": "Read-only file system",
         "EFI_SECURITY_VIOLATION": "Permission denied", "EFI_NOT_FOUND": "No such file or directory"}


def attr_names(value):
    return ",".join(n for bit, n in ((1, "NV"), (2, "BS"), (4, "RT")) if value & bit)


def test_efivar(guest):
    guest.init_vars(("GuestSeed", "NV,BS,RT", "5EED"))
    refusals = "\n".join(f'echo "== refusal {i}"\n( {efivarfs_write(n, g, a, d)} ) 2>&1; echo "status $?"'
                         for i, (_, n, g, a, d) in enumerate(REFUSALS))
    out, dmesg, log, t = guest.run(f"""
v={lg.VENDOR}
printf 'first' > /tmp/one
printf 'second' > /tmp/two
echo "== write"
efivar -n $v-GuestVar -w -f /tmp/one -t 7 && echo written
echo "== append"
efivar -n $v-GuestVar -a -f /tmp/two && echo appended
echo "== read"
tail -c +5 {lg.EFIVARS}/GuestVar-$v; echo\ntail -c +5 {lg.EFIVARS}/GuestSeed-$v | od -An -tx1\nefivar -n $v-GuestVar -p
echo "== sb"
mokutil --sb-state; echo "status $?"\nls {lg.EFIVARS} | grep -c "^SecureBoot-" || true
{refusals}
echo "== statfs"
stat -f -c '%S %b %f %a' {lg.EFIVARS}
""")
    show(out, "efivar")
    check("written" in out and "appended" in out, "efivar -w and -a succeed under the vendor GUID")
    read = out.split("== read")[-1].split("== sb")[0]
    check("firstsecond" in read.split(),
          f"the guest reads back the written data with the appended bytes after it ({read.strip()[:60]!r})")
    check("5e ed" in read, "the guest reads the variable smmvar put in")
    check(stored_hex(guest, "GuestVar", G) == b"firstsecond".hex(), "smmvar get after power-off: firstsecond")
    attrs = guest.listed().get("GuestVar", [None] * 5)[2]
    check(attrs == "NV|BS|RT", f"its attributes as the guest gave them: {attrs}")
    sb = out.split("== sb")[-1].split("== refusal")[0]
    # "SecureBoot" comes from outside the variable service; where the board
    # makes none, mokutil must say so, else read its byte.
    present = re.search(r"^(\d+)$", sb, re.M)
    if present is not None and present.group(1) == "0":
        check("This system doesn't support Secure Boot" in sb, "mokutil --sb-state: no SecureBoot variable, said so")
    else:
        check("SecureBoot disabled" in sb or "SecureBoot enabled" in sb, f"mokutil --sb-state reads it ({sb.strip()})")
    import json
    for i, (what, n, g, a, d) in enumerate(REFUSALS):
        part = out.split(f"== refusal {i}")[-1].split("== ")[0]
        failed = re.search(r"status (\d+)", part)
        sim = guest.tool("--runtime", "--json", "set", n, "--guid", g, "--attrs", attr_names(a),
                         "--data", d.hex(), "--dry-run", check=False)
        status = json.loads(sim.stdout).get("status") if sim.stdout.strip() else None
        errno = ERRNO.get(status, "?")
        check(failed is not None and failed.group(1) != "0" and errno in part,
              f"{what}: refused in the guest with {errno!r}, the errno of {status} smmvar --runtime gives "
              f"({' '.join(part.split())[:110]})")
    check("GuestBsOnly" not in guest.listed(), "the refused write left nothing in the store")
    errors = lg.guest_errors(dmesg)
    check(not errors, f"the kernel's log has no EFI error {errors[:3]}")
    statfs = out.split("== statfs")[-1].split()
    info = guest.tool("info").stdout
    m = re.search(r"Non-volatile:\s+maximum (\d+), remaining (\d+)", info)
    if len(statfs) >= 4 and m:
        bsize, blocks, free = int(statfs[0]), int(statfs[1]), int(statfs[2])
        print(f"      efivarfs: {blocks * bsize} bytes, {free * bsize} free; smmvar info: {m.group(1)}, {m.group(2)}")
        check((blocks * bsize, free * bsize) == (int(m.group(1)), int(m.group(2))),
              "QueryVariableInfo as efivarfs reports it equals smmvar info after power-off")
    else:
        check(False, f"statfs of efivarfs and smmvar info read ({statfs[:4]})")


def test_powercut(guest, rounds, seed):
    rng = random.Random(seed)
    guest.init_vars()
    names = 12
    last = {}
    for r in range(rounds):
        out, dmesg, log, t = guest.run(f"""
for n in $(seq 1 {names}); do
  f={lg.EFIVARS}/Cut$n-{lg.VENDOR}
  [ -e $f ] && printf "seen Cut$n %s\\n" "$(tail -c +5 $f | cut -c1-16)"
done
for n in $(seq 1 {names}); do
  f={lg.EFIVARS}/Cut$n-{lg.VENDOR}
  [ -e $f ] || printf '\\007\\000\\000\\000new' > $f
  efibench $f 0 unlock
done
echo "== loop"
i=0
while true; do
  i=$((i + 1))
  for n in $(seq 1 {names}); do
    printf '\\007\\000\\000\\000r{r}i%s-%0400d' $i 0 > {lg.EFIVARS}/Cut$n-{lg.VENDOR} && echo "acked Cut$n r{r}i$i"
  done
done
""", kill_when=qb.kill_after_ack(rng.uniform(0.5, 6.0)), timeout=200)
        before = out.split("== loop")[0]
        seen = dict(re.findall(r"seen (Cut\d+) (r\d+i\d+)", before))
        if r > 0:
            wrong = [f"{n}: {seen.get(n)}, acked {tag}" for n, tag in sorted(last.items())
                     if seen.get(n) != tag and (n, seen.get(n)) != in_flight]
            check(not wrong, f"round {r}: the boot after the cut sees every acknowledged write {wrong[:3]}")
        acks = re.findall(r"acked (Cut(\d+)) (r\d+i(\d+))", out)
        for name, _, tag, _ in acks:
            last[name] = tag
        if acks:
            n, i = int(acks[-1][1]), int(acks[-1][3])
            n, i = (n + 1, i) if n < names else (1, i + 1)
        else:
            n, i = 1, 1
        in_flight = (f"Cut{n}", f"r{r}i{i}")
        print(f"      round {r}: {len(acks)} writes acknowledged before the cut")
    out, dmesg, log, t = guest.run(f"""
for n in $(seq 1 {names}); do
  f={lg.EFIVARS}/Cut$n-{lg.VENDOR}
  [ -e $f ] && printf "seen Cut$n %s\\n" "$(tail -c +5 $f | cut -c1-16)"
done
""")
    seen = dict(re.findall(r"seen (Cut\d+) (r\d+i\d+)", out))
    wrong = [f"{n}: {seen.get(n)}, acked {tag}" for n, tag in sorted(last.items())
             if seen.get(n) != tag and (n, seen.get(n)) != in_flight]
    check(not wrong, f"the last boot sees every acknowledged write {wrong[:3]}")


def test_bench(guest):
    guest.init_vars(("GuestSeed", "NV,BS,RT", "5EED"))
    count = 200
    out, dmesg, log, t = guest.run(f"""
echo "uptime at the script $(cut -d' ' -f1 /proc/uptime)"
efibench {lg.EFIVARS}/GuestBench-{lg.VENDOR} {count} write
efibench {lg.EFIVARS}/GuestBench-{lg.VENDOR} {count} read
efibench {lg.EFIVARS}/GuestSeed-{lg.VENDOR} {count} read
""")
    show(out, "bench")
    up = re.search(r"uptime at the script ([\d.]+)", out)
    figures = re.findall(r"efibench (\w+) \d+ calls ([\d.]+) us per call", out)
    check(up is not None and len(figures) == 3, "the guest timed its loops")
    print(f"      whole boot, power-on to power-off: {t:.1f} s ({qb.accelerator()}); kernel start to the script: "
          f"{up.group(1) if up else '?'} s")


TESTS = {
    "bootmgr": lambda guest, args: test_bootmgr(guest),
    "efivar": lambda guest, args: test_efivar(guest),
    "powercut": lambda guest, args: test_powercut(guest, args.rounds, args.seed),
    "bench": lambda guest, args: test_bench(guest),
}


def main(argv):
    args = qb.test_arguments(__doc__.splitlines()[0], TESTS, rounds=4).parse_args(argv)
    if not os.path.exists(qb.STOCK_CODE) or shutil.which("qemu-system-x86_64") is None or lg.missing_parts():
        print(f"skipped: the VM firmware, QEMU or the guest's parts are not installed {lg.missing_parts()}")
        return 77
    return qb.run_tests(args, TESTS, check, label="linux ",
                        subject=lambda board: lg.Guest(board.work, board.code, board.smmvar))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
