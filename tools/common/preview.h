#pragma once
// PNG preview of a BMP the adapter wrote (or any uncompressed 24/32-bit BMP).

#include <string>

// Reads `bmp_path` strictly (a file cut short is refused) and writes
// `png_path` atomically. On failure returns false, writes no PNG and puts a
// one-line reason naming the file into `*error` (when given).
bool write_png_preview(const std::string& bmp_path, const std::string& png_path,
                       std::string* error);
