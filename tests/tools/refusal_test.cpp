// Bad input for each tool, as a user would give it: exit status 2, one line
// on standard error that names the input, nothing written or changed in the
// working directory, no core dump. Also the outputs that must not clobber
// (a link, a FIFO) and how a run ends while a capture is still arriving.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "harness.h"

namespace {

using namespace systest;

// Every file under dir with its content (links as their target, FIFOs and
// directories by kind), to show that nothing was written.
std::map<std::string, std::string> snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> s;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const auto &p = it->path();
        std::string key = fs::relative(p, dir).string();
        auto st = fs::symlink_status(p);
        if (fs::is_symlink(st)) s[key] = "link " + fs::read_symlink(p).string();
        else if (fs::is_fifo(st)) s[key] = "fifo";
        else if (fs::is_directory(st)) s[key] = "dir";
        else if (fs::file_size(p) > (4u << 20)) s[key] = "big " + std::to_string(fs::file_size(p));
        else {
            Bytes b = read_file(p);
            s[key] = std::string(b.begin(), b.end());
        }
    }
    return s;
}

struct BadInput {
    const char *name;
    const char *tool;                // sim, encode or pattern
    std::vector<std::string> args;   // @S: the scratch directory
    const char *names;               // what the one line must name (@S too)
};

std::ostream &operator<<(std::ostream &o, const BadInput &c) { return o << c.name; }

// The scratch directory's inputs: a card, a capture, a picture, sample
// values and a few things that are not what they claim to be.
void make_inputs(const fs::path &s)
{
    ASSERT_EQ(shell("mkfs.fat -C -F 32 " + shell_quote((s / "card.img").string()) + " 65536 >/dev/null"), 0);
    ASSERT_EQ(shell(std::string(ADAPTER_PATTERN) + " colour " + shell_quote((s / "screen.png").string())), 0);
    ASSERT_EQ(shell(std::string(ADAPTER_ENCODE) + " colour " + shell_quote((s / "screen.png").string()) + " -o " +
                    shell_quote((s / "screen.cap").string())),
              0);
    ASSERT_EQ(shell(std::string(ADAPTER_PATTERN) + " samples " + shell_quote((s / "values.txt").string()) +
                    " --count 32768"),
              0);
    fs::create_directories(s / "capdir");
    fs::create_directories(s / "stick");
    write_file(s / "text.txt", bytes_of("not a capture\n"));
    Bytes noise(300);
    uint32_t x = 12345;
    for (auto &b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    write_file(s / "binary.state", noise);
    write_file(s / "negative.state", bytes_of("sec 5\nmin -3\n"));
    write_file(s / "huge.state", bytes_of("gp44 12345678901234567890\n"));
    write_file(s / "unknown.state", bytes_of("sec 5\ncolour 7\n"));
    write_file(s / "twice.state", bytes_of("gp44 5\ngp44 6\n"));
    // A capture far longer than an hour of the link can carry.
    ASSERT_EQ(shell("truncate -s 1G " + shell_quote((s / "long.cap").string())), 0);
    // A 10000 x 10000 picture, small on disk.
    ASSERT_EQ(shell("python3 -c \"import struct,zlib\n"
                    "w=h=10000\n"
                    "raw=zlib.compress(b''.join(b'\\\\0'*(1+3*w) for _ in range(h)),9)\n"
                    "c=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
                    "open('" + (s / "huge.png").string() + "','wb').write(b'\\\\x89PNG\\\\r\\\\n\\\\x1a\\\\n'+c(b'IHDR',"
                    "struct.pack('>IIBBBBB',w,h,8,2,0,0,0))+c(b'IDAT',raw)+c(b'IEND',b''))\""),
              0);
    ASSERT_EQ(mkfifo((s / "fifo").c_str(), 0644), 0);
}

class Refuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(Refuses, WithOneLineNamingTheInputAndStatus2AndWritesNothing)
{
    Scratch s;
    make_inputs(s.path());
    auto sub = [&](std::string t) {
        for (size_t at; (at = t.find("@S")) != std::string::npos;) t.replace(at, 2, s.path().string());
        return t;
    };
    const BadInput &c = GetParam();
    std::string tool = c.tool == std::string("sim")      ? ADAPTER_SIM
                       : c.tool == std::string("encode") ? ADAPTER_ENCODE
                                                         : ADAPTER_PATTERN;
    std::string cmd = "cd " + shell_quote(s.path().string()) + " && ulimit -c unlimited; " + shell_quote(tool);
    for (const auto &a : c.args) cmd += " " + shell_quote(sub(a));
    auto before = snapshot(s.path());
    std::string err;
    int st = shell("(" + cmd + " </dev/null 2>&1 >/dev/null)", &err);
    EXPECT_EQ(st, 2) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(sub(c.names)), std::string::npos) << err;
    auto after = snapshot(s.path());
    EXPECT_TRUE(after == before) << "the refusal changed the directory";
    for (const auto &[name, kind] : after) EXPECT_EQ(name.rfind("core", 0), std::string::npos) << name;
}

const BadInput kBadInputs[] = {
    // adapter-sim: inputs that are not what they should be
    {"SimCaptureIsADirectory", "sim", {"--card", "@S/card.img", "--capture", "@S/capdir"}, "@S/capdir"},
    {"SimSendAtADirectory", "sim", {"--card", "@S/card.img", "--send-at", "2000:@S/capdir"}, "@S/capdir"},
    {"SimCaptureIsADevice", "sim", {"--card", "@S/card.img", "--capture", "/dev/zero"}, "/dev/zero"},
    {"SimCaptureMissing", "sim", {"--card", "@S/card.img", "--capture", "@S/none.cap"}, "@S/none.cap"},
    {"SimCaptureTooLongForTheRun", "sim", {"--card", "@S/card.img", "--capture", "@S/long.cap"}, "@S/long.cap"},
    {"SimStateBinary", "sim", {"--card", "@S/card.img", "--state", "@S/binary.state"}, "@S/binary.state"},
    {"SimStateNegative", "sim", {"--card", "@S/card.img", "--state", "@S/negative.state"}, "@S/negative.state"},
    {"SimStateTwentyDigits", "sim", {"--card", "@S/card.img", "--state", "@S/huge.state"}, "@S/huge.state"},
    {"SimStateUnknownKey", "sim", {"--card", "@S/card.img", "--state", "@S/unknown.state"}, "@S/unknown.state"},
    {"SimStateKeyTwice", "sim", {"--card", "@S/card.img", "--state", "@S/twice.state"}, "@S/twice.state"},
    {"SimStateIsADirectory", "sim", {"--card", "@S/card.img", "--state", "@S/capdir"}, "@S/capdir"},
    {"SimCardIsText", "sim", {"--card", "@S/text.txt"}, "@S/text.txt"},
    {"SimCardTypeUnknown", "sim", {"--card", "@S/card.img", "--card-type", "sdxc"}, "sdxc"},
    {"SimCardFaultUnknown", "sim", {"--card", "@S/card.img", "--card-fault", "melt:3"}, "melt"},
    {"SimVincFaultPhaseUnknown", "sim", {"--vinc-fault", "silent@never"}, "never"},
    {"SimStickIsAFile", "sim", {"--stick", "@S/text.txt"}, "@S/text.txt"},
    // adapter-sim: outputs that cannot be written, checked before power-up
    {"SimStateInMissingDir", "sim", {"--card", "@S/card.img", "--state", "@S/no/dir/rtc.state"}, "@S/no/dir/rtc.state"},
    {"SimConsoleInMissingDir", "sim", {"--card", "@S/card.img", "--console", "@S/no/c.txt"}, "@S/no/c.txt"},
    {"SimReportInMissingDir", "sim", {"--card", "@S/card.img", "--report", "@S/no/r.txt"}, "@S/no/r.txt"},
    {"SimInstrumentLogInMissingDir", "sim", {"--card", "@S/card.img", "--instrument-log", "@S/no/i.txt"}, "@S/no/i.txt"},
    {"SimLampsInMissingDir", "sim", {"--card", "@S/card.img", "--lamps", "@S/no/l.txt"}, "@S/no/l.txt"},
    {"SimCardWriteLogInMissingDir", "sim", {"--card", "@S/card.img", "--card-write-log", "@S/no/w.txt"}, "@S/no/w.txt"},
    {"SimVincImageInMissingDir", "sim", {"--card", "@S/card.img", "--vinc-image-out", "@S/no/v.rom"}, "@S/no/v.rom"},
    {"SimOutIsAFile", "sim", {"--card", "@S/card.img", "--out", "@S/text.txt"}, "@S/text.txt"},
    {"SimReportIsADirectory", "sim", {"--card", "@S/card.img", "--report", "@S/capdir"}, "@S/capdir"},
    {"SimConsoleOverTheCard", "sim", {"--card", "@S/card.img", "--console", "@S/card.img"}, "@S/card.img"},
    {"SimReportOverTheCapture", "sim", {"--card", "@S/card.img", "--capture", "@S/screen.cap", "--report", "@S/screen.cap"},
     "@S/screen.cap"},
    {"SimTwoOutputsOneFile", "sim", {"--card", "@S/card.img", "--report", "@S/x.txt", "--lamps", "@S/x.txt"}, "@S/x.txt"},
    {"SimOutIsTheStick", "sim", {"--stick", "@S/stick", "--out", "@S/stick"}, "@S/stick"},
    // adapter-sim: times
    {"SimTimeLimitInfinite", "sim", {"--card", "@S/card.img", "--time-limit", "inf"}, "--time-limit"},
    {"SimTimeLimitTooLong", "sim", {"--card", "@S/card.img", "--time-limit", "1e12"}, "--time-limit"},
    {"SimTimeLimitNotANumber", "sim", {"--card", "@S/card.img", "--time-limit", "nan"}, "--time-limit"},
    {"SimPressFarAway", "sim", {"--card", "@S/card.img", "--press", "1@1e300"}, "--press"},
    {"SimStartFarAway", "sim", {"--card", "@S/card.img", "--capture", "@S/screen.cap", "--start", "1e15"}, "--start"},
    {"SimPressAfterTheTimeLimit", "sim", {"--card", "@S/card.img", "--press", "2@4000000"}, "time limit"},
    {"SimRemovalAfterTheTimeLimit", "sim", {"--card", "@S/card.img", "--time-limit", "10", "--remove-card", "20000"},
     "--remove-card"},
    {"SimCardFaultAfterTheTimeLimit", "sim", {"--card", "@S/card.img", "--card-fault", "reject-write@5000000"},
     "--card-fault"},
    {"SimIdleNegative", "sim", {"--card", "@S/card.img", "--idle", "-5"}, "--idle"},
    {"SimUnknownOption", "sim", {"--card", "@S/card.img", "--frobnicate"}, "--frobnicate"},
    // adapter-encode
    {"EncodeSamplesFromDevZero", "encode", {"samples", "/dev/zero", "-o", "@S/z.cap"}, "/dev/zero"},
    {"EncodeHugePicture", "encode", {"colour", "@S/huge.png", "-o", "@S/h.cap"}, "10000x10000"},
    {"EncodeOutputIsTheInput", "encode", {"colour", "@S/screen.png", "-o", "@S/screen.png"}, "@S/screen.png"},
    {"EncodeOutputIsADirectory", "encode", {"colour", "@S/screen.png", "-o", "@S/capdir"}, "@S/capdir"},
    {"EncodeOutputInMissingDir", "encode", {"colour", "@S/screen.png", "-o", "@S/no/x.cap"}, "@S/no/x.cap"},
    {"EncodeInputIsADirectory", "encode", {"bw", "@S/capdir", "-o", "@S/x.cap"}, "@S/capdir"},
    {"EncodeTwoColumnsFromFourColumnValues", "encode", {"samples", "@S/values.txt", "--columns", "4", "-o", "@S/x.cap"},
     "@S/values.txt"},
    // adapter-pattern
    {"PatternOutputInMissingDir", "pattern", {"colour", "@S/no/p.png"}, "@S/no/p.png"},
    {"PatternOutputIsADirectory", "pattern", {"bw", "@S/capdir"}, "@S/capdir"},
    {"PatternCountTooLarge", "pattern", {"samples", "@S/v.txt", "--count", "2000000"}, "--count"},
    {"PatternUnknownMode", "pattern", {"plaid", "@S/p.png"}, "plaid"},
};

INSTANTIATE_TEST_SUITE_P(Tools, Refuses, ::testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- outputs that never clobber ---------------------------------------------

TEST(Outputs, ALinkKeepsPointingAtTheNewFileAndAFifoIsWrittenInPlace)
{
    Scratch s;
    make_inputs(s.path());
    fs::create_symlink("target.cap", s / "link.cap");
    std::string enc = std::string(ADAPTER_ENCODE) + " colour " + shell_quote((s / "screen.png").string()) + " -o ";
    ASSERT_EQ(shell(enc + shell_quote((s / "link.cap").string())), 0);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(s / "link.cap")));
    EXPECT_EQ(read_file(s / "target.cap"), read_file(s / "screen.cap"));

    // A reader on the FIFO gets the capture; the FIFO stays a FIFO.
    std::string got;
    ASSERT_EQ(shell("(cat " + shell_quote((s / "fifo").string()) + " > " + shell_quote((s / "from_fifo").string()) +
                    " &) ; " + enc + shell_quote((s / "fifo").string()) + " && wait"),
              0);
    for (int i = 0; i < 100 && (!fs::exists(s / "from_fifo") || fs::file_size(s / "from_fifo") == 0); ++i) usleep(20000);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(s / "fifo")));
    EXPECT_EQ(read_file(s / "from_fifo"), read_file(s / "screen.cap"));

    // A device that takes nothing: refused with the device's own error, and
    // the device is left as it was.
    std::string err;
    EXPECT_EQ(shell("(" + enc + "/dev/full 2>&1 >/dev/null)", &err), 2);
    EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// ---- a run does not end while a capture is still arriving -------------------

// cut.cap: the inputs' colour capture cut off after its first blocks.
void make_cut_capture(const fs::path &dir)
{
    make_inputs(dir);
    Bytes cap = read_file(dir / "screen.cap");
    cap.resize(6000);
    write_file(dir / "cut.cap", cap);
}

// A capture cut off after its first blocks: the firmware completes the file
// after 5 s of silence, and the run waits for it.
TEST(RunEnd, ATruncatedCaptureIsCompletedBeforeTheRunEnds)
{
    Scratch s;
    make_cut_capture(s.path());
    fs::path card = s / "card.img";
    BoardRun r = run_board(s.path(), {"--card", card.string(), "--capture", (s / "cut.cap").string()});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.report["end"], "idle");
    EXPECT_EQ(r.report["capture_open"], "0");
    EXPECT_TRUE(r.shows("stopped arriving")) << r.console;
    ASSERT_EQ(card_files(card), std::vector<std::string>{"W0000000.BMP"});
    EXPECT_EQ(card_read(card, "W0000000.BMP").size(), 921654u);
    EXPECT_EQ(card_fsck(card), 0);
}

// The time limit passes while the file is open: exit 1, and the run says so.
TEST(RunEnd, TheTimeLimitWithACaptureOpenSaysSo)
{
    Scratch s;
    make_cut_capture(s.path());
    fs::path card = s / "card.img";
    BoardRun r = run_board(s.path(), {"--card", card.string(), "--capture", (s / "cut.cap").string(), "--time-limit",
                                      "4"});
    EXPECT_EQ(r.status, 1) << r.errors;
    EXPECT_EQ(r.report["end"], "time-limit");
    EXPECT_EQ(r.report["capture_open"], "1");
    EXPECT_NE(r.errors.find("still being written"), std::string::npos) << r.errors;
}

}  // namespace
