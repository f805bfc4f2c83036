#pragma once
// Reading inputs with a bound and writing outputs without clobbering: the
// tools' one way to touch files.

#include <cstdint>
#include <string>
#include <vector>

namespace toolcommon {

// Reads the whole of `path` when it holds at most `max_bytes`; otherwise
// (or for a directory, or on a read error) false with a one-line reason
// naming the file. Never reads more than max_bytes + 1 bytes, so a device
// such as /dev/zero is refused, not swallowed.
bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string* error,
               uint64_t max_bytes = 64ull << 20);

// Writes `bytes` to `path`:
// - nothing there, or a regular file (also behind a symbolic link): a new
//   file in the same directory, renamed over it once complete, so a failed
//   write leaves the old content and never a partial file;
// - a device or FIFO: written in place (the node stays what it is);
// - a directory: refused.
// False with a one-line reason naming `path` on failure.
bool write_output(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

// Both names are the same file (after links), or `out` would replace `in`.
bool same_file(const std::string& in, const std::string& out);

}  // namespace toolcommon
