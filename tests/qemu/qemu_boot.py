"""Booting QEMU's q35 board with our variable service: the board's code image
(built from the installed VM firmware with tools/fv_image.py), a variable part
made with smmvar, a FAT disk with a startup.nsh for the firmware's shell, and
the two logs: the serial console and the debug port (0x402).
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tools"))
import fv_image  # noqa: E402

STOCK_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
VARS_PART_SIZE = 0x84000
# The firmware's own variable service, fault-tolerant write and flash-block
# drivers: none of them is ever in an image we boot.
REMOVED = ["PeiVariable", "FaultTolerantWritePei", "VariableSmm", "VariableSmmRuntimeDxe",
           "SmmFaultTolerantWriteDxe", "FvbServicesSmm"]
ADDED = ["QemuSmmBoardServices.ffs", "QemuSmmFlashDevice.ffs", "QemuVariableBootTime.ffs", "SmmVariableQemu.ffs"]
TEST_GUID = "0123ABCD-4567-89EF-0123-456789ABCDEF"


class BootError(Exception):
    pass


class Checks:
    """Named checks of one test run; the exit status says whether all held."""

    def __init__(self):
        self.failures = []

    def __call__(self, condition, what):
        print(("ok:   " if condition else "FAIL: ") + what)
        if not condition:
            self.failures.append(what)

    def result(self):
        if self.failures:
            print(f"{len(self.failures)} checks failed")
            return 1
        print("all checks passed")
        return 0


def added_files(firmware_dir):
    out = []
    for name in ADDED:
        with open(os.path.join(firmware_dir, name), "rb") as f:
            out.append(f.read())
    return out


def build_code_image(firmware_dir, output, stock=STOCK_CODE):
    with open(stock, "rb") as f:
        image = f.read()
    adds = added_files(firmware_dir)
    with open(output, "wb") as f:
        f.write(fv_image.build(image, REMOVED, adds, "DxeCore"))


_accel = None


def accelerator():
    """KVM when this machine's KVM can run SMM, TCG otherwise."""
    global _accel
    if _accel is None:
        _accel = "tcg"
        if os.access("/dev/kvm", os.R_OK | os.W_OK):
            # This machine's KVM may lack SMM: then QEMU stops at once.
            probe = subprocess.Popen(["qemu-system-x86_64", "-machine", "q35,smm=on,accel=kvm", "-display", "none",
                                      "-nodefaults", "-S", "-monitor", "none", "-serial", "none"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                probe.wait(timeout=2)
            except subprocess.TimeoutExpired:
                _accel = "kvm"
                probe.kill()
                probe.wait()
    return _accel


class Board:
    """One machine: a work directory with its code image, variable part and disk."""

    def __init__(self, work, code, smmvar, firmware_dir=None):
        self.work = work
        self.firmware_dir = firmware_dir
        self.code = code
        self.smmvar = smmvar
        self.vars = os.path.join(work, "VARS.fd")
        self.disk = os.path.join(work, "disk.img")

    # --- The variable part ----------------------------------------------------------

    def tool(self, *args, check=True):
        r = subprocess.run([self.smmvar, "--image", self.vars, *args], capture_output=True, text=True)
        if check and r.returncode != 0:
            raise BootError(f"smmvar {' '.join(args)}: exit {r.returncode}: {r.stderr.strip()}")
        return r

    def init_vars(self, *sets):
        """A fresh store made by smmvar, with the given (name, attrs, hex) set."""
        if os.path.exists(self.vars):
            os.unlink(self.vars)
        self.tool("init", "--size", hex(VARS_PART_SIZE))
        for name, attrs, data in sets:
            self.tool("set", name, "--guid", TEST_GUID, "--attrs", attrs, "--data", data)

    def listed(self):
        """{name: size} of the variables smmvar lists under the test GUID."""
        out = {}
        for line in self.tool("list").stdout.splitlines():
            parts = line.split()
            if len(parts) >= 5 and parts[1] == TEST_GUID:
                out[parts[0]] = parts
        return out

    # --- Boots -------------------------------------------------------------------------

    def make_disk(self, script, files=()):
        if os.path.exists(self.disk):
            os.unlink(self.disk)
        subprocess.run(["mformat", "-C", "-f", "2880", "-i", self.disk, "::"], check=True, capture_output=True)
        for path in files:
            subprocess.run(["mcopy", "-o", "-i", self.disk, path, "::" + os.path.basename(path)], check=True,
                           capture_output=True)
        nsh = os.path.join(self.work, "startup.nsh")
        with open(nsh, "w", newline="\r\n") as f:
            f.write("echo -off\n" + script.strip() + "\nreset -s\n")
        subprocess.run(["mcopy", "-o", "-i", self.disk, nsh, "::startup.nsh"], check=True, capture_output=True)

    def disk_file(self, name):
        r = subprocess.run(["mcopy", "-i", self.disk, "::" + name, "-"], capture_output=True)
        if r.returncode != 0:
            return None
        return r.stdout.decode("latin-1")

    def command(self, debug_log):
        return ["qemu-system-x86_64", "-machine", f"q35,smm=on,accel={accelerator()}", "-m", "512",
                "-global", "driver=cfi.pflash01,property=secure,value=on",
                "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={self.code}",
                "-drive", f"if=pflash,format=raw,unit=1,file={self.vars}",
                "-drive", f"if=virtio,format=raw,file={self.disk}",
                "-display", "none", "-serial", "stdio", "-net", "none", "-nodefaults", "-no-reboot",
                "-debugcon", f"file:{debug_log}", "-global", "isa-debugcon.iobase=0x402"]

    def boot(self, script, timeout=120, kill_when=None, files=()):
        """Runs the shell script (files: copied onto its disk too); returns
        (serial text, debug log, seconds). kill_when(serial so far, seconds)
        -> True sends SIGKILL (a power cut)."""
        self.make_disk(script, files)
        debug_log = os.path.join(self.work, "debug.log")
        if os.path.exists(debug_log):
            os.unlink(debug_log)
        start = time.monotonic()
        p = subprocess.Popen(self.command(debug_log), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        serial = b""
        skipped_wait = False
        killed = False
        try:
            while True:
                ready, _, _ = select.select([p.stdout], [], [], 0.05)
                if ready:
                    data = os.read(p.stdout.fileno(), 65536)
                    if not data:
                        break
                    serial += data
                    # Any key but ESC starts startup.nsh at once.
                    if not skipped_wait and b"startup.nsh" in serial:
                        p.stdin.write(b"\r")
                        p.stdin.flush()
                        skipped_wait = True
                elapsed = time.monotonic() - start
                if kill_when is not None and not killed and kill_when(serial, elapsed):
                    p.send_signal(signal.SIGKILL)
                    killed = True
                if elapsed > timeout:
                    p.kill()
                    raise BootError(f"no power-off within {timeout} s; serial ends: {serial[-300:]!r}")
        finally:
            p.wait()
            with open(os.path.join(self.work, "serial.log"), "wb") as f:
                f.write(serial)
        seconds = time.monotonic() - start
        with open(debug_log, "rb") as f:
            log = f.read().decode("latin-1")
        text = serial.decode("latin-1")
        if not killed and p.returncode != 0:
            raise BootError(f"qemu exit {p.returncode}")
        return text, log, seconds


def kill_after_ack(delay):
    """A kill_when for Board.boot: power off delay seconds after the guest first printed "acked"."""
    started = {}

    def kill_when(serial, elapsed):
        if b"acked" not in serial:
            return False
        started.setdefault("t", elapsed)
        return elapsed - started["t"] >= delay
    return kill_when


def reached_shell(serial):
    return "Shell>" in serial or "startup.nsh" in serial


def scratch_board(firmware_dir, smmvar, code=None, keep=None):
    work = keep or tempfile.mkdtemp(prefix="qemu-board-")
    os.makedirs(work, exist_ok=True)
    if code is None:
        code = os.path.join(work, "code.fd")
        build_code_image(firmware_dir, code)
    return Board(work, code, smmvar, firmware_dir)


def test_arguments(description, tests, rounds):
    """The options every boot-test script takes, and the names of its tests
    (rounds: the default number of power-cut rounds)."""
    import argparse
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--firmware-dir", required=True)
    parser.add_argument("--smmvar", required=True)
    parser.add_argument("--code", help="a code image built before (default: build one)")
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", help="work directory to keep (default: a temporary one, removed)")
    parser.add_argument("tests", nargs="+", choices=list(tests))
    return parser


def run_tests(args, tests, check, label="", subject=lambda board: board):
    """Runs each test args.tests names, each on a scratch board of its own
    (kept under --keep DIR/NAME, else removed). tests maps a name to a
    function of the subject (subject(board): the board itself, or what a
    script boots on it) and args; a BootError fails that test and the next
    one runs. Returns the exit status of all the checks."""
    for name in args.tests:
        work = os.path.join(args.keep, name) if args.keep else None
        board = scratch_board(args.firmware_dir, args.smmvar, code=args.code, keep=work)
        print(f"== {label}{name} ({board.work})")
        try:
            tests[name](subject(board), args)
        except BootError as e:
            check(False, f"{name}: {e}")
        finally:
            if not args.keep:
                shutil.rmtree(board.work, ignore_errors=True)
    return check.result()


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description="The board's code image, and an interactive boot.")
    sub = parser.add_subparsers(dest="command", required=True)
    p_image = sub.add_parser("image", help="build the code image and list its volumes before and after")
    p_image.add_argument("--firmware-dir", required=True)
    p_image.add_argument("--output", required=True)
    p_run = sub.add_parser("run", help="boot with the serial console here (Ctrl-A X ends it)")
    p_run.add_argument("--code", required=True)
    p_run.add_argument("--vars", required=True)
    p_run.add_argument("--debug-log", required=True)
    args = parser.parse_args(argv)
    if args.command == "image":
        build_code_image(args.firmware_dir, args.output)
        base = os.path.splitext(args.output)[0]
        for path, listing in ((base + ".before.txt", STOCK_CODE), (base + ".after.txt", args.output)):
            with open(listing, "rb") as f, open(path, "w") as out:
                out.write(fv_image.listing(f.read()))
        print(f"{args.output}: the firmware's {', '.join(REMOVED)} out; ours in: {', '.join(ADDED)}")
        print(f"volume listings: {base}.before.txt, {base}.after.txt")
        return 0
    board = Board(os.path.dirname(os.path.abspath(args.vars)), args.code, None)
    board.vars = args.vars
    cmd = [c for c in board.command(args.debug_log)]
    i = cmd.index(f"if=virtio,format=raw,file={board.disk}")
    del cmd[i - 1:i + 1]
    cmd[cmd.index("stdio")] = "mon:stdio"
    return subprocess.call(cmd)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
