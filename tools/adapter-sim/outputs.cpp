/*
 * Copies the files off a card image or a stick directory into an output directory and makes PNG
 * previews of the bitmaps among them. Card images are read by running mtools through a shell,
 * while a stick is walked with std::filesystem. Both copy functions return the names that arrived,
 * and write_previews takes such a list together with the same directory. A file that fails is
 * recorded in the error string and the loop goes on, so an error can come with a non-empty list
 * and tells of the last failure.
 */
#include "outputs.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "preview.h"
#include "volume.h"

namespace fs = std::filesystem;

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the word is closed, a quote is added
        // with a backslash and the word is reopened: it's becomes 'it'\''s'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

int run_capture(const std::string &cmd, std::string &out)
{
    out.clear();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    return pclose(p);
}

std::vector<std::string> copy_card_files(const std::string &image, const std::string &dir, std::string &error)
{
    std::vector<std::string> names;
    // mtools reads the number after @@ as the byte offset of the volume within the image.
    std::string image_arg = shell_quote(image + "@@" + std::to_string(volume::byte_offset(image)));
    std::string listing;
    if (run_capture("MTOOLS_SKIP_CHECK=1 mdir -b -i " + image_arg + " :: 2>/dev/null", listing) != 0) {
        // An empty or unreadable volume lists nothing.
        if (listing.empty()) return names;
    }
    fs::create_directories(dir);
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // With -b, mdir prints one full path per line, such as ::/A.BMP; a trailing slash marks a
        // directory, which is skipped.
        if (line.rfind("::/", 0) != 0) continue;
        std::string name = line.substr(3);
        if (name.empty() || name.back() == '/') continue;
        std::string out;
        std::string cmd = "MTOOLS_SKIP_CHECK=1 mcopy -n -o -i " + image_arg + " " + shell_quote("::" + name) + " " +
                          shell_quote((fs::path(dir) / name).string()) + " 2>&1";
        if (run_capture(cmd, out) != 0) {
            error = "mcopy of " + name + " failed: " + out;
            continue;
        }
        names.push_back(name);
    }
    return names;
}

std::vector<std::string> copy_stick_files(const std::string &stick, const std::string &dir, std::string &error)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const auto &e : fs::directory_iterator(stick, ec)) {
        if (!e.is_regular_file()) continue;
        fs::copy_file(e.path(), fs::path(dir) / e.path().filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) error = "cannot copy " + e.path().string() + ": " + ec.message();
        else names.push_back(e.path().filename().string());
    }
    return names;
}

void write_previews(const std::string &dir, const std::vector<std::string> &names, std::vector<std::string> &made,
                    std::string &error)
{
    for (const auto &n : names) {
        fs::path p = fs::path(dir) / n;
        std::string ext = p.extension().string();
        for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext != ".bmp") continue;
        fs::path png = p;
        png.replace_extension(".png");
        std::string e;
        if (write_png_preview(p.string(), png.string(), &e)) made.push_back(png.string());
        else error = n + ": " + e;
    }
}
