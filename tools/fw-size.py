#!/usr/bin/env python3
"""Flash and RAM use of the firmware image against the chip's budgets.

usage: fw-size.py ELF FLASH_BUDGET RAM_BUDGET

flash: the extent of the load image from address 0 (vectors, code, constants
       and the initial values of .data), i.e. the size of firmware.bin;
ram:   .data + .bss + the stack region (section .stack).
Exits 1, naming the budget, when either is exceeded.
"""
import struct
import sys

RAM_ORIGIN = 0x40000000
SHT_NOBITS = 8
SHF_ALLOC = 2
PT_LOAD = 1


class ImageError(Exception):
    pass


def read_elf(path):
    with open(path, "rb") as f:
        elf = f.read()
    if len(elf) < 52 or elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        raise ImageError("%s: not a 32-bit little-endian ELF file" % path)
    e_phoff, e_shoff = struct.unpack_from("<II", elf, 28)
    e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx = struct.unpack_from(
        "<HHHHH", elf, 42)

    raw = [struct.unpack_from("<IIIIII", elf, e_shoff + i * e_shentsize)
           for i in range(e_shnum)]
    if not raw:
        raise ImageError("%s: no section headers" % path)
    strtab_off = raw[e_shstrndx][4]

    def name(off):
        end = elf.index(b"\0", strtab_off + off)
        return elf[strtab_off + off:end].decode("ascii", "replace")

    sections = [(name(n), t, fl, addr, size) for (n, t, fl, addr, _, size) in raw]
    segments = [struct.unpack_from("<IIIIII", elf, e_phoff + i * e_phentsize)
                for i in range(e_phnum)]
    return sections, segments


def usage_of(sections, segments):
    flash = 0
    for (p_type, _, _, p_paddr, p_filesz, _) in segments:
        if p_type == PT_LOAD and p_filesz and p_paddr < RAM_ORIGIN:
            flash = max(flash, p_paddr + p_filesz)
    data = bss = stacks = 0
    for (name, sh_type, flags, addr, size) in sections:
        if not flags & SHF_ALLOC or addr < RAM_ORIGIN:
            continue
        if name == ".stack":
            stacks += size
        elif sh_type == SHT_NOBITS:
            bss += size
        else:
            data += size
    return flash, data, bss, stacks


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: fw-size.py ELF FLASH_BUDGET RAM_BUDGET\n")
        return 2
    try:
        flash_budget, ram_budget = int(argv[2], 0), int(argv[3], 0)
        sections, segments = read_elf(argv[1])
    except (OSError, ValueError, ImageError, struct.error) as e:
        sys.stderr.write("fw-size: %s\n" % e)
        return 2
    flash, data, bss, stacks = usage_of(sections, segments)
    ram = data + bss + stacks
    print("flash: %d of %d bytes" % (flash, flash_budget))
    print("ram: %d of %d bytes (data %d, bss %d, stacks %d)"
          % (ram, ram_budget, data, bss, stacks))
    status = 0
    if flash > flash_budget:
        sys.stderr.write("fw-size: flash budget of %d bytes exceeded by %d bytes\n"
                         % (flash_budget, flash - flash_budget))
        status = 1
    if ram > ram_budget:
        sys.stderr.write("fw-size: RAM budget of %d bytes exceeded by %d bytes\n"
                         % (ram_budget, ram - ram_budget))
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
