/*
 * Reads whole files into memory under a size limit and writes byte buffers out, replacing regular
 * files by way of a temporary file and a rename. Failures return false, with the reason stored
 * through an error pointer that may be null. Writing first looks at what the name reaches: a
 * device or FIFO is written directly, while a regular or missing file is traced through its
 * symbolic links. The path comparison uses the same tracing, so it judges the name that a write
 * would really replace.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace toolcommon {

namespace fs = std::filesystem;

namespace {

void set_error(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string errno_text() { return std::strerror(errno); }

// Uses the largest unit that divides n exactly, so nothing is rounded: 64 << 20 gives "64 MiB",
// 1572864 gives "1536 KiB" and 1500 stays "1500 bytes".
std::string size_text(uint64_t n) {
    if (n >= (1ull << 20) && n % (1ull << 20) == 0) return std::to_string(n >> 20) + " MiB";
    if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " bytes";
}

// write may accept only part of the buffer, so done advances by what was taken and the loop sends
// the rest. An empty buffer succeeds without a call.
bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The file a name finally stands for: symbolic links followed, even to a
// target that does not exist yet.
fs::path final_target(const fs::path& p) {
    fs::path cur = p;
    // The hop limit ends the walk when links form a cycle.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(cur, ec))) return cur;
        fs::path to = fs::read_symlink(cur, ec);
        if (ec) return cur;
        // A relative link target counts from the directory holding the link, not from the working
        // directory: out/a pointing to ../b becomes out/../b.
        cur = to.is_absolute() ? to : cur.parent_path() / to;
    }
    return cur;
}

}  // namespace

bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string* error, uint64_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_error(error, path + ": cannot open (" + errno_text() + ")");
        return false;
    }
    struct stat st {};
    // Opening a directory read-only succeeds, so it has to be recognised here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        set_error(error, path + ": is a directory");
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The reason is taken before close, which may change errno.
            set_error(error, path + ": read error (" + errno_text() + ")");
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        // Checked after each chunk, so an endless device stops soon after the limit; exactly
        // max_bytes still passes.
        if (bytes.size() > max_bytes) {
            ::close(fd);
            set_error(error, path + ": more than " + size_text(max_bytes) + ", too large for this input");
            return false;
        }
    }
    ::close(fd);
    // Assigned only here, so a failed read leaves the caller's buffer as it was.
    out = std::move(bytes);
    return true;
}

bool write_output(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    if (path.empty()) {
        set_error(error, "empty output name");
        return false;
    }
    struct stat st {};
    // stat follows links, so a link to a device counts as a device. A name that does not exist
    // fails stat and takes the rename path below.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            set_error(error, path + ": is a directory (name a file)");
            return false;
        }
        // A device or FIFO: in place.
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            set_error(error, path + ": cannot open (" + errno_text() + ")");
            return false;
        }
        bool ok = write_all(fd, bytes);
        std::string why = ok ? "" : errno_text();
        // A delayed write error may surface only at close. It is reported only when the writes
        // succeeded, so the first failure keeps its reason.
        if (::close(fd) != 0 && ok) {
            ok = false;
            why = errno_text();
        }
        if (!ok) set_error(error, path + ": write error (" + why + ")");
        return ok;
    }
    // rename replaces a link itself, so the link is resolved first and stays in place.
    const fs::path target = final_target(path);
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // Sits beside the target because rename cannot cross file systems. For out/a.png and process
    // 123 the name is out/.a.png.tmp-123.
    const fs::path tmp = dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()));
    mode_t mode = 0666;
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // O_EXCL makes an already existing temporary name an error instead of overwriting it.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        set_error(error, path + ": cannot create (" + errno_text() + ")");
        return false;
    }
    if (mode != 0666) ::fchmod(fd, mode);
    bool ok = write_all(fd, bytes);
    std::string why = ok ? "" : errno_text();
    if (::close(fd) != 0 && ok) {
        ok = false;
        why = errno_text();
    }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ::unlink(tmp.c_str());
        set_error(error, path + ": cannot rename into place (" + errno_text() + ")");
        return false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        set_error(error, path + ": write error (" + why + ")");
    }
    return ok;
}

bool same_file(const std::string& in, const std::string& out) {
    std::error_code ec;
    // Compares the files themselves, so two hard links to one file also count as the same.
    if (fs::exists(out, ec) && fs::exists(in, ec)) return fs::equivalent(in, out, ec);
    fs::path a = fs::weakly_canonical(in, ec), b = fs::weakly_canonical(final_target(out), ec);
    return a == b;
}

}  // namespace toolcommon
