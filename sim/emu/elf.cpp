/*
 * Loads a 32-bit little-endian ARM ELF image and answers questions about its symbols and
 * addresses. load reads the file and passes the bytes to parse, which checks the header, collects
 * segments, mapping marks and symbols through the bounds-checking Reader, and then builds the
 * sorted function index. function_at relies on that order, and describe builds on function_at.
 * Unusable input ends in a std::runtime_error that carries the file's name.
 */
#include "elf.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim::emu {

namespace {

constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint16_t kMachineArm = 40;
constexpr uint8_t kSttFunc = 2;

struct Reader {
    // Both members are references, so a Reader must not outlive the buffer and name it was built
    // from.
    const std::vector<uint8_t> &b;
    const std::string &name;

    [[noreturn]] void bad(const std::string &what) const
    {
        throw std::runtime_error(name + ": not a usable ARM ELF file: " + what);
    }
    void need(uint64_t off, uint64_t len) const
    {
        // The arguments are 64-bit, so an offset and length taken from 32-bit file fields cannot
        // wrap around when added and slip past the check.
        if (off + len > b.size()) bad("truncated");
    }
    uint32_t u32(uint64_t off) const
    {
        need(off, 4);
        return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
    }
    uint16_t u16(uint64_t off) const
    {
        need(off, 2);
        return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
    }
    // Unlike u32 and u16 this does not throw: it stops at a NUL, at end or at the end of the file,
    // and an offset beyond these yields an empty string.
    std::string str(uint64_t off, uint64_t end) const
    {
        std::string s;
        while (off < end && off < b.size() && b[off]) s += static_cast<char>(b[off++]);
        return s;
    }
};

}  // namespace

ElfImage ElfImage::load(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot read the ARM image (build it with `make arm`)");
    std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parse(file, path);
}

ElfImage ElfImage::parse(const std::vector<uint8_t> &file, const std::string &name)
{
    Reader r{file, name};
    // 52 bytes is the size of the 32-bit ELF header, which makes the direct indexing of file below
    // valid.
    r.need(0, 52);
    if (file[0] != 0x7F || file[1] != 'E' || file[2] != 'L' || file[3] != 'F') r.bad("no ELF magic");
    if (file[4] != 1 || file[5] != 1) r.bad("not 32-bit little-endian");
    if (r.u16(18) != kMachineArm) r.bad("not an ARM executable");

    ElfImage img;
    img.path_ = name;
    img.entry_ = r.u32(24);
    uint32_t phoff = r.u32(28), shoff = r.u32(32);
    uint16_t phentsize = r.u16(42), phnum = r.u16(44), shentsize = r.u16(46), shnum = r.u16(48);

    for (unsigned i = 0; i < phnum; ++i) {
        // The stride comes from the header, and the product is formed in 64 bits so that it cannot
        // overflow.
        uint64_t p = phoff + uint64_t(i) * phentsize;
        if (r.u32(p) != kPtLoad) continue;
        uint32_t off = r.u32(p + 4), vaddr = r.u32(p + 8), paddr = r.u32(p + 12);
        uint32_t filesz = r.u32(p + 16), memsz = r.u32(p + 20);
        // A segment with no bytes in the file is left out altogether. For the others memsz is kept
        // beside the bytes, as it may be larger than what the file holds.
        if (filesz == 0) continue;
        // Must come before the copy, which would otherwise form iterators past the end of the
        // buffer.
        r.need(off, filesz);
        img.segments_.push_back({paddr, vaddr, {file.begin() + off, file.begin() + off + filesz}, memsz});
    }

    for (unsigned i = 0; i < shnum; ++i) {
        uint64_t s = shoff + uint64_t(i) * shentsize;
        if (r.u32(s + 4) != kShtSymtab) continue;
        uint32_t off = r.u32(s + 16), size = r.u32(s + 20), link = r.u32(s + 24), entsize = r.u32(s + 36);
        // A symbol entry takes 16 bytes, and an entsize of 0 would keep the loop below from
        // advancing. link is the section index of the string table holding the names.
        if (entsize < 16 || link >= shnum) r.bad("bad symbol table");
        uint64_t strs = shoff + uint64_t(link) * shentsize;
        uint32_t stroff = r.u32(strs + 16), strsize = r.u32(strs + 20);
        for (uint32_t e = 0; e + entsize <= size; e += entsize) {
            uint64_t sym = off + uint64_t(e);
            r.need(sym, 16);
            uint32_t nameoff = r.u32(sym), value = r.u32(sym + 4), sz = r.u32(sym + 8);
            uint8_t info = file[sym + 12];
            std::string n = r.str(stroff + uint64_t(nameoff), stroff + uint64_t(strsize));
            // ARM mapping symbols mark where ARM code, Thumb code or data begins. "$t" and "$d.5"
            // are accepted; any other name starting with a dollar sign is dropped and never
            // reaches symbols_.
            if (!n.empty() && n[0] == '$') {
                if (n.size() >= 2 && (n[1] == 'a' || n[1] == 't' || n[1] == 'd') && (n.size() == 2 || n[2] == '.'))
                    img.mappings_.push_back({value, n[1] == 'a'   ? ElfMapping::Arm
                                                    : n[1] == 't' ? ElfMapping::Thumb
                                                                  : ElfMapping::Data});
                continue;
            }
            if (n.empty()) continue;
            img.symbols_.push_back({n, value, sz, (info & 0xF) == kSttFunc});
        }
    }
    // A stable sort keeps marks at the same address in their file order.
    std::stable_sort(img.mappings_.begin(), img.mappings_.end(),
                     [](const ElfMapping &a, const ElfMapping &b) { return a.addr < b.addr; });
    // functions_ points into symbols_, so it is filled only after the last symbol is stored, and
    // symbols_ must not change afterwards.
    for (const auto &s : img.symbols_)
        if (s.function) img.functions_.push_back(&s);
    // Bit 0 of a function's value marks Thumb code and is not part of its address, so it is masked
    // out here and in the lookups.
    std::sort(img.functions_.begin(), img.functions_.end(),
              [](const ElfSymbol *a, const ElfSymbol *b) { return (a->value & ~1u) < (b->value & ~1u); });
    return img;
}

const ElfSymbol *ElfImage::symbol(const std::string &name) const
{
    // A linear search; when several symbols share a name, the first one stored wins.
    for (const auto &s : symbols_)
        if (s.name == name) return &s;
    return nullptr;
}

std::optional<uint32_t> ElfImage::address_of(const std::string &name) const
{
    // The value is returned as stored, so a Thumb function's address still has bit 0 set.
    if (const ElfSymbol *s = symbol(name)) return s->value;
    return std::nullopt;
}

const ElfSymbol *ElfImage::function_at(uint32_t addr) const
{
    // Finds the first function that starts after addr; the one before it is the only candidate. If
    // there is none before it, addr lies below every function.
    auto it = std::upper_bound(functions_.begin(), functions_.end(), addr,
                               [](uint32_t a, const ElfSymbol *s) { return a < (s->value & ~1u); });
    if (it == functions_.begin()) return nullptr;
    const ElfSymbol *f = *(it - 1);
    uint32_t start = f->value & ~1u;
    // The end is exclusive: a function at 0x100 of size 0x20 covers 0x11F but not 0x120.
    if (f->size) return addr - start < f->size ? f : nullptr;
    // No size (hand-written code): up to the next function.
    return (it == functions_.end() || addr < ((*it)->value & ~1u)) ? f : nullptr;
}

// Gives the bare address when no function covers it, otherwise a form such as "main+0x12
// (0x00000112)", with the offset omitted at the function's start.
std::string ElfImage::describe(uint32_t addr) const
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08X", addr);
    const ElfSymbol *f = function_at(addr);
    if (!f) return buf;
    std::string name = f->name;
    int status = 0;
    // The demangler returns a malloc'ed string, which must be freed here. For a name that is not
    // mangled it returns null, and the symbol's own name is kept.
    if (char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
        if (status == 0) name = d;
        std::free(d);
    }
    uint32_t off = addr - (f->value & ~1u);
    if (off == 0) return name + " (" + buf + ")";
    char o[16];
    std::snprintf(o, sizeof o, "+0x%X", off);
    return name + o + " (" + buf + ")";
}

}  // namespace sim::emu
