/*
 * Runs a FAT layer on the host against image files: shell tools build a disk image, the layer
 * mounts it through the fake disk, and the same tools later judge the result. A test calls
 * Image::create, then put for starting files, then open, works through writeFile and readFile,
 * closes, and ends with expectVolume. The layer's state is global, so one image is mounted at a
 * time, while the mtools helpers go to the image file by its path, beside that state. Register
 * reads are answered from a map that setRtc fills.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "regaccess.h"

// ------------------------------------------------------------ register seam

static std::map<uint32_t, uint32_t> regs;

void setRtc(int year, int month, int dom, int hour, int min, int sec)
{
    // Bits outside the field are set, so code that forgets to mask gets a wrong value: second 31
    // reads as 0xFFFFFFDF.
    regs[0xE0024020u] = uint32_t(sec) | ~0x3Fu;
    regs[0xE0024024u] = uint32_t(min) | ~0x3Fu;
    regs[0xE0024028u] = uint32_t(hour) | ~0x1Fu;
    regs[0xE002402Cu] = uint32_t(dom) | ~0x1Fu;
    regs[0xE0024038u] = uint32_t(month) | ~0x0Fu;
    regs[0xE002403Cu] = uint32_t(year) | ~0xFFFu;
}

uint32_t lpc_bus_read(uint32_t addr)
{
    auto it = regs.find(addr);
    if (it == regs.end()) ADD_FAILURE() << "register read at 0x" << std::hex << addr;
    return it == regs.end() ? 0 : it->second;
}

void lpc_bus_write(uint32_t addr, uintptr_t value)
{
    ADD_FAILURE() << "register write at 0x" << std::hex << addr << " = " << value;
}

void lpc_idle() {}
void lpc_spin(uint32_t) {}

// ------------------------------------------------------------ tools

std::string tmpPath(const std::string &leaf)
{
    // Runs once, on the first call. It also sets the clock, so a setRtc made before the first
    // tmpPath is overwritten.
    static std::string dir = [] {
        char t[] = "/tmp/fat_tests.XXXXXX";
        std::string d = mkdtemp(t);
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        setRtc(2009, 6, 15, 13, 45, 31);
        // The scratch directory goes with the run unless a test failed.
        static char keep[sizeof t];
        // mkdtemp wrote the real name into t. The copy is static because an atexit handler can't
        // capture, and a plain array because dir is destroyed before the handler runs.
        std::memcpy(keep, t, sizeof t);
        std::atexit([] {
            if (!::testing::UnitTest::GetInstance()->Failed()) sh(std::string("rm -rf ") + keep);
        });
        return d;
    }();
    return dir + "/" + leaf;
}

int sh(const std::string &cmd, std::string *out)
{
    std::string full = "(" + cmd + ") 2>&1";
    FILE *p = popen(full.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int rc = pclose(p);
    if (out) *out = text;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Serves as file name and as gtest parameter name, so it keeps to letters, digits and underscores:
// {16, 2, 32, 2048} gives FAT16_s2_32M_p2048.
std::string layoutName(const Layout &l)
{
    return "FAT" + std::to_string(l.fatType) + "_s" + std::to_string(l.spc) + "_" +
           std::to_string(l.sizeMiB) + "M" + (l.partStart ? "_p" + std::to_string(l.partStart) : "");
}

std::string Image::at() const { return path + "@@" + std::to_string(uint64_t(part) * 512); }

void Image::create(const Layout &l, const std::string &extraMkfs)
{
    static int serial = 0;
    path = tmpPath(layoutName(l) + "_" + std::to_string(serial++) + ".img");
    part = l.partStart;
    std::string out;
    ASSERT_EQ(sh("rm -f " + path + " && truncate -s " + std::to_string(l.sizeMiB) + "M " + path, &out), 0) << out;
    // mkfs.fat counts in 1024-byte blocks, and the volume runs to the end of the image: 32 MiB
    // with a start of 2048 gives 31744 blocks.
    uint64_t blocks = (uint64_t(l.sizeMiB) * 1024 * 1024 - uint64_t(part) * 512) / 1024;
    if (part) {
        ASSERT_EQ(sh("echo 'start=" + std::to_string(part) + ", type=" + (l.fatType == 32 ? "c" : "e") +
                     "' | sfdisk -q " + path, &out), 0) << out;
    }
    std::string cmd = "mkfs.fat -F " + std::to_string(l.fatType) + " -s " + std::to_string(l.spc) +
                      " -i 12345678 " + extraMkfs + " ";
    if (part) cmd += "--offset " + std::to_string(part) + " ";
    ASSERT_EQ(sh(cmd + path + " " + std::to_string(blocks), &out), 0) << out;
}

bool Image::mounts()
{
    disk.openFile(path);
    resetLayer();
    fat.cardSectors = static_cast<uint32_t>(lseek(disk.fd, 0, SEEK_END) / 512);
    // Cleared before the mount, so the counters show the mount's own transfers; open clears them
    // after it, so there they show what the test does.
    disk.resetCounters();
    return fat_loadFatData();
}

void Image::open()
{
    disk.openFile(path);
    ASSERT_GE(disk.fd, 0) << path;
    resetLayer();
    fat.cardSectors = static_cast<uint32_t>(lseek(disk.fd, 0, SEEK_END) / 512);  // the card is the image
    ASSERT_EQ(fat_loadFatData(), TRUE) << fat_mountErrorText();
    disk.resetCounters();
}

void Image::close()
{
    disk.closeFile();
}

// Closes the shared disk, then deletes the file, so a copy of an Image would take the file from
// the other one when it dies. After a failure in the running test the file stays.
Image::~Image()
{
    close();
    if (!path.empty() && !::testing::Test::HasFailure()) unlink(path.c_str());
}

std::vector<uint8_t> Image::readSector(uint32_t sec) const
{
    std::vector<uint8_t> b(512);
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b.data(), 512, off_t(sec) * 512), 512);
    ::close(fd);
    return b;
}

void Image::writeSector(uint32_t sec, const std::vector<uint8_t> &b) const
{
    int fd = ::open(path.c_str(), O_RDWR);
    EXPECT_EQ(pwrite(fd, b.data(), 512, off_t(sec) * 512), 512);
    ::close(fd);
}

void Image::put(const std::string &name, const std::vector<uint8_t> &data) const
{
    std::string src = tmpPath("put.bin");
    FILE *f = fopen(src.c_str(), "wb");
    if (!data.empty()) fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string out;
    ASSERT_EQ(sh("mcopy -o -i " + at() + " " + src + " ::" + name, &out), 0) << out;
}

bool Image::get(const std::string &name, std::vector<uint8_t> *data) const
{
    std::string dst = tmpPath("get.bin");
    std::string out;
    if (sh("rm -f " + dst + " && mcopy -n -i " + at() + " ::" + name + " " + dst, &out) != 0) return false;
    FILE *f = fopen(dst.c_str(), "rb");
    data->clear();
    int c;
    while ((c = fgetc(f)) != EOF) data->push_back(uint8_t(c));
    fclose(f);
    return true;
}

void Image::del(const std::string &name) const
{
    std::string out;
    ASSERT_EQ(sh("mdel -i " + at() + " ::" + name, &out), 0) << out;
}

uint64_t Image::bytesFree() const
{
    std::string out;
    sh("mdir -i " + at() + " ::", &out);
    auto pos = out.find(" bytes free");
    if (pos == std::string::npos) return 0;
    // Takes just the digits between the line's start and the label, since mdir groups them: "1 234
    // 567 bytes free" gives 1234567.
    auto start = out.rfind('\n', pos);
    std::string num;
    for (size_t i = start + 1; i < pos; i++)
        if (isdigit(uint8_t(out[i]))) num += out[i];
    return std::stoull(num);
}

bool Image::fsckClean(std::string *report) const
{
    std::string vol = path;
    if (part) {
        vol = path + ".part";
        // dd copies the volume to the start of its own file. It skips in units of 512 KiB, so part
        // must be a multiple of 1024: 2048 skips 2 units.
        sh("dd if=" + path + " of=" + vol + " bs=512K skip=" + std::to_string(part / 1024) + " conv=sparse status=none");
    }
    int rc = sh("fsck.fat -n " + vol, report);
    if (part) unlink(vol.c_str());
    return rc == 0;
}

// ------------------------------------------------------------ file helpers

static const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.c_str()); }

uint8_t writeFile(const std::string &name, const std::vector<uint8_t> &data)
{
    uint8_t r = ffopen(u8(name), 'c');
    if (r != MMC_FILE_CREATED) return r;
    // Write errors don't reach the return value; the caller looks at ff_status for them.
    for (uint8_t c : data) ffwrite(c);
    ffclose();
    return r;
}

bool readFile(const std::string &name, std::vector<uint8_t> *data)
{
    if (ffopen(u8(name), 'r') != MMC_FILE_OPENED) return false;
    data->clear();
    for (uint32_t i = 0; i < file.length; i++) data->push_back(ffread());
    ffclose();
    return true;
}

void expectVolume(const Image &img, const std::map<std::string, std::vector<uint8_t>> &files)
{
    std::string report;
    EXPECT_TRUE(img.fsckClean(&report)) << report;
    for (auto &[name, want] : files) {
        std::vector<uint8_t> got;
        ASSERT_TRUE(img.get(name, &got)) << name;
        EXPECT_EQ(got.size(), want.size()) << name;
        // Compared as a bool, so that a mismatch reports the file's name and not the bytes.
        EXPECT_TRUE(got == want) << name << ": content differs";
    }
}
