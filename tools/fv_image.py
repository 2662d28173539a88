#!/usr/bin/env python3
"""Reads and rewrites the firmware volumes of a code image: lists them, and
builds a copy with some files taken out and others added.

    fv_image.py list IMAGE
    fv_image.py build IMAGE --remove NAME ... --add FILE.ffs ... --output OUT

Files are named by their user-interface name or their file GUID. A removed
file becomes a pad file of the same size whose bytes are erased, so every
other file keeps its offset (the pre-memory volume runs its files where they
lie). Added files go into the free space at the end of the volume named by
--into (its name GUID, or the name of a file it holds). LZMA sections that
hold a changed volume are compressed again; sizes, checksums and states are
set as the layouts below require. Every volume and file read is checked
(header checksums, file checksums, sizes), so a listing of the output is a
check of it too.

Layouts (little-endian):
  volume header: ZeroVector[16], FileSystemGuid, FvLength u64 (0x20),
      Signature "_FVH" (0x28), Attributes u32 (0x2C), HeaderLength u16 (0x30),
      Checksum u16 (0x32), ExtHeaderOffset u16 (0x34), Reserved, Revision,
      block map; the header's u16 words sum to 0. Bit 11 of the attributes is
      the erase polarity.
  file header, 24 bytes (32 with attribute 0x01, a u64 size at 24): Name,
      header checksum, file checksum, Type, Attributes, Size[3], State.
      Files start on 8-byte boundaries of the volume.
  section header, 4 bytes (8 when Size[3] is 0xFFFFFF: a u32 size at 4):
      Size[3], Type; sections start on 4-byte boundaries of their file.
  GUID-defined section (0x02): SectionDefinitionGuid, DataOffset u16,
      Attributes u16; LZMA data: 5 property bytes, u64 decoded size, stream.
"""

import argparse
import lzma
import struct
import sys
import uuid

FV_SIGNATURE = b"_FVH"
ERASE_POLARITY = 0x800
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
FILE_STATE_VALID = 0x07  # construction, header valid, data valid
FILETYPE_PAD = 0xF0

SECTION_COMPRESSION = 0x01
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_USER_INTERFACE = 0x15
SECTION_FV_IMAGE = 0x17

LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF")

FILE_TYPES = {
    0x01: "RAW", 0x02: "FREEFORM", 0x03: "SEC", 0x04: "PEI_CORE", 0x05: "DXE_CORE",
    0x06: "PEIM", 0x07: "DRIVER", 0x08: "COMBINED", 0x09: "APPLICATION", 0x0A: "SMM",
    0x0B: "FV_IMAGE", 0x0C: "COMBINED_SMM_DXE", 0x0D: "SMM_CORE", 0xF0: "PAD",
}


class ImageError(Exception):
    pass


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def size3(b, o):
    return b[o] | b[o + 1] << 8 | b[o + 2] << 16


def checksum8(data):
    return (-sum(data)) & 0xFF


def align(n, a):
    return (n + a - 1) // a * a


def guid_text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


# --- Sections ------------------------------------------------------------------

class Section:
    """One section; a GUID-defined LZMA section or a volume section holds a
    parsed payload that is serialised again on output."""

    def __init__(self, kind, data, guid_header=None):
        self.kind = kind
        self.data = data            # raw payload (after the header)
        self.guid_header = guid_header  # GUID-defined: (guid bytes, data offset, attributes, extra header bytes)
        self.children = None        # sections inside a decoded LZMA section
        self.volume = None          # Volume inside a volume-image section

    def payload(self):
        if self.volume is not None:
            return self.volume.serialise()
        if self.children is not None:
            plain = serialise_sections(self.children)
            return compress_lzma(plain, self.lzma_properties)
        return self.data

    def serialise(self):
        body = self.payload()
        if self.kind == SECTION_GUID_DEFINED:
            guid, _, attributes, extra = self.guid_header
            head_len = 4 + 16 + 4 + len(extra)
            total = head_len + len(body)
            if total >= 0xFFFFFF:
                head_len += 4
                total += 4
                head = b"\xff\xff\xff" + bytes([self.kind]) + struct.pack("<I", total)
            else:
                head = total.to_bytes(3, "little") + bytes([self.kind])
            return head + guid + struct.pack("<HH", head_len, attributes) + extra + body
        total = 4 + len(body)
        if total >= 0xFFFFFF:
            return b"\xff\xff\xff" + bytes([self.kind]) + struct.pack("<I", total + 4) + body
        return total.to_bytes(3, "little") + bytes([self.kind]) + body


def parse_sections(data, erase_polarity):
    sections = []
    offset = 0
    while offset + 4 <= len(data):
        size = size3(data, offset)
        kind = data[offset + 3]
        head = 4
        if size == 0xFFFFFF:
            size = u32(data, offset + 4)
            head = 8
        if size < head or offset + size > len(data):
            raise ImageError(f"section at {offset:#x}: size {size:#x} runs past its file")
        body = data[offset + head:offset + size]
        if kind == SECTION_GUID_DEFINED:
            guid = body[:16]
            data_offset = u16(body, 16)
            attributes = u16(body, 18)
            extra = body[20:data_offset - head]
            payload = data[offset + data_offset:offset + size]
            s = Section(kind, payload, (guid, data_offset, attributes, extra))
            if uuid.UUID(bytes_le=bytes(guid)) == LZMA_SECTION_GUID:
                s.lzma_properties = payload[:5]
                plain = decompress_lzma(payload)
                s.children = parse_sections(plain, erase_polarity)
        else:
            s = Section(kind, body)
            if kind == SECTION_FV_IMAGE:
                s.volume = Volume.parse(body)
        sections.append(s)
        offset = align(offset + size, 4)
    return sections


def serialise_sections(sections):
    out = bytearray()
    for s in sections:
        out += bytes(align(len(out), 4) - len(out))
        out += s.serialise()
    return bytes(out)


def decompress_lzma(payload):
    if len(payload) < 13:
        raise ImageError("LZMA data shorter than its header")
    decoded_size = u64(payload, 5)
    props = payload[0]
    lc, rest = props % 9, props // 9
    lp, pb = rest % 5, rest // 5
    dict_size = u32(payload, 1)
    filters = [{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size}]
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=filters)
    plain = decoder.decompress(payload[13:], max_length=decoded_size)
    if len(plain) != decoded_size:
        raise ImageError(f"LZMA data decodes to {len(plain)} bytes, its header says {decoded_size}")
    return plain


def compress_lzma(plain, properties):
    props = properties[0]
    lc, rest = props % 9, props // 9
    lp, pb = rest % 5, rest // 5
    dict_size = u32(properties, 1)
    filters = [{"id": lzma.FILTER_LZMA1, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size,
                "preset": 9 | lzma.PRESET_EXTREME}]
    stream = lzma.compress(plain, format=lzma.FORMAT_RAW, filters=filters)
    return bytes(properties) + struct.pack("<Q", len(plain)) + stream


# --- Files ---------------------------------------------------------------------

class File:
    def __init__(self, name, kind, attributes, state, body, erase_polarity):
        self.name = name            # 16 bytes
        self.kind = kind
        self.attributes = attributes
        self.state = state
        self.body = body            # bytes after the header
        self.erase_polarity = erase_polarity
        self.sections = None
        if kind not in (FILETYPE_PAD, 0x01):
            try:
                self.sections = parse_sections(body, erase_polarity)
            except ImageError:
                self.sections = None

    def ui_name(self):
        for s in self.sections or []:
            if s.kind == SECTION_USER_INTERFACE:
                return s.data.decode("utf-16-le").rstrip("\0")
        return ""

    def alignment(self):
        """Alignment of the file's data that its attributes ask for."""
        code = (self.attributes >> 3) & 7
        table = [1, 16, 128, 512, 1024, 4096, 32768, 65536]
        a = table[code]
        if self.attributes & 0x02:  # FFS_ATTRIB_DATA_ALIGNMENT_2
            a = [128 * 1024, 256 * 1024, 512 * 1024, 1 << 20, 2 << 20, 4 << 20, 8 << 20, 16 << 20][code]
        return max(a, 8)

    def serialise(self):
        body = self.body
        if self.sections is not None and needs_rebuild(self.sections):
            body = serialise_sections(self.sections)
        return make_file(self.name, self.kind, self.attributes & ~FFS_ATTRIB_LARGE_FILE, body, self.erase_polarity)


def needs_rebuild(sections):
    for s in sections:
        if getattr(s, "modified", False):
            return True
        if s.children is not None and needs_rebuild(s.children):
            s.modified = True
            return True
        if s.volume is not None and s.volume.modified:
            s.modified = True
            return True
    return False


def walk_sections(sections):
    for s in sections:
        yield s
        if s.children is not None:
            yield from walk_sections(s.children)


def make_file(name, kind, attributes, body, erase_polarity):
    """A complete file: header with both checksums and the valid state."""
    total = 24 + len(body)
    if total > 0xFFFFFF:
        total += 8
        attributes |= FFS_ATTRIB_LARGE_FILE
        header = bytearray(name + bytes([0, 0, kind, attributes]) + b"\0\0\0" + b"\0" + struct.pack("<Q", total))
    else:
        header = bytearray(name + bytes([0, 0, kind, attributes]) + total.to_bytes(3, "little") + b"\0")
    header[16] = checksum8(header)
    header[17] = checksum8(body) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    header[23] = FILE_STATE_VALID ^ 0xFF if erase_polarity else FILE_STATE_VALID
    return bytes(header) + body


def pad_file(total, erase_polarity):
    """A pad file of exactly total bytes (at least a header), its data erased."""
    if total < 24:
        raise ImageError(f"a pad file cannot be {total} bytes")
    fill = 0xFF if erase_polarity else 0x00
    return make_file(b"\xff" * 16, FILETYPE_PAD, 0, bytes([fill]) * (total - 24), erase_polarity)


def parse_file(data, offset, erase_polarity):
    """The file at offset, its total size; None at free space."""
    header = data[offset:offset + 24]
    erased = 0xFF if erase_polarity else 0x00
    if all(b == erased for b in header):
        return None, 0
    attributes = header[19]
    size = size3(header, 20)
    head = 24
    if attributes & FFS_ATTRIB_LARGE_FILE:
        size = u64(data, offset + 24)
        head = 32
    if size < head or offset + size > len(data):
        raise ImageError(f"file at {offset:#x}: size {size:#x} runs past its volume")
    check = bytearray(data[offset:offset + head])
    check[17] = 0
    check[23] = 0
    if sum(check) & 0xFF != 0:
        raise ImageError(f"file at {offset:#x}: header checksum wrong")
    body = data[offset + head:offset + size]
    if attributes & FFS_ATTRIB_CHECKSUM:
        if (sum(body) + header[17]) & 0xFF != 0:
            raise ImageError(f"file at {offset:#x}: data checksum wrong")
    elif header[17] != FFS_FIXED_CHECKSUM:
        raise ImageError(f"file at {offset:#x}: fixed data checksum is {header[17]:#x}")
    state = header[23] ^ (0xFF if erase_polarity else 0)
    f = File(bytes(header[:16]), header[18], attributes, state, bytes(body), erase_polarity)
    return f, size


# --- Volumes -------------------------------------------------------------------

class Volume:
    def __init__(self, raw):
        self.raw = bytes(raw)
        self.length = u64(raw, 0x20)
        self.attributes = u32(raw, 0x2C)
        self.header_length = u16(raw, 0x30)
        self.erase_polarity = bool(self.attributes & ERASE_POLARITY)
        ext = u16(raw, 0x34)
        self.name = bytes(raw[ext:ext + 16]) if ext else None
        first = self.header_length
        if ext:
            first = ext + u32(raw, ext + 16)
        self.first_file = align(first, 8)
        self.files = []       # (offset, File)
        self.modified = False
        offset = self.first_file
        while offset + 24 <= self.length:
            f, size = parse_file(self.raw, offset, self.erase_polarity)
            if f is None:
                break
            self.files.append([offset, f])
            offset = align(offset + size, 8)
        self.used_end = offset

    @classmethod
    def parse(cls, raw):
        if len(raw) < 0x48 or raw[0x28:0x2C] != FV_SIGNATURE:
            raise ImageError("no volume header")
        length = u64(raw, 0x20)
        if length > len(raw):
            raise ImageError(f"volume of {length:#x} bytes in {len(raw):#x}")
        header_length = u16(raw, 0x30)
        if sum(struct.unpack_from(f"<{header_length // 2}H", raw, 0)) & 0xFFFF != 0:
            raise ImageError("volume header checksum wrong")
        return cls(raw[:length])

    def free_space(self):
        return self.length - self.used_end

    def serialise(self):
        if not self.modified and not any(f.sections is not None and needs_rebuild(f.sections)
                                         for _, f in self.files):
            return self.raw
        self.modified = True
        fill = 0xFF if self.erase_polarity else 0x00
        out = bytearray(self.raw[:self.first_file])
        for offset, f in self.files:
            data = f.serialise()
            if len(out) > offset:
                raise ImageError(f"file {guid_text(f.name)} grew into the next one")
            if len(out) < offset:
                gap = offset - len(out)
                out += pad_file(gap, self.erase_polarity) if gap >= 24 else bytes([fill]) * gap
            out += data
            out += bytes([fill]) * (align(len(out), 8) - len(out))
        if len(out) > self.length:
            raise ImageError(f"volume of {self.length:#x} bytes would hold {len(out):#x}")
        out += bytes([fill]) * (self.length - len(out))
        return bytes(out)


def find_volumes(image):
    """Top-level volumes of a code image, by offset."""
    volumes = []
    offset = 0
    while offset + 0x48 <= len(image):
        if image[offset + 0x28:offset + 0x2C] == FV_SIGNATURE:
            v = Volume.parse(image[offset:])
            volumes.append((offset, v))
            offset += v.length
        else:
            offset += 0x1000
    return volumes


def walk(volume, depth, path):
    """Every (volume, depth, path) below and including this one."""
    yield volume, depth, path
    for _, f in volume.files:
        for s in walk_sections(f.sections or []):
            if s.volume is not None:
                yield from walk(s.volume, depth + 1, path + [f])


# --- Commands ------------------------------------------------------------------

def listing(image):
    lines = []
    for top_offset, top in find_volumes(image):
        for v, depth, path in walk(top, 0, []):
            indent = "  " * depth
            name = guid_text(v.name) if v.name else "-"
            where = f"at {top_offset:#x}" if depth == 0 else f"in {path[-1].ui_name() or guid_text(path[-1].name)}"
            lines.append(f"{indent}volume {name} {where}: {v.length:#x} bytes, {len(v.files)} files, "
                         f"{v.free_space():#x} free")
            for offset, f in v.files:
                kind = FILE_TYPES.get(f.kind, f"{f.kind:#04x}")
                lines.append(f"{indent}  {offset:#09x} {guid_text(f.name)} {kind:<16} {f.ui_name()}")
    return "\n".join(lines) + "\n"


def matches(f, selector):
    return f.ui_name() == selector or guid_text(f.name) == selector.upper()


def build(image, remove, add_files, into):
    image = bytearray(image)
    found = {s: 0 for s in remove}
    tops = find_volumes(image)
    target = None
    for _, top in tops:
        for v, _, _ in walk(top, 0, []):
            for entry in v.files:
                f = entry[1]
                for s in remove:
                    if matches(f, s):
                        found[s] += 1
                        size = len(f.serialise())
                        entry[1] = File(b"\xff" * 16, FILETYPE_PAD, 0, 0, bytes([0xFF if v.erase_polarity else 0]) * (size - 24),
                                        v.erase_polarity)
                        v.modified = True
            if into is not None and v.name is not None and guid_text(v.name) == into.upper():
                target = v
            elif into is not None and any(matches(f, into) for _, f in v.files):
                target = v
    missing = [s for s, n in found.items() if n == 0]
    if missing:
        raise ImageError("not in the image: " + ", ".join(missing))
    if add_files:
        if target is None:
            raise ImageError(f"no volume {into} to add files to")
        for raw in add_files:
            f, size = parse_file(raw, 0, target.erase_polarity)
            if f is None or size != len(raw):
                raise ImageError("an added file is not one whole file")
            if any(bytes(e[1].name) == f.name for e in target.files):
                raise ImageError(f"the volume already holds a file {guid_text(f.name)}")
            start = target.used_end
            while (start + 24) % f.alignment() != 0:
                start += 8
            target.files.append([start, f])
            target.used_end = align(start + size, 8)
            if target.used_end > target.length:
                raise ImageError(f"no room for {f.ui_name() or guid_text(f.name)} in the volume")
            target.modified = True
    for offset, top in tops:
        data = top.serialise()
        if len(data) != top.length:
            raise ImageError("a top-level volume changed its length")
        image[offset:offset + top.length] = data
    return bytes(image)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p_list = sub.add_parser("list", help="list the volumes and files of an image")
    p_list.add_argument("image")
    p_build = sub.add_parser("build", help="write a copy with files removed and added")
    p_build.add_argument("image")
    p_build.add_argument("--remove", action="append", default=[], metavar="NAME|GUID")
    p_build.add_argument("--add", action="append", default=[], metavar="FILE.ffs")
    p_build.add_argument("--into", metavar="NAME|GUID",
                         help="the volume that gets the added files: its name GUID, or a file it holds")
    p_build.add_argument("--output", required=True)
    args = parser.parse_args(argv)
    try:
        with open(args.image, "rb") as f:
            image = f.read()
        if args.command == "list":
            sys.stdout.write(listing(image))
            return 0
        adds = []
        for path in args.add:
            with open(path, "rb") as f:
                adds.append(f.read())
        if adds and args.into is None:
            parser.error("--add needs --into")
        out = build(image, args.remove, adds, args.into)
        with open(args.output, "wb") as f:
            f.write(out)
    except (ImageError, OSError) as e:
        print(f"fv_image: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
