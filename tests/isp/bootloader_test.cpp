// The boot loader model byte by byte: the handshake, each command's return
// codes, the UU-encoded data phases with their checksums, and what the flash
// and RAM hold afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lpc2103/bootloader.h"
#include "lpc2103/flash.h"

namespace {

using sim::BootLoader;
using sim::Flash;
using Bytes = std::vector<uint8_t>;

// The host's UU encoding (value 0 as a backquote, as lpc21isp sends it).
std::string uu_line(const Bytes &b, size_t at, size_t n)
{
    // The first character carries the byte count: 45 bytes give 0x4D, 'M'.
    std::string s(1, static_cast<char>(0x20 + n));
    for (size_t i = 0; i < n; i += 3) {
        // Bytes missing from the last group of three count as 0, so 8 bytes still give three
        // groups, 12 characters. The count in front tells the decoder to drop the padding.
        uint32_t w = uint32_t(b[at + i]) << 16 | uint32_t(i + 1 < n ? b[at + i + 1] : 0) << 8 |
                     (i + 2 < n ? b[at + i + 2] : 0);
        for (int k = 18; k >= 0; k -= 6) {
            unsigned v = (w >> k) & 0x3F;
            s += static_cast<char>(v ? 0x20 + v : 0x60);
        }
    }
    return s;
}

// Reverses uu_line. The mask makes a backquote 0 again (0x60 - 0x20 = 0x40, and 0x40 & 0x3F = 0),
// and stopping at n bytes drops the padding of the last group. The line must not be empty and must
// hold four characters for every three bytes it announces.
Bytes uu_decode(const std::string &line)
{
    Bytes out;
    size_t n = (line[0] - 0x20) & 0x3F;
    for (size_t i = 1; out.size() < n; i += 4) {
        uint32_t w = 0;
        for (size_t k = 0; k < 4; ++k) w = w << 6 | ((line[i + k] - 0x20) & 0x3F);
        for (int k = 16; k >= 0 && out.size() < n; k -= 8) out.push_back(static_cast<uint8_t>(w >> k));
    }
    return out;
}

std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '\r') continue;
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // A last line without its LF still counts as a line.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Runs of CR and LF as one LF, as lpc21isp reads the chip's answers: the
// chip answers a line at its CR, before the echo of the LF that follows.
std::string fold(const std::string &s)
{
    std::string out;
    for (char c : s) {
        bool end = c == '\r' || c == '\n';
        if (end && !out.empty() && out.back() == '\n') continue;
        out += end ? '\n' : c;
    }
    return out;
}

// The flash is declared before the loader because members are built in that order and the loader
// is given the flash. The output callback holds this, so a Chip has to stay where it was built.
struct Chip {
    Flash flash;
    BootLoader isp{flash};
    std::string out;
    Chip() { isp.set_output([this](const std::string &s) { out += s; }); }

    std::string say(const std::string &bytes)
    {
        // The callback appends to out while receive runs, so clearing it here makes the result the
        // answer to these bytes alone.
        out.clear();
        for (char c : bytes) isp.receive(static_cast<uint8_t>(c));
        return out;
    }
    void sync()
    {
        ASSERT_EQ(say("?"), "Synchronized\r\n");
        ASSERT_EQ(fold(say("Synchronized\r\n")), "Synchronized\nOK\n");
        ASSERT_EQ(fold(say("14746\r\n")), "14746\nOK\n");
    }
    // The reply lines after the echo of `cmd`.
    std::vector<std::string> cmd(const std::string &line)
    {
        // The command's echo must come first in the reply. The min keeps substr from throwing when
        // the reply is shorter than that echo, so a silent chip shows up as a failed expectation
        // and an empty list.
        std::string r = fold(say(line + "\r\n"));
        EXPECT_EQ(r.rfind(line + "\n", 0), 0u) << "no echo of " << line << ": " << r;
        return lines_of(r.substr(std::min(r.size(), line.size() + 1)));
    }
    int code(const std::string &line)
    {
        auto l = cmd(line);
        // A return code is never negative in these tests, so -1 stands for no answer at all.
        return l.empty() ? -1 : std::stoi(l[0]);
    }
    // W of `data` at `addr` with a checksum after every 20 lines; `bad_group`
    // gets a wrong checksum once. Returns the chip's answers to the checksums.
    std::vector<std::string> write(uint32_t addr, const Bytes &data, int bad_group = -1)
    {
        std::vector<std::string> answers;
        EXPECT_EQ(code("W " + std::to_string(addr) + " " + std::to_string(data.size())), 0);
        size_t at = 0;
        int group = 0;
        while (at < data.size()) {
            size_t start = at;
            uint32_t sum = 0;
            for (int l = 0; l < 20 && at < data.size(); ++l) {
                // 45 is a multiple of three, so only the last line of the data can need padding. A
                // full group is 20 lines, 900 bytes.
                size_t n = std::min<size_t>(45, data.size() - at);
                std::string line = uu_line(data, at, n);
                // A data line brings back its echo and nothing more; the verdict comes after the
                // checksum.
                EXPECT_EQ(fold(say(line + "\r\n")), line + "\n");
                for (size_t i = 0; i < n; ++i) sum += data[at + i];
                at += n;
            }
            bool bad = group == bad_group;
            auto reply = cmd(std::to_string(bad ? sum + 1 : sum));
            answers.push_back(reply.empty() ? "" : reply[0]);
            if (bad) {
                // RESEND asks for the whole group, so sending goes back to its first byte.
                // Clearing bad_group lets the second attempt carry the right sum; otherwise the
                // same group would be refused forever.
                at = start;
                bad_group = -1;
                continue;
            }
            ++group;
        }
        return answers;
    }
};

// The same seed gives the same bytes on each run. The generator wraps modulo 2^32, where the low
// bits repeat after short periods, so each byte is taken from bits 16 to 23.
Bytes pattern(size_t n, uint32_t seed = 7)
{
    Bytes b(n);
    for (auto &x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

// The commands take decimal numbers, so this address appears in them as 1073742336.
constexpr uint32_t kRam = 0x40000200u;  // where a client's data go

TEST(BootLoaderHandshake, AnswersOnlyAQuestionMarkThenWantsSynchronizedAndTheCrystal)
{
    Chip c;
    EXPECT_EQ(c.say("xyz\r\n"), "");  // auto-baud ignores all but '?'
    c.sync();
    EXPECT_EQ(c.isp.stage(), BootLoader::Stage::Commands);
    EXPECT_EQ(c.cmd("J"), (std::vector<std::string>{"0", "327441"}));
    EXPECT_EQ(c.cmd("K"), (std::vector<std::string>{"0", "21", "2"}));
}

struct HandshakeCase {
    const char *name;
    std::string sync_line, crystal;
    bool ok;
};

class BootLoaderCrystal : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(BootLoaderCrystal, TakesTheBoardsCrystalWithinOnePercentAndNothingElse)
{
    const auto &p = GetParam();
    Chip c;
    c.say("?");
    std::string r = fold(c.say(p.sync_line + "\r\n"));
    // A wrong word sends the loader back to auto-baud, where a new '?' is answered again. The
    // crystal is not sent in that case.
    if (p.sync_line != "Synchronized") {
        EXPECT_EQ(r, p.sync_line + "\n");  // echo only
        EXPECT_EQ(c.isp.stage(), BootLoader::Stage::AutoBaud);
        EXPECT_EQ(c.say("?"), "Synchronized\r\n");
        return;
    }
    // The figure is in kHz. One percent below 14746 is about 14598.5, so 14600 is taken and 14597
    // is not. A refused figure gets its echo but no OK, and the loader waits for '?' again.
    r = fold(c.say(p.crystal + "\r\n"));
    EXPECT_EQ(r, p.crystal + "\n" + (p.ok ? "OK\n" : ""));
    EXPECT_EQ(c.isp.stage(), p.ok ? BootLoader::Stage::Commands : BootLoader::Stage::AutoBaud);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootLoaderCrystal,
    ::testing::Values(HandshakeCase{"Board", "Synchronized", "14746", true},
                      HandshakeCase{"RoundedDown", "Synchronized", "14745", true},
                      HandshakeCase{"WithinOnePercent", "Synchronized", "14600", true},
                      HandshakeCase{"JustOverOnePercent", "Synchronized", "14597", false},
                      HandshakeCase{"TwelveMegahertz", "Synchronized", "12000", false},
                      HandshakeCase{"InHertz", "Synchronized", "14745600", false},
                      HandshakeCase{"NotANumber", "Synchronized", "14.7456", false},
                      HandshakeCase{"WrongWord", "Synchronised", "", false}),
    [](const auto &info) { return std::string(info.param.name); });

struct CommandCase {
    const char *name;
    std::vector<std::string> before;  // commands that must answer 0 first
    std::string command;
    int code;
};

class BootLoaderCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(BootLoaderCommand, AnswersWithItsReturnCode)
{
    const auto &p = GetParam();
    Chip c;
    c.sync();
    // An assertion, so that a failed preparation ends the case here and is not mistaken for the
    // answer of the command under test.
    for (const auto &b : p.before) ASSERT_EQ(c.code(b), 0) << b;
    EXPECT_EQ(c.code(p.command), p.code);
}

const std::string kRamS = std::to_string(kRam);

// Several cases sit on either side of an edge. 288 bytes from 1073741824 end at 1073742112, where
// a write is refused, and 64 bytes from 1073749664 end at 1073749728, where one is refused too.
// The copy of 512 bytes to 3840 reaches 4352, across the 4096-byte sector border, so it needs
// sectors 0 and 1 prepared. A successful erase or copy uses up the preparation, hence the cases
// that repeat one and expect 9.
INSTANTIATE_TEST_SUITE_P(
    Codes, BootLoaderCommand,
    ::testing::Values(
        CommandCase{"Unknown", {}, "X 1", 1}, CommandCase{"LongName", {}, "UU 23130", 1},
        CommandCase{"UnlockWrongCode", {}, "U 1234", 16}, CommandCase{"UnlockNoCode", {}, "U", 12},
        CommandCase{"Unlock", {}, "U 23130", 0}, CommandCase{"BaudNotAllowed", {}, "B 14400 1", 17},
        CommandCase{"BaudStopBits", {}, "B 115200 3", 18}, CommandCase{"Baud", {}, "B 230400 2", 0},
        CommandCase{"EchoBadValue", {}, "A 2", 12},
        CommandCase{"WriteUnaligned", {}, "W 1073742338 4", 13},
        CommandCase{"WriteCountNotWords", {}, "W " + kRamS + " 6", 6},
        CommandCase{"WriteBeyondRam", {}, "W 1073750000 400", 14},
        CommandCase{"WriteIntoFlash", {}, "W 0 4", 14},
        CommandCase{"WriteLoaderVariables", {}, "W 1073742112 64", 14},
        CommandCase{"WriteLoaderStack", {}, "W 1073749728 4", 14},
        CommandCase{"WriteUpToLoaderStack", {}, "W 1073749664 64", 0},
        CommandCase{"WriteBelowLoaderVariables", {}, "W 1073741824 288", 0},
        CommandCase{"WriteNumberTooBig", {}, "W 99999999999 4", 12},
        CommandCase{"ReadUnmapped", {}, "R 1073750016 4", 14},
        CommandCase{"PrepareBackwards", {}, "P 3 2", 7}, CommandCase{"PrepareNoSector8", {}, "P 0 8", 7},
        CommandCase{"PrepareTooFew", {}, "P 1", 12}, CommandCase{"Prepare", {}, "P 0 7", 0},
        CommandCase{"EraseLocked", {"P 0 0"}, "E 0 0", 15},
        CommandCase{"EraseUnprepared", {"U 23130"}, "E 0 0", 9},
        CommandCase{"ErasePartlyPrepared", {"U 23130", "P 1 1"}, "E 1 2", 9},
        CommandCase{"EraseBadSector", {"U 23130"}, "E 2 9", 7},
        CommandCase{"Erase", {"U 23130", "P 2 3"}, "E 2 3", 0},
        CommandCase{"EraseAgainNeedsPrepare", {"U 23130", "P 2 3", "E 2 3"}, "E 2 3", 9},
        CommandCase{"CopyLocked", {"P 0 0"}, "C 0 " + kRamS + " 256", 15},
        CommandCase{"CopySize", {"U 23130", "P 0 0"}, "C 0 " + kRamS + " 2048", 6},
        CommandCase{"CopyBoundary", {"U 23130", "P 0 0"}, "C 128 " + kRamS + " 256", 3},
        CommandCase{"CopySourceUnaligned", {"U 23130", "P 0 0"}, "C 0 1073742338 256", 2},
        CommandCase{"CopySourceNotRam", {"U 23130", "P 0 0"}, "C 0 4096 256", 4},
        CommandCase{"CopyPastFlash", {"U 23130", "P 7 7"}, "C 32512 " + kRamS + " 512", 5},
        CommandCase{"CopyUnprepared", {"U 23130"}, "C 0 " + kRamS + " 256", 9},
        CommandCase{"CopyAcrossSectors", {"U 23130", "P 0 0"}, "C 3840 " + kRamS + " 512", 9},
        CommandCase{"CopyAcrossPrepared", {"U 23130", "P 0 1"}, "C 3840 " + kRamS + " 512", 0},
        CommandCase{"CopyAgainNeedsPrepare", {"U 23130", "P 0 0", "C 0 " + kRamS + " 256"}, "C 256 " + kRamS + " 256", 9},
        CommandCase{"BlankCheckBackwards", {}, "I 4 3", 7}, CommandCase{"BlankCheck", {}, "I 1 7", 0},
        CommandCase{"CompareUnaligned", {}, "M 2 " + kRamS + " 4", 13},
        CommandCase{"CompareCount", {}, "M 4096 " + kRamS + " 5", 6},
        CommandCase{"CompareUnmapped", {}, "M 32768 " + kRamS + " 4", 14},
        CommandCase{"GoLocked", {}, "G 0 A", 15}, CommandCase{"GoBadMode", {"U 23130"}, "G 0 X", 12},
        CommandCase{"GoUnaligned", {"U 23130"}, "G 2 A", 13},
        CommandCase{"GoUnmapped", {"U 23130"}, "G 2147483648 A", 14}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BootLoaderData, WriteThenCopyProgramsTheFlashWithTheWrittenBytes)
{
    Chip c;
    c.sync();
    Bytes data = pattern(4140);  // 92 lines: groups of 20 and a last one of 12
    EXPECT_EQ(c.write(kRam, data), std::vector<std::string>(5, "OK"));
    // RAM starts at 0x40000000, so the data lie at offset 0x200 of the loader's RAM.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), c.isp.ram().begin() + (kRam - 0x40000000u)));
    for (auto cmd : {"U 23130", "P 1 1", "C 4096 1073742336 4096"}) EXPECT_EQ(c.code(cmd), 0) << cmd;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 4096, c.flash.bytes().begin() + 4096));
    EXPECT_EQ(c.cmd("M 4096 1073742336 4096"), std::vector<std::string>{"0"});
    // The answer to a sector that is not blank is 8, then the offset of the first word in use and
    // its contents. The offset counts from the sector's start: it is 0 here, not 4096.
    EXPECT_EQ(c.cmd("I 1 1"), (std::vector<std::string>{"8", "0", std::to_string(c.flash.word(4096))}));
}

TEST(BootLoaderData, AWrongChecksumGetsResendAndTheRepeatedGroupIsTaken)
{
    Chip c;
    c.sync();
    // 1800 bytes are two groups of 900, so refusing the second once gives three answers.
    Bytes data = pattern(1800, 3);
    EXPECT_EQ(c.write(kRam, data, 1), (std::vector<std::string>{"OK", "RESEND", "OK"}));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), c.isp.ram().begin() + (kRam - 0x40000000u)));
}

TEST(BootLoaderData, ADamagedLineMakesItsGroupResent)
{
    Chip c;
    c.sync();
    ASSERT_EQ(c.code("W " + std::to_string(kRam) + " 8"), 0);
    c.say("(#$\r\n");  // 8 bytes announced, 2 characters given
    EXPECT_EQ(c.cmd("0"), std::vector<std::string>{"RESEND"});
    Bytes data = pattern(8);
    // The data start again from the group's first byte; nothing of the damaged line may count in
    // the new sum.
    c.say(uu_line(data, 0, 8) + "\r\n");
    uint32_t sum = 0;
    for (auto b : data) sum += b;
    EXPECT_EQ(c.cmd(std::to_string(sum)), std::vector<std::string>{"OK"});
    EXPECT_EQ(c.code("J"), 0);  // back to commands
}

TEST(BootLoaderData, ReadSendsUuLinesAndChecksumsAndRepeatsAGroupOnResend)
{
    Chip c;
    c.sync();
    Bytes data = pattern(1000, 9);
    std::vector<std::string> got;
    c.write(kRam, data);
    std::string r = fold(c.say("R " + std::to_string(kRam) + " 1000\r\n"));
    auto lines = lines_of(r);
    // The echo, the return code, 20 data lines and their checksum make 23 lines.
    ASSERT_GE(lines.size(), 23u) << r;
    EXPECT_EQ(lines[1], "0");
    // Decodes n lines from index from, compares them with data starting at offset at, and checks
    // the sum on the line after them. It returns the offset after the group, which shows how far
    // the chip has got.
    auto check_group = [&](const std::vector<std::string> &l, size_t from, size_t n, size_t at) {
        uint32_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            Bytes b = uu_decode(l[from + i]);
            for (size_t k = 0; k < b.size(); ++k) {
                EXPECT_EQ(b[k], data[at + k]) << "byte " << at + k;
                sum += b[k];
            }
            at += b.size();
        }
        EXPECT_EQ(l[from + n], std::to_string(sum));
        return at;
    };
    size_t at = check_group(lines, 2, 20, 0);
    EXPECT_EQ(at, 900u);
    // The reply starts with the echo of RESEND, so the data begin at index 1. They are compared
    // from offset 0 again because the group must be repeated, not followed by the next one.
    auto again = lines_of(fold(c.say("RESEND\r\n")));
    EXPECT_EQ(check_group(again, 1, 20, 0), 900u);
    auto last = lines_of(fold(c.say("OK\r\n")));
    // The remaining 100 bytes come as lines of 45, 45 and 10.
    EXPECT_EQ(check_group(last, 1, 3, 900), 1000u);
    c.say("OK\r\n");
    EXPECT_EQ(c.code("J"), 0);
}

TEST(BootLoaderData, EscapeAbandonsAWriteAndTheNextCommandIsTaken)
{
    Chip c;
    c.sync();
    ASSERT_EQ(c.code("W " + std::to_string(kRam) + " 900"), 0);
    Bytes data = pattern(45);
    // Only 45 of the 900 announced bytes are sent, so the loader is still in the data phase when
    // ESC arrives.
    c.say(uu_line(data, 0, 45) + "\r\n");
    c.say("\x1b");
    EXPECT_EQ(c.code("J"), 0);
}

TEST(BootLoaderMemory, TheBootBlockShowsAtZeroSoSectorZeroIsNeverBlank)
{
    Chip c;
    c.sync();
    // The flash itself is erased here; the word reported is what the boot block shows at address
    // 0.
    EXPECT_EQ(c.cmd("I 0 0"), (std::vector<std::string>{"8", "0", std::to_string(0xE59FF018u)}));
    EXPECT_EQ(c.code("I 1 7"), 0);
    // Past the overlay, flash and RAM compare as they are.
    EXPECT_EQ(c.code("M 64 4160 64"), 0);
    // Code 10 is a mismatch, followed by the offset of the first difference. Address 0 shows the
    // boot block while 4096 is erased flash, so they differ from the start.
    EXPECT_EQ(c.cmd("M 0 4096 64"), (std::vector<std::string>{"10", "0"}));
}

TEST(BootLoaderMemory, CopyOverProgrammedFlashOnlyClearsBits)
{
    Chip c;
    c.sync();
    Bytes a(256, 0xF0), b(256, 0x3C);
    for (auto *d : {&a, &b}) {
        c.write(kRam, *d);
        // Each round prepares the sector again, since a copy uses up the preparation. There is no
        // erase between the rounds.
        for (auto cmd : {"U 23130", "P 2 2", "C 8192 1073742336 256"}) ASSERT_EQ(c.code(cmd), 0) << cmd;
    }
    // Programming can only turn ones into zeros, so what stays is 0xF0 & 0x3C = 0x30. The byte
    // after the 256 copied ones is still erased.
    EXPECT_EQ(c.flash.bytes()[8192], 0x30);
    EXPECT_EQ(c.flash.bytes()[8192 + 256], 0xFF);
}

TEST(BootLoaderEcho, EchoOffLeavesOnlyTheAnswers)
{
    Chip c;
    c.sync();
    EXPECT_EQ(fold(c.say("A 0\r\n")), "A 0\n0\n");  // up to its CR still echoed
    // Compared without fold, so that a stray echoed CR or LF would be seen.
    EXPECT_EQ(c.say("J\r\n"), "0\r\n327441\r\n");
    EXPECT_EQ(c.say("A 1\r\n"), "0\r\n\n");  // echo on from the LF
    EXPECT_EQ(fold(c.say("J\r\n")), "J\n0\n327441\n");
}

TEST(BootLoaderGo, GoAnswersFirstThenTakesNoMoreBytes)
{
    Chip c;
    c.sync();
    c.code("U 23130");
    EXPECT_EQ(c.cmd("G 256 T"), std::vector<std::string>{"0"});
    ASSERT_TRUE(c.isp.go());
    EXPECT_EQ(c.isp.go()->address, 256u);
    EXPECT_TRUE(c.isp.go()->thumb);
    // Both bytes would be answered at another stage, '?' by auto-baud and J by the command handler
    // once its line ends.
    EXPECT_EQ(c.say("?J\r\n"), "");
}

TEST(BootLoaderProtection, ReadProtectedFlashRefusesReadWriteCopyGoAndPartialErase)
{
    Chip c;
    Bytes crp(512, 0xFF);
    // Stored low byte first, this is the word 0x87654321 at 0x1FC.
    crp[0x1FC] = 0x21, crp[0x1FD] = 0x43, crp[0x1FE] = 0x65, crp[0x1FF] = 0x87;
    c.flash.program(0, crp.data(), 512);
    // The loader reads the protection at reset, so the word programmed just before takes effect
    // only now.
    c.isp.reset();
    c.sync();
    ASSERT_TRUE(c.isp.read_protected());
    c.code("U 23130");
    for (auto cmd : {"R 0 4", "W 1073742336 4", "G 0 A"}) EXPECT_EQ(c.code(cmd), 19) << cmd;
    // Preparing is still allowed, and the refused copy and partial erase below do not use it up:
    // the erase of all eight sectors succeeds on this one P.
    c.code("P 0 7");
    EXPECT_EQ(c.code("C 0 1073742336 256"), 19);
    EXPECT_EQ(c.code("E 0 3"), 19);
    EXPECT_EQ(c.code("E 0 7"), 0);
    EXPECT_EQ(c.flash.word(0x1FC), 0xFFFFFFFFu);
    EXPECT_EQ(c.code("J"), 0);
}

// Noise after the handshake, from command letters, digits, UU characters
// and line ends: the locked flash stays as it was, and ESC always gets the
// command handler back.
TEST(BootLoaderNoise, LeavesLockedFlashAloneAndEscapeBringsTheHandlerBack)
{
    // The line ends appear twice to come up more often, so that more of the noise forms complete
    // commands.
    const std::string alphabet = "UBAWRPCEIJKMG 0123456789\r\n\r\n`!M?AT\x1b\x11\x13";
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        Chip c;
        c.sync();
        Bytes before = c.flash.bytes();
        uint32_t x = seed;
        std::string noise;
        for (int i = 0; i < 3000; ++i) {
            x = x * 1664525u + 1013904223u;
            // About one byte in sixteen is arbitrary; the rest come from the alphabet. The seeds
            // are fixed, so a failure can be repeated from the number it prints.
            noise += (x >> 28) == 0 ? static_cast<char>(x >> 16) : alphabet[(x >> 16) % alphabet.size()];
        }
        c.say(noise);
        ASSERT_TRUE(c.flash.bytes() == before) << "seed " << seed;
        // ESC leaves a data phase and the CR ends any line still open. The echo must be on again
        // because cmd expects to find it.
        c.say("\x1b\rA 1\r\n");  // echo on again, whatever the noise said
        ASSERT_EQ(c.cmd("J"), (std::vector<std::string>{"0", "327441"})) << "seed " << seed;
    }
}

TEST(Flash, VectorChecksumDecidesValidCode)
{
    Flash f;
    EXPECT_FALSE(f.valid_user_code());  // erased: the sum is 0xFFFFFFF8
    // Each erased word is 0xFFFFFFFF, or -1 modulo 2^32, so eight of them add up to -8.
    EXPECT_EQ(f.vector_sum(), 0xFFFFFFF8u);
    Bytes v(32, 0);
    uint32_t words[8] = {0xE59FF018u, 1, 2, 3, 4, 0, 5, 6};
    uint32_t sum = 0;
    for (uint32_t w : words) sum += w;
    // Slot 5 was 0 while the others were added up, so putting the negated sum there brings all
    // eight words to 0 modulo 2^32, which is what makes the code valid.
    words[5] = 0u - sum;
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) v[size_t(i * 4 + k)] = static_cast<uint8_t>(words[i] >> (8 * k));
    f.program(0, v.data(), 32);
    EXPECT_TRUE(f.valid_user_code());
}

}  // namespace
