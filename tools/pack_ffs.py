#!/usr/bin/env python3
"""Packs a PE32+ driver image into a firmware file (FFS) that a firmware
volume can hold: file type SMM (0x0A) with an SMM dependency section, or
(--type driver) DXE driver (0x07) with a DXE dependency section; then the
PE32 section and a user-interface section with the driver's name.

    pack_ffs.py --guid FILE-GUID --name NAME [--type smm|driver]
                [--depends-on PROTOCOL-GUID ...] [--erase-polarity 0|1]
                --output FILE.ffs IMAGE.efi

Layouts (all little-endian):
  file header, 24 bytes: Name (GUID), header checksum, file checksum, Type,
      Attributes, Size (3 bytes, the whole file), State
  section header, 4 bytes: Size (3 bytes, header included), Type
Each section starts on a 4-byte boundary of the file. The header checksum
makes the header bytes sum to 0 with the file checksum and State counted as
0; with FFS_ATTRIB_CHECKSUM the file checksum makes the bytes after the
header sum to 0. State is written as a volume of the given erase polarity
holds a complete file (header and data valid).
"""

import argparse
import sys
import uuid

EFI_FV_FILETYPE_DRIVER = 0x07
EFI_FV_FILETYPE_SMM = 0x0A
FFS_ATTRIB_CHECKSUM = 0x40
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04

EFI_SECTION_PE32 = 0x10
EFI_SECTION_USER_INTERFACE = 0x15
EFI_SECTION_DXE_DEPEX = 0x13
EFI_SECTION_SMM_DEPEX = 0x1C

# File type and dependency section of each kind of driver.
KINDS = {
    "smm": (EFI_FV_FILETYPE_SMM, EFI_SECTION_SMM_DEPEX),
    "driver": (EFI_FV_FILETYPE_DRIVER, EFI_SECTION_DXE_DEPEX),
}

# Dependency expression opcodes.
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_TRUE = 0x06
DEPEX_END = 0x08

FILE_HEADER_SIZE = 24
SECTION_HEADER_SIZE = 4
MAX_SIZE = 0xFFFFFF  # the 3-byte size fields; larger files need the extended headers


def guid_bytes(text):
    """A GUID in its registry form, as EFI_GUID lays it out."""
    return uuid.UUID(text).bytes_le


def checksum8(data):
    """The byte that makes data plus itself sum to 0 modulo 256."""
    return (-sum(data)) & 0xFF


def size3(size):
    if size > MAX_SIZE:
        raise ValueError(f"{size} bytes do not fit a 3-byte size field")
    return size.to_bytes(3, "little")


def section(kind, payload):
    return size3(SECTION_HEADER_SIZE + len(payload)) + bytes([kind]) + payload


def dependency_expression(guids):
    """All the given protocols (AND), or TRUE when there are none."""
    if not guids:
        return bytes([DEPEX_TRUE, DEPEX_END])
    out = bytearray()
    for i, guid in enumerate(guids):
        out += bytes([DEPEX_PUSH]) + guid_bytes(guid)
        if i > 0:
            out.append(DEPEX_AND)
    out.append(DEPEX_END)
    return bytes(out)


def pack(file_guid, name, image, depends_on, erase_polarity, kind="smm"):
    file_type, depex_type = KINDS[kind]
    sections = [
        section(depex_type, dependency_expression(depends_on)),
        section(EFI_SECTION_PE32, image),
        section(EFI_SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le")),
    ]
    data = bytearray()
    for s in sections:
        data += bytes(-(FILE_HEADER_SIZE + len(data)) % 4)
        data += s
    attributes = FFS_ATTRIB_CHECKSUM
    header = bytearray(guid_bytes(file_guid) + bytes([0, 0, file_type, attributes]) +
                       size3(FILE_HEADER_SIZE + len(data)) + bytes([0]))
    header[16] = checksum8(header)
    header[17] = checksum8(data)
    state = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID
    header[23] = state ^ 0xFF if erase_polarity else state
    return bytes(header + data)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--guid", required=True, help="the file's name GUID")
    parser.add_argument("--name", required=True, help="the driver's name for the user-interface section")
    parser.add_argument("--type", choices=sorted(KINDS), default="smm",
                        help="smm: an SMM driver (default); driver: a DXE driver")
    parser.add_argument("--depends-on", action="append", default=[], metavar="GUID",
                        help="a protocol the driver needs before it is dispatched (repeatable)")
    parser.add_argument("--erase-polarity", type=int, choices=(0, 1), default=1,
                        help="erase polarity of the volume the file goes into (default 1)")
    parser.add_argument("--output", required=True)
    parser.add_argument("image", help="the PE32+ driver image")
    args = parser.parse_args(argv)

    with open(args.image, "rb") as f:
        image = f.read()
    if image[:2] != b"MZ":
        parser.error(f"{args.image} is not a PE image")
    try:
        packed = pack(args.guid, args.name, image, args.depends_on, args.erase_polarity, args.type)
    except ValueError as e:
        parser.error(str(e))
    with open(args.output, "wb") as f:
        f.write(packed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
