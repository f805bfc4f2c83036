// A 32-bit little-endian ARM ELF executable as the emulator needs it: the
// bytes of its PT_LOAD segments at their load addresses, and its symbol
// table for names in fault messages and for reading globals after a run.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::emu {

struct ElfSegment {
    uint32_t paddr;              // load address (where the bytes are flashed)
    uint32_t vaddr;
    std::vector<uint8_t> bytes;  // file bytes only (p_filesz)
    uint32_t memsz;
};

struct ElfSymbol {
    std::string name;
    uint32_t value;  // Thumb functions have bit 0 set
    uint32_t size;
    bool function;
};

// Where code of one instruction set or data begins, from the ARM mapping
// symbols ($a, $t, $d); each kind lasts until the next mark.
struct ElfMapping {
    uint32_t addr;
    enum Kind { Arm, Thumb, Data } kind;
};

class ElfImage {
public:
    // Throws std::runtime_error naming the file and what is wrong with it.
    static ElfImage load(const std::string &path);
    static ElfImage parse(const std::vector<uint8_t> &file, const std::string &name);

    const std::vector<ElfSegment> &segments() const { return segments_; }
    const std::vector<ElfSymbol> &symbols() const { return symbols_; }
    // Sorted by address; empty when the image has no mapping symbols.
    const std::vector<ElfMapping> &mappings() const { return mappings_; }
    uint32_t entry() const { return entry_; }
    const std::string &path() const { return path_; }

    std::optional<uint32_t> address_of(const std::string &name) const;
    const ElfSymbol *symbol(const std::string &name) const;
    // Function symbol containing addr: "fat_writeSector+0x1c"; the bare
    // address in hex when no function covers it.
    std::string describe(uint32_t addr) const;
    const ElfSymbol *function_at(uint32_t addr) const;

private:
    std::string path_;
    uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSymbol> symbols_;
    std::vector<ElfMapping> mappings_;
    std::vector<const ElfSymbol *> functions_;  // sorted by address
};

}  // namespace sim::emu
