#!/usr/bin/env python3
"""Boot loader checksum for LPC2000 images.

usage: lpc-checksum.py ELF BIN

The LPC2103 boot loader starts the user code only when the eight vector words
at 0x00..0x1C sum to 0 mod 2^32. This tool computes word 0x14 (the reserved
vector) from the other seven and writes it into the raw image BIN and into the
ELF file, at the file offset of the section (or segment) that holds address 0.
Running it again changes nothing.
"""
import struct
import sys

VECTOR_WORDS = 8
CHECKSUM_WORD = 5  # offset 0x14
EM_ARM = 40
SHT_PROGBITS = 1
SHF_ALLOC = 2
PT_LOAD = 1


class ImageError(Exception):
    pass


def vector_offset(elf):
    """File offset of address 0 in an ELF32 little-endian ARM file."""
    if len(elf) < 52 or elf[:4] != b"\x7fELF":
        raise ImageError("not an ELF file")
    if elf[4] != 1 or elf[5] != 1:
        raise ImageError("not a 32-bit little-endian ELF file")
    (e_machine,) = struct.unpack_from("<H", elf, 18)
    if e_machine != EM_ARM:
        raise ImageError("not an ARM ELF file (machine %d)" % e_machine)
    e_phoff, e_shoff = struct.unpack_from("<II", elf, 28)
    e_phentsize, e_phnum, e_shentsize, e_shnum = struct.unpack_from("<HHHH", elf, 42)
    size = VECTOR_WORDS * 4

    for i in range(e_shnum if e_shoff else 0):
        (_, sh_type, sh_flags, sh_addr, sh_offset, sh_size) = struct.unpack_from(
            "<IIIIII", elf, e_shoff + i * e_shentsize)
        if (sh_type == SHT_PROGBITS and sh_flags & SHF_ALLOC and sh_addr == 0
                and sh_size >= size):
            return sh_offset
    for i in range(e_phnum if e_phoff else 0):
        (p_type, p_offset, _, p_paddr, p_filesz) = struct.unpack_from(
            "<IIIII", elf, e_phoff + i * e_phentsize)
        if p_type == PT_LOAD and p_paddr == 0 and p_filesz >= size:
            return p_offset
    raise ImageError("no section or segment holds the vectors at address 0")


def words_at(data, offset):
    if offset + VECTOR_WORDS * 4 > len(data):
        raise ImageError("file too short for the vector table")
    return list(struct.unpack_from("<%dI" % VECTOR_WORDS, data, offset))


def checksum(words):
    others = sum(w for i, w in enumerate(words) if i != CHECKSUM_WORD)
    return (-others) & 0xFFFFFFFF


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: lpc-checksum.py ELF BIN\n")
        return 2
    elf_path, bin_path = argv[1], argv[2]
    try:
        with open(elf_path, "rb") as f:
            elf = bytearray(f.read())
        with open(bin_path, "rb") as f:
            image = bytearray(f.read())
        offset = vector_offset(elf)
        elf_words = words_at(elf, offset)
        bin_words = words_at(image, 0)
        for i in range(VECTOR_WORDS):
            if i != CHECKSUM_WORD and elf_words[i] != bin_words[i]:
                raise ImageError("vector word 0x%02X differs between %s and %s"
                                 % (i * 4, elf_path, bin_path))
        value = checksum(elf_words)
        struct.pack_into("<I", elf, offset + CHECKSUM_WORD * 4, value)
        struct.pack_into("<I", image, CHECKSUM_WORD * 4, value)
    except (OSError, ImageError) as e:
        sys.stderr.write("lpc-checksum: %s\n" % e)
        return 1
    if elf_words[CHECKSUM_WORD] != value:
        with open(elf_path, "wb") as f:
            f.write(elf)
    if bin_words[CHECKSUM_WORD] != value:
        with open(bin_path, "wb") as f:
            f.write(image)
    print("lpc-checksum: word 0x14 = 0x%08X" % value)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
