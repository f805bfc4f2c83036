#!/usr/bin/env python3
"""Fails when an ARM image holds an instruction the ARM7TDMI (ARMv4T) lacks.

usage: check-armv4t.py [--objdump PROGRAM] ELF

The code is disassembled with every architecture extension binutils know
(objdump -m arm), so that later instructions show by name; the image's
mapping symbols keep literal pools out. Refused: the ARMv5 additions (BLX,
CLZ, BKPT, LDRD/STRD, PLD, the saturating and DSP multiplies, the second
coprocessor forms and MCRR/MRRC), everything of ARMv6 and later that the
disassembler names, and in Thumb code every 32-bit instruction but BL.
Also refused: a Thumb function that ARM code calls (through the linker's
_from_arm veneer) and that returns with POP {..., pc} or MOV pc: on ARMv4T
neither goes back to ARM state. The firmware is built without interworking
returns, so only such calls need them.
Exits 1 listing each offending instruction with its address and function.
"""
import re
import subprocess
import sys

# Mnemonics without condition or width suffix.
LATER = {
    # ARMv5T, ARMv5TE
    "blx", "clz", "bkpt", "ldrd", "strd", "pld", "qadd", "qsub", "qdadd", "qdsub",
    "smlabb", "smlabt", "smlatb", "smlatt", "smlawb", "smlawt",
    "smlalbb", "smlalbt", "smlaltb", "smlaltt",
    "smulbb", "smulbt", "smultb", "smultt", "smulwb", "smulwt",
    "ldc2", "ldc2l", "stc2", "stc2l", "mcr2", "mrc2", "cdp2", "mcrr", "mrrc", "mcrr2", "mrrc2",
    # ARMv6 and later, should the build ever target them by mistake
    "rev", "rev16", "revsh", "rbit", "sxtb", "sxth", "uxtb", "uxth", "sxtab", "sxtah", "uxtab", "uxtah",
    "sxtb16", "uxtb16", "sxtab16", "uxtab16", "cpsie", "cpsid", "cps", "setend", "srs", "rfe",
    "ldrex", "ldrexb", "ldrexh", "ldrexd", "strex", "strexb", "strexh", "strexd", "clrex",
    "movw", "movt", "cbz", "cbnz", "ubfx", "sbfx", "bfi", "bfc", "mls", "sdiv", "udiv", "tbb", "tbh",
    "wfi", "wfe", "sev", "yield", "dmb", "dsb", "isb", "pli", "pldw", "umaal", "smmul", "smmla", "smmls",
    "ssat", "usat", "ssat16", "usat16", "sel", "pkhbt", "pkhtb", "svc", "hvc", "smc", "udf", "eret",
    "ldaex", "stlex", "lda", "stl", "crc32b", "crc32h", "crc32w",
}
CONDS = ("eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al")
# "it", "ite", "itt", ... (Thumb-2 if-then blocks)
IT = re.compile(r"^it[te]{0,3}$")
LINE = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{4,8} ?)+)\s+(\S+)(.*)$")
FUNC = re.compile(r"^([0-9a-f]+) <(.+)>:$")
WORD = re.compile(r"^\s*[0-9a-f]+:\s+([0-9a-f]{8})\s+\.word")
# Returns that stay in Thumb state.
THUMB_RETURN = re.compile(r"^(pop\s*\{.*\bpc\}|mov\s+pc\b)")


def base_mnemonic(m):
    m = m.lower()
    for suffix in (".w", ".n"):
        if m.endswith(suffix):
            m = m[: -len(suffix)]
    if m in LATER or IT.match(m):
        return m
    for c in CONDS:
        if m.endswith(c) and m[: -len(c)] in LATER:
            return m[: -len(c)]
    return m


def offenders(listing):
    """(address, function, text) of each instruction ARMv4T lacks."""
    out = []
    func = "?"
    for line in listing.splitlines():
        f = FUNC.match(line)
        if f:
            func = f.group(2)
            continue
        m = LINE.match(line)
        if not m:
            continue
        addr, raw, mnem, rest = m.group(1), m.group(2).split(), m.group(3), m.group(4)
        if mnem.startswith("."):  # .word, .short: data
            continue
        text = (mnem + rest).split("@")[0].strip()
        wide_thumb = len(raw) == 2 and all(len(h) == 4 for h in raw)
        name = base_mnemonic(mnem)
        if "<UNDEFINED>" in line or name in LATER or IT.match(name) or mnem.endswith(".w"):
            out.append((int(addr, 16), func, text or line.strip()))
        elif wide_thumb and name != "bl":
            out.append((int(addr, 16), func, text))
    return out


def functions(listing):
    """{address: (name, [(address, raw, text)])} of the listing."""
    funcs = {}
    body = None
    for line in listing.splitlines():
        f = FUNC.match(line)
        if f:
            body = []
            funcs[int(f.group(1), 16)] = (f.group(2), body)
            continue
        m = LINE.match(line)
        if m and body is not None:
            body.append((int(m.group(1), 16), m.group(2).split(), (m.group(3) + m.group(4)).split("@")[0].strip()))
    return funcs


def arm_to_thumb_returns(listing):
    """(address, function, text) of each return without bx in a Thumb
    function that a _from_arm veneer enters."""
    funcs = functions(listing)
    out = []
    for name, body in funcs.values():
        if not name.endswith("_from_arm"):
            continue
        targets = [int(raw[0], 16) for (_, raw, text) in body if text.startswith(".word") and len(raw) == 1]
        for t in targets:
            if not t & 1 or (t & ~1) not in funcs:
                continue
            callee, code = funcs[t & ~1]
            for addr, raw, text in code:
                if len(raw) == 1 and len(raw[0]) == 4 and THUMB_RETURN.match(text):
                    out.append((addr, callee, text + " (entered from ARM code through " + name + ")"))
    return out


def main(argv):
    args = argv[1:]
    objdump = "arm-none-eabi-objdump"
    if len(args) >= 2 and args[0] == "--objdump":
        objdump, args = args[1], args[2:]
    if len(args) != 1:
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    elf = args[0]
    r = subprocess.run([objdump, "-d", "-m", "arm", elf], capture_output=True, text=True)
    if r.returncode != 0:
        sys.stderr.write("check-armv4t: %s: %s\n" % (elf, r.stderr.strip()))
        return 2
    bad = offenders(r.stdout) + arm_to_thumb_returns(r.stdout)
    if not bad:
        return 0
    sys.stderr.write("check-armv4t: %s holds %d instruction(s) the ARM7TDMI (ARMv4T) lacks or that leave"
                     " ARM code in Thumb state:\n" % (elf, len(bad)))
    for addr, func, text in bad:
        sys.stderr.write("  0x%08X %s: %s\n" % (addr, func, text))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
