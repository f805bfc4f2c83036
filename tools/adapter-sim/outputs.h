// What a run leaves for the user: the medium's files with previews.
#pragma once
#include <string>
#include <vector>

// A word for the shell, in single quotes.
std::string shell_quote(const std::string &s);
// Runs a shell command; its standard output in `out`, its wait status as the result.
int run_capture(const std::string &cmd, std::string &out);

// Copies every file of the card image's root directory into dir; returns
// the names copied, or sets error.
std::vector<std::string> copy_card_files(const std::string &image, const std::string &dir, std::string &error);
std::vector<std::string> copy_stick_files(const std::string &stick, const std::string &dir, std::string &error);

// Writes NAME.png beside every BMP in `names` (files in dir).
void write_previews(const std::string &dir, const std::vector<std::string> &names, std::vector<std::string> &made,
                    std::string &error);
