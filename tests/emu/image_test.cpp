// The ARM image in the emulator against the host build, through the runner:
// the same session must leave the same files and the same console
// transcript, byte for byte. Skipped until the ARM image has been built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One simulator session, played once by the host build and once by the ARM image. The name becomes
// both the gtest parameter name and part of a directory name, so it must be unique and hold just
// letters, digits and underscores.
struct Scenario {
    const char *name;
    const char *medium;  // "fat16", "fat32" or "stick"
    std::vector<std::string> captures;  // colour, bw, csv2, csv4
    // Pasted into the shell command unquoted, so one string can carry several options, as in
    // --press 1@2500 --press 3@3000.
    std::string extra;                  // more runner options
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the raw result of system(): 0 means the command exited with 0, but another value is a
// wait status and not the exit code.
int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

// Single quotes keep blanks and shell characters in a path literal; the path itself must hold no
// single quote.
std::string q(const fs::path &p) { return "'" + p.string() + "'"; }

// Makes the capture stream of `kind` in dir (once per kind).
fs::path capture(const fs::path &dir, const std::string &kind)
{
    fs::path cap = dir / (kind + ".cap");
    // Both builds replay this one file. It lives in dir, not in the build's own directory, because
    // run() empties that one.
    if (fs::exists(cap)) return cap;
    std::string pat = ADAPTER_PATTERN, enc = ADAPTER_ENCODE;
    int rc;
    if (kind == "colour" || kind == "bw") {
        fs::path png = dir / (kind + ".png");
        rc = sh(pat + " " + kind + " " + q(png) + " && " + enc + " " + kind + " " + q(png) + " -o " + q(cap));
    } else {
        bool four = kind == "csv4";
        fs::path txt = dir / (kind + ".txt");
        // Both layouts come to 16,384 lines: 65,536 samples in four columns or 32,768 in two.
        rc = sh(pat + " samples " + q(txt) + " --count " + (four ? "65536" : "32768") + " && " + enc + " samples " +
                q(txt) + " --columns " + (four ? "4" : "2") + " -o " + q(cap));
    }
    EXPECT_EQ(rc, 0) << "making " << kind;
    return cap;
}

struct Outcome {
    std::string console;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    int status = -1;
};

Outcome run(const Scenario &s, const fs::path &dir, const std::string &build)
{
    fs::path work = dir / build;
    // Removes the clock state and output of an earlier run, which would otherwise leak into this
    // one.
    fs::remove_all(work);
    fs::create_directories(work);
    std::string cmd = std::string(ADAPTER_SIM) + " --quiet --console " + q(work / "console.txt") + " --out " +
                      q(work / "files") + " --state " + q(work / "rtc.state");
    // Apart from the paths, this option is the sole difference between the two command lines.
    if (build == "arm") cmd += " --arm " + q(EMU_ARM_IMAGE);
    std::string medium = s.medium;
    if (medium == "stick") {
        fs::create_directories(work / "stick");
        cmd += " --stick " + q(work / "stick");
    } else {
        fs::path img = work / "card.img";
        bool fat16 = medium == "fat16";
        // The fixed volume ID and label make the host's and the ARM run's cards start out alike;
        // by default mkfs.fat picks an ID that changes from run to run.
        EXPECT_EQ(sh("truncate -s " + std::string(fat16 ? "32M" : "64M") + " " + q(img) + " && mkfs.fat -F " +
                     (fat16 ? "16" : "32") + " -i 12345678 -n ADAPTER " + q(img) + " >/dev/null"),
                  0);
        cmd += " --card " + q(img);
    }
    for (const auto &c : s.captures) cmd += " --capture " + q(capture(dir, c));
    cmd += " " + s.extra + " 2>" + q(work / "stderr.txt");
    Outcome o;
    o.status = sh(cmd);
    o.console = slurp(work / "console.txt");
    // directory_iterator throws on a missing directory, so a run that made none yields an empty
    // list.
    if (fs::exists(work / "files"))
        for (const auto &e : fs::directory_iterator(work / "files"))
            o.files.emplace_back(e.path().filename().string(), slurp(e.path()));
    // Directory order is unspecified; sorting by name lets the test compare the two lists index by
    // index.
    std::sort(o.files.begin(), o.files.end());
    return o;
}

class ArmImage : public ::testing::TestWithParam<Scenario> {};

TEST_P(ArmImage, LeavesTheHostBuildsFilesAndConsole)
{
    if (!fs::exists(EMU_ARM_IMAGE)) GTEST_SKIP() << EMU_ARM_IMAGE << " not built (make arm)";
    const Scenario &s = GetParam();
    // Per process: other checkouts on the machine run the same test.
    fs::path dir = fs::path(::testing::TempDir()) / (std::string("emu_image_") + s.name + "_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    Outcome host = run(s, dir, "host"), arm = run(s, dir, "arm");
    EXPECT_EQ(host.status, 0) << slurp(dir / "host" / "stderr.txt");
    EXPECT_EQ(arm.status, 0) << slurp(dir / "arm" / "stderr.txt");
    // Two missing transcripts would compare equal, so an empty one fails here.
    EXPECT_FALSE(host.console.empty());
    EXPECT_TRUE(host.console == arm.console) << "console transcripts differ:\nhost:\n"
                                             << host.console << "\narm:\n"
                                             << arm.console;
    // Must stop the test on a mismatch, since the loop below indexes both lists with one counter.
    ASSERT_EQ(host.files.size(), arm.files.size());
    EXPECT_GE(host.files.size(), s.captures.size());
    for (size_t i = 0; i < host.files.size(); ++i) {
        EXPECT_EQ(host.files[i].first, arm.files[i].first);
        EXPECT_TRUE(host.files[i].second == arm.files[i].second) << host.files[i].first << " differs";
    }
    // After a failure the directory stays, with the card or stick, console text and stderr of both
    // builds.
    if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Emu, ArmImage,
    ::testing::Values(Scenario{"csv_fat32_with_buttons", "fat32", {"csv2"}, "--press 1@2500 --press 3@3000"},
                      Scenario{"bw_and_csv_fat16", "fat16", {"bw", "csv4"}, ""},
                      Scenario{"colour_on_stick", "stick", {"colour"}, ""},
                      // the stick stalls past the limit: the controller is reset and the file cut
                      Scenario{"stick_stall_cuts_a_file", "stick", {"csv2", "csv2"}, "--stick-stall 60000@20000"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
