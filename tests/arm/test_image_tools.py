#!/usr/bin/env python3
"""Links small programs with Startup.S and lpc2103.ld and checks the layout,
the boot loader checksum tool and the size budgets against the binutils'
own view of the result. Exits 77 (skipped) without the ARM toolchain."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FW = os.path.join(ROOT, "firmware")
CHECKSUM = os.path.join(ROOT, "tools", "lpc-checksum.py")
FW_SIZE = os.path.join(ROOT, "tools", "fw-size.py")
CHECK_IMAGE = os.path.join(ROOT, "tests", "arm", "check_image.py")

CC = "arm-none-eabi-gcc"
FLAGS = ["-mcpu=arm7tdmi", "-marm", "-Os", "-ffunction-sections", "-fdata-sections"]
LINK = ["-specs=nano.specs", "-specs=nosys.specs", "-nostartfiles",
        "-Wl,--gc-sections", "-T" + os.path.join(FW, "lpc2103.ld")]

# BSS and RODATA size the arrays; DATA gives initialised words.
PROGRAM = r"""
#include <stdint.h>
#ifdef BSS
volatile uint8_t big_bss[BSS];
#endif
#ifdef RODATA
const uint8_t big_rodata[RODATA] = {1};
#endif
#ifdef DATA
volatile uint32_t words[DATA] = {0x12345678u};
#endif
#ifdef CTOR
__attribute__((constructor)) static void ctor(void) { (void)*(volatile uint8_t *)0x40000000; }
#endif
int main(void)
{
#ifdef BSS
    big_bss[0] = 1;
#endif
#ifdef RODATA
    (void)*(const volatile uint8_t *)&big_rodata[RODATA - 1];
#endif
#ifdef DATA
    words[0]++;
#endif
    for (;;) {}
}
"""

RAM_TOP = 0x40002000
STACKS = 1160
RAM_FOR_VARIABLES = 8192 - STACKS


def run(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def py(*args):
    return subprocess.run([sys.executable] + list(args), capture_output=True, text=True)


class Build:
    """One linked program in a scratch directory."""

    def __init__(self, tmp, name, defines):
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir)
        src = os.path.join(self.dir, "main.c")
        with open(src, "w") as f:
            f.write(PROGRAM)
        self.elf = os.path.join(self.dir, "firmware.elf")
        self.bin = os.path.join(self.dir, "firmware.bin")
        cmd = [CC] + FLAGS + ["-D%s=%d" % kv for kv in defines.items()] + [
            os.path.join(FW, "Startup.S"), src] + LINK + ["-o", self.elf]
        self.link = subprocess.run(cmd, capture_output=True, text=True)
        if self.link.returncode == 0:
            run("arm-none-eabi-objcopy", "-O", "binary", self.elf, self.bin)

    def sections(self):
        out = run("arm-none-eabi-readelf", "-SW", self.elf).stdout
        result = {}
        for line in out.splitlines():
            parts = line.replace("[ ", "[").split()
            if len(parts) > 6 and parts[0].startswith("[") and parts[1].startswith("."):
                result[parts[1]] = (int(parts[3], 16), int(parts[5], 16))
        return result

    def symbols(self):
        out = run("arm-none-eabi-nm", self.elf).stdout
        return {p[2]: int(p[0], 16) for p in (l.split() for l in out.splitlines())
                if len(p) == 3}


class ImageToolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="arm-image-")
        cls.plain = Build(cls.tmp, "plain", {"DATA": 4, "BSS": 100})
        if cls.plain.link.returncode != 0:
            raise AssertionError(cls.plain.link.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_layout_puts_vectors_at_0_and_stacks_at_the_top_of_ram(self):
        sec = self.plain.sections()
        sym = self.plain.symbols()
        self.assertEqual(sec[".vectors"][0], 0)
        self.assertEqual(sec[".data"][0], 0x40000000)
        self.assertEqual(sec[".stack"], (RAM_TOP - STACKS, STACKS))
        self.assertEqual(sym["__stack_start"], RAM_TOP - STACKS)
        self.assertEqual(sym["__stack_end"], RAM_TOP)
        self.assertLessEqual(sym["__bss_end"], sym["__stack_start"])
        # top of each mode's stack, from the top of RAM down
        tops = {"und": RAM_TOP, "abt": RAM_TOP, "fiq": RAM_TOP, "irq": RAM_TOP,
                "svc": RAM_TOP - 128, "usr": RAM_TOP - 136}
        for mode, top in tops.items():
            self.assertEqual(sym["__%s_stack_top" % mode], top, mode)
            self.assertEqual(sym["__%s_stack_top" % mode] % 8, 0, mode)
        self.assertEqual(sym["__usr_stack_bottom"], sym["__stack_start"])
        # the initial values of .data follow the code in flash
        self.assertEqual(sym["__data_load"], os.path.getsize(self.plain.bin) - 16)

    def test_checksum_makes_the_image_valid_and_is_idempotent(self):
        b = Build(self.tmp, "checksum", {})
        self.assertNotEqual(py(CHECK_IMAGE, b.bin).returncode, 0,
                            "the unpatched image must not pass")
        r = py(CHECKSUM, b.elf, b.bin)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = py(CHECK_IMAGE, b.bin)
        self.assertEqual(r.returncode, 0, r.stderr)
        # the ELF carries the same word: its flash image equals the .bin
        from_elf = os.path.join(b.dir, "from_elf.bin")
        run("arm-none-eabi-objcopy", "-O", "binary", b.elf, from_elf)
        self.assertEqual(read(from_elf), read(b.bin))
        before = [read(p) for p in (b.elf, b.bin)]
        self.assertEqual(py(CHECKSUM, b.elf, b.bin).returncode, 0)
        self.assertEqual([read(p) for p in (b.elf, b.bin)], before)

    def test_checksum_refuses_an_image_that_is_not_the_elf(self):
        b = Build(self.tmp, "mismatch", {})
        with open(b.bin, "r+b") as f:
            f.seek(0x1C)
            f.write(b"\0\0\0\0")
        r = py(CHECKSUM, b.elf, b.bin)
        self.assertEqual(r.returncode, 1)
        self.assertIn("0x1C", r.stderr)

    def test_budgets_at_and_over_the_limit(self):
        probe = Build(self.tmp, "flash_probe", {"RODATA": 4})
        self.assertEqual(probe.link.returncode, 0, probe.link.stderr)
        flash_fill = 4 + 32768 - os.path.getsize(probe.bin)
        # (name, defines, links, text the linker must print on failure)
        cases = [
            ("ram_exactly_full", {"BSS": RAM_FOR_VARIABLES}, True, "ram: 8192 of 8192"),
            ("ram_one_word_over", {"BSS": RAM_FOR_VARIABLES + 4}, False, "RAM budget"),
            ("data_and_bss_over", {"DATA": 1000, "BSS": 4000}, False, "RAM budget"),
            ("flash_exactly_full", {"RODATA": flash_fill}, True, "flash: 32768 of 32768"),
            ("flash_one_word_over", {"RODATA": flash_fill + 4}, False, "flash budget"),
        ]
        for name, defines, links, message in cases:
            with self.subTest(name):
                b = Build(self.tmp, name, defines)
                if links:
                    self.assertEqual(b.link.returncode, 0, b.link.stderr)
                    r = py(FW_SIZE, b.elf, "32768", "8192")
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn(message, r.stdout)
                else:
                    self.assertNotEqual(b.link.returncode, 0)
                    self.assertIn(message, b.link.stderr)

    def test_a_constructor_is_refused_at_the_link(self):
        # The start-up code runs no constructors.
        b = Build(self.tmp, "constructor", {"CTOR": 1})
        self.assertNotEqual(b.link.returncode, 0)
        self.assertIn("start-up code does not run", b.link.stderr)

    def test_fw_size_agrees_with_readelf_and_enforces_budgets(self):
        sec = self.plain.sections()
        flash = os.path.getsize(self.plain.bin)
        data, bss = sec[".data"][1], sec[".bss"][1]
        r = py(FW_SIZE, self.plain.elf, "32768", "8192")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), [
            "flash: %d of 32768 bytes" % flash,
            "ram: %d of 8192 bytes (data %d, bss %d, stacks %d)"
            % (data + bss + STACKS, data, bss, STACKS)])
        for budgets, named in [((flash - 1, 8192), "flash budget of %d" % (flash - 1)),
                               ((32768, data + bss + STACKS - 1), "RAM budget")]:
            r = py(FW_SIZE, self.plain.elf, *map(str, budgets))
            self.assertEqual(r.returncode, 1)
            self.assertIn(named, r.stderr)

    def test_check_image_cases(self):
        def image(words, extra=b""):
            return struct.pack("<8I", *words) + extra

        ldr = 0xE59FF018
        irq = 0xE51FFFF0
        good = [ldr] * 5 + [0] + [irq, ldr]
        good[5] = (-sum(good)) & 0xFFFFFFFF
        off_by_one = list(good)
        off_by_one[5] = (off_by_one[5] + 1) & 0xFFFFFFFF
        wrong_irq = list(good)
        wrong_irq[6], wrong_irq[5] = ldr, (good[5] + irq - ldr) & 0xFFFFFFFF
        cases = [
            ("valid", image(good, b"\x00" * 32), 0, None),
            ("sum_off_by_one", image(off_by_one), 1, "sum"),
            ("irq_vector_not_vicvectaddr", image(wrong_irq), 1, "0x18"),
            ("shorter_than_vectors", image(good)[:28], 1, "shorter"),
            ("larger_than_flash", image(good, b"\x00" * 32768), 1, "larger"),
        ]
        for name, data, status, message in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp, name + ".bin")
                with open(path, "wb") as f:
                    f.write(data)
                r = py(CHECK_IMAGE, path)
                self.assertEqual(r.returncode, status, r.stderr)
                if message:
                    self.assertIn(message, r.stderr)


if __name__ == "__main__":
    if shutil.which(CC) is None:
        print("%s not found: skipped" % CC)
        sys.exit(77)
    unittest.main()
