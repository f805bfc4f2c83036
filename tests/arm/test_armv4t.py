#!/usr/bin/env python3
"""The ARMv4T check against small objects, one later instruction each, and
against ARMv4T code that must pass (literal pools included). Exits 77
(skipped) without the ARM toolchain."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "tools", "check-armv4t.py")
AS = "arm-none-eabi-as"
LD = "arm-none-eabi-ld"

# (what, assembler architecture, instruction set, source line)
LATER = [
    ("BLX register (ARM)", "armv5te", "arm", "blx r3"),
    ("BLX register (Thumb)", "armv5te", "thumb", "blx r3"),
    ("BLX immediate (Thumb)", "armv5te", "thumb", "blx far_arm"),
    ("CLZ", "armv5te", "arm", "clz r0, r1"),
    ("BKPT (ARM)", "armv5te", "arm", "bkpt 1"),
    ("BKPT (Thumb)", "armv5te", "thumb", "bkpt 1"),
    ("LDRD", "armv5te", "arm", "ldrd r0, r1, [r2]"),
    ("STRD", "armv5te", "arm", "strd r0, r1, [r2]"),
    ("PLD", "armv5te", "arm", "pld [r0]"),
    ("QADD", "armv5te", "arm", "qadd r0, r1, r2"),
    ("QDSUB", "armv5te", "arm", "qdsub r0, r1, r2"),
    ("SMULBB", "armv5te", "arm", "smulbb r0, r1, r2"),
    ("SMLAWT conditional", "armv5te", "arm", "smlawtne r0, r1, r2, r3"),
    ("MCRR", "armv5te", "arm", "mcrr p15, 0, r0, r1, c2"),
    ("REV (Thumb, ARMv6)", "armv6", "thumb", "rev r0, r1"),
    ("a 32-bit Thumb-2 instruction", "armv7-a", "thumb", "add.w r0, r1, #4096"),
]


def assemble(d, name, arch, iset, line):
    src = os.path.join(d, name + ".s")
    obj = os.path.join(d, name + ".o")
    with open(src, "w") as f:
        f.write(".syntax unified\n.arm\nfar_arm: nop\n")
        f.write(".thumb\n.thumb_func\n" if iset == "thumb" else ".arm\n")
        f.write("here: " + line + "\n")
    subprocess.run([AS, "-march=" + arch, src, "-o", obj], check=True, capture_output=True)
    return obj


def check(obj):
    return subprocess.run([sys.executable, CHECK, obj], capture_output=True, text=True)


class ArmV4T(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_later_instructions_are_refused(self):
        for i, (what, arch, iset, line) in enumerate(LATER):
            with self.subTest(what):
                r = check(assemble(self.dir, "t%d" % i, arch, iset, line))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(line.split()[0].split(".")[0].rstrip("ne"), r.stderr.lower())

    def test_armv4t_code_passes(self):
        src = os.path.join(self.dir, "ok.s")
        with open(src, "w") as f:
            f.write(""".syntax unified
.arm
a:  ldr r0, =0xE12FFF33      @ a BLX's bits, as a literal
    smull r0, r1, r2, r3
    umlal r0, r1, r2, r3
    mul r0, r1, r2
    ldrh r0, [r1]
    swp r0, r1, [r2]
    bx lr
    .ltorg
.thumb
.thumb_func
t:  bl t
    push {r4, lr}
    muls r0, r1
    bx lr
""")
        obj = os.path.join(self.dir, "ok.o")
        subprocess.run([AS, "-mcpu=arm7tdmi", src, "-o", obj], check=True, capture_output=True)
        r = check(obj)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_thumb_returns_to_arm_code_need_bx(self):
        # ARM code calls each Thumb function through a linker veneer; only a
        # return by bx goes back to ARM state.
        cases = [
            ("pop {r4, pc}", "push {r4, lr}\n    pop {r4, pc}", 1),
            ("mov pc, lr", "mov pc, lr", 1),
            ("bx after pop", "push {r4, lr}\n    pop {r4}\n    pop {r0}\n    bx r0", 0),
            ("leaf bx lr", "bx lr", 0),
        ]
        for i, (what, body, rc) in enumerate(cases):
            with self.subTest(what):
                src = os.path.join(self.dir, "i%d.s" % i)
                obj, elf = src[:-2] + ".o", src[:-2] + ".elf"
                with open(src, "w") as f:
                    f.write(".syntax unified\n.arm\n.global _start\n_start: bl callee\n    b _start\n"
                            ".thumb\n.thumb_func\ncallee: " + body + "\n")
                subprocess.run([AS, "-mcpu=arm7tdmi", src, "-o", obj], check=True, capture_output=True)
                subprocess.run([LD, obj, "-o", elf], check=True, capture_output=True)
                r = check(elf)
                self.assertEqual(r.returncode, rc, r.stderr)
                if rc:
                    self.assertIn("callee", r.stderr)
                    self.assertIn("from_arm", r.stderr)


if __name__ == "__main__":
    if shutil.which(AS) is None or shutil.which(LD) is None:
        print("no ARM toolchain: skipped")
        sys.exit(77)
    unittest.main()
