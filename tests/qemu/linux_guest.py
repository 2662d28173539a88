"""A Linux guest on QEMU's q35 board with our variable service: the installed
Debian kernel (an EFI stub) started by the firmware's shell from the ESP of a
GPT disk, with an initramfs assembled here from busybox-static, the guest
tools (efibootmgr, efivar, mokutil, the libraries ldd names), the modules the
guest needs and a small timing helper compiled here. The init script
(guest/init) mounts efivarfs, runs the script the kernel command line names,
writes everything to the serial port and powers off. Nothing of it is kept
between runs but the work directory.
"""

import glob
import os
import re
import struct
import subprocess
import uuid
import zlib

import qemu_boot as qb

HERE = os.path.dirname(os.path.abspath(__file__))
GUEST_DIR = os.path.join(HERE, "guest")
TOOLS = ["efibootmgr", "efivar", "mokutil"]
# The modules the guest loads, with what each needs first (modules.dep).
MODULES = ["efivarfs", "virtio_pci", "virtio_blk"]
DISK_SIZE = 48 << 20
ESP_START = 1 << 20          # the ESP starts at 1 MiB
ESP_SIZE = 40 << 20
DISK_GUID = uuid.UUID("5A3F0B6E-1C2D-4E8F-9A0B-C1D2E3F4A5B6")
ESP_PART_GUID = uuid.UUID("7B4E1C2D-3F5A-4B6C-8D9E-0A1B2C3D4E5F")
ESP_TYPE = uuid.UUID("C12A7328-F81F-11D2-BA4B-00A0C93EC93B")
KERNEL_ARGS = "console=ttyS0,115200 quiet loglevel=4 panic=-1 rdinit=/init guest.script=/run.sh"


class GuestError(qb.BootError):
    pass


def kernel_image():
    """The installed Debian kernel (linux-image-amd64): the newest vmlinuz."""
    found = sorted(glob.glob("/boot/vmlinuz-*"))
    if not found:
        return None, None
    path = found[-1]
    return path, os.path.basename(path)[len("vmlinuz-"):]


def missing_parts():
    """What this machine lacks for the guest (empty when it can run)."""
    need = []
    if kernel_image()[0] is None:
        need.append("a kernel in /boot (linux-image-amd64)")
    if not os.path.exists("/bin/busybox"):
        need.append("busybox-static")
    for t in TOOLS + ["mkfs.vfat", "mcopy", "gcc"]:
        if subprocess.run(["sh", "-c", f"command -v {t}"], capture_output=True).returncode != 0:
            need.append(t)
    return need


# --- The initramfs: a newc cpio written here -------------------------------------------------

def cpio_newc(entries):
    """entries: (path, mode, data or None for a directory). A newc archive with
    its trailer, every member padded to four bytes."""
    out = bytearray()
    ino = 1
    for path, mode, data in list(entries) + [("TRAILER!!!", 0, b"")]:
        name = path.lstrip("/").encode() + b"\0"
        data = data or b""
        nlink = 2 if mode & 0o040000 else 1
        fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, 0, 0, len(name), 0]
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + name
        out += bytes(-len(out) % 4)
        out += data
        out += bytes(-len(out) % 4)
        ino += 1
    return bytes(out)


def shared_libraries(binaries):
    """Every library ldd names for the binaries, the loader included."""
    libs = set()
    for b in binaries:
        r = subprocess.run(["ldd", b], capture_output=True, text=True)
        for line in r.stdout.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m:
                libs.add(m.group(1))
    return sorted(libs)


def module_files(release):
    """(relative path, host path) of the guest's modules and what they need, in load order."""
    base = f"/lib/modules/{release}"
    deps = {}
    with open(os.path.join(base, "modules.dep")) as f:
        for line in f:
            mod, _, rest = line.partition(":")
            deps[os.path.basename(mod).split(".ko")[0].replace("-", "_")] = (mod, rest.split())
    order, seen = [], set()

    def add(rel):
        if rel in seen:
            return
        seen.add(rel)
        name = os.path.basename(rel).split(".ko")[0].replace("-", "_")
        for d in deps[name][1]:
            add(d)
        order.append(rel)

    for name in MODULES:
        if name not in deps:
            raise GuestError(f"module {name} not in {base}/modules.dep")
        add(deps[name][0])
    return [(rel, os.path.join(base, rel)) for rel in order]


def build_initramfs(work):
    """The base initramfs (everything but the script of one boot)."""
    kernel, release = kernel_image()
    entries = []
    dirs = set()

    def add_dir(path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d not in dirs:
                dirs.add(d)
                entries.append((d, 0o040755, None))

    def add_file(path, data, mode=0o100755):
        add_dir(os.path.dirname(path))
        entries.append((path, mode, data))

    def host_file(path):
        with open(path, "rb") as f:
            return f.read()

    for d in ("dev", "proc", "sys", "tmp", "run", "etc", "bin", "sbin", "usr/bin", "usr/sbin"):
        add_dir(d)
    add_file("init", host_file(os.path.join(GUEST_DIR, "init")))
    add_file("bin/busybox", host_file("/bin/busybox"))
    add_file("bin/sh", host_file("/bin/busybox"))
    tools = [subprocess.run(["sh", "-c", f"command -v {t}"], capture_output=True, text=True).stdout.strip()
             for t in TOOLS]
    for t in tools:
        add_file("usr/bin/" + os.path.basename(t), host_file(t))
    for lib in shared_libraries(tools):
        add_file(lib.lstrip("/"), host_file(os.path.realpath(lib)))
    bench = os.path.join(work, "efibench")
    subprocess.run(["gcc", "-static", "-O2", "-o", bench, os.path.join(GUEST_DIR, "efibench.c")], check=True)
    add_file("usr/bin/efibench", host_file(bench))
    order = []
    for rel, path in module_files(release):
        add_file(f"lib/modules/{rel}", host_file(path), 0o100644)
        order.append(rel)
    add_file("etc/modules.order", ("\n".join(order) + "\n").encode(), 0o100644)
    path = os.path.join(work, "base.img")
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))
    return kernel, path


# --- The disk: GPT with one ESP -----------------------------------------------------------------

def gpt_disk(path, esp_image):
    """A GPT disk of DISK_SIZE bytes with one EFI system partition holding esp_image."""
    sectors = DISK_SIZE // 512
    first, last = ESP_START // 512, (ESP_START + ESP_SIZE) // 512 - 1
    entry = ESP_TYPE.bytes_le + ESP_PART_GUID.bytes_le + struct.pack("<QQQ", first, last, 0) \
        + "EFI system".encode("utf-16-le").ljust(72, b"\0")
    entries = entry.ljust(128 * 128, b"\0")

    def header(current, backup, table):
        h = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, current, backup,
                        34, sectors - 34, DISK_GUID.bytes_le, table, 128, 128, zlib.crc32(entries))
        h = h[:16] + struct.pack("<I", zlib.crc32(h)) + h[20:]
        return h.ljust(512, b"\0")

    mbr = bytearray(512)
    mbr[446:462] = struct.pack("<BBBBBBBBII", 0, 0, 2, 0, 0xEE, 0xFF, 0xFF, 0xFF, 1, min(sectors - 1, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.truncate(DISK_SIZE)
        f.write(bytes(mbr) + header(1, sectors - 1, 2) + entries)
        f.seek(ESP_START)
        with open(esp_image, "rb") as e:
            f.write(e.read())
        f.seek((sectors - 33) * 512)
        f.write(entries + header(sectors - 1, 1, sectors - 33))


class Guest(qb.Board):
    """The board with a Linux disk: each boot runs one guest script."""

    def __init__(self, work, code, smmvar):
        super().__init__(work, code, smmvar)
        self.kernel, self.base = build_initramfs(work)

    def make_disk(self, script, files=()):
        esp = os.path.join(self.work, "esp.img")
        if os.path.exists(esp):
            os.unlink(esp)
        subprocess.run(["mkfs.vfat", "-C", "-F", "32", "-n", "ESP", esp, str(ESP_SIZE // 1024)],
                       check=True, capture_output=True)
        run = os.path.join(self.work, "run.img")
        with open(run, "wb") as f:
            f.write(cpio_newc([("run.sh", 0o100755, ("set -u\n" + script.strip() + "\n").encode())]))
        nsh = os.path.join(self.work, "startup.nsh")
        with open(nsh, "w", newline="\r\n") as f:
            f.write("echo -off\nfs0:\n"
                    f"vmlinuz.efi {KERNEL_ARGS} initrd=\\base.img initrd=\\run.img\n"
                    "reset -s\n")
        for src, name in ((self.kernel, "vmlinuz.efi"), (self.base, "base.img"), (run, "run.img"),
                          (nsh, "startup.nsh")):
            subprocess.run(["mcopy", "-o", "-i", esp, src, "::" + name], check=True, capture_output=True)
        gpt_disk(self.disk, esp)
        os.unlink(esp)

    def command(self, debug_log):
        cmd = super().command(debug_log)
        cmd[cmd.index("512")] = "1024"
        return cmd

    def run(self, script, timeout=300, kill_when=None):
        """Boots the guest with the script; returns (script output, dmesg, debug log, seconds)."""
        serial, log, seconds = self.boot(script, timeout=timeout, kill_when=kill_when)
        text = serial.replace("\r", "")
        if kill_when is None and "guest: script exit" not in text:
            raise GuestError(f"the guest did not run its script; serial ends: {text[-1500:]}")
        out = text.split("running /run.sh\n", 1)[-1].split("guest: dmesg begin\n", 1)[0]
        dmesg = text.split("guest: dmesg begin\n", 1)[-1].split("guest: dmesg end", 1)[0]
        return out, dmesg, log, seconds


GLOBAL = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
EFIVARS = "/sys/firmware/efi/efivars"
# A vendor GUID of the tests' own, as the guest's tools spell it.
VENDOR = qb.TEST_GUID.lower()


def load_option(description, path):
    """An EFI_LOAD_OPTION (active) whose device path is one file path node."""
    node_path = (path + "\0").encode("utf-16-le")
    dp = struct.pack("<BBH", 4, 4, 4 + len(node_path)) + node_path + struct.pack("<BBH", 0x7F, 0xFF, 4)
    return struct.pack("<IH", 1, len(dp)) + (description + "\0").encode("utf-16-le") + dp


def lines_between(text, begin, end):
    return text.split(begin + "\n", 1)[-1].split(end, 1)[0].splitlines() if begin in text else []


def guest_errors(dmesg):
    """Lines of the kernel's log where its EFI layer reports a failure."""
    bad = re.compile(r"efi|efivar|EFI", re.I)
    word = re.compile(r"error|fail|warn|invalid|not supported|unsupported|timeout|broken|corrupt", re.I)
    return [l for l in dmesg.splitlines() if bad.search(l) and word.search(l)]
