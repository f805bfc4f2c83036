#!/usr/bin/env python3
"""Checks a raw LPC2103 image the way the chip's boot loader judges it.

usage: check_image.py [--skip-missing] BIN

- the eight little-endian vector words at 0x00..0x1C sum to 0 mod 2^32;
- the IRQ vector (0x18) is ldr pc, [pc, #-0xFF0], which enters the
  interrupt controller's vector (VICVectAddr) directly;
- the image fits the 32 KiB flash.
Exit 0 when all hold, 1 with a message otherwise; with --skip-missing, 77
when BIN does not exist (no ARM build yet).
"""
import os
import struct
import sys

LDR_PC_VICVECTADDR = 0xE51FFFF0
FLASH_SIZE = 32 * 1024


def check(image):
    if len(image) < 32:
        return "image is %d bytes, shorter than the vector table" % len(image)
    if len(image) > FLASH_SIZE:
        return "image is %d bytes, larger than the %d bytes of flash" % (
            len(image), FLASH_SIZE)
    words = struct.unpack("<8I", image[:32])
    total = sum(words) & 0xFFFFFFFF
    if total != 0:
        return "vector words sum to 0x%08X, not 0 (word 0x14 is 0x%08X)" % (
            total, words[5])
    if words[6] != LDR_PC_VICVECTADDR:
        return "word 0x18 is 0x%08X, not ldr pc, [pc, #-0xFF0] (0x%08X)" % (
            words[6], LDR_PC_VICVECTADDR)
    return None


SKIPPED = 77


def main(argv):
    skip_missing = "--skip-missing" in argv[1:]
    args = [a for a in argv[1:] if a != "--skip-missing"]
    if len(args) != 1:
        sys.stderr.write("usage: check_image.py [--skip-missing] BIN\n")
        return 2
    path = args[0]
    if skip_missing and not os.path.exists(path):
        print("check_image: %s not built: skipped" % path)
        return SKIPPED
    try:
        with open(path, "rb") as f:
            image = f.read()
    except OSError as e:
        sys.stderr.write("check_image: %s\n" % e)
        return 1
    problem = check(image)
    if problem:
        sys.stderr.write("check_image: %s: %s\n" % (path, problem))
        return 1
    print("check_image: %s: %d bytes, vector checksum valid" % (path, len(image)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
