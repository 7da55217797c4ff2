// SPDX-License-Identifier: MIT
#include "files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brandinfo_test {

// Helpers for whole files and environment settings that report trouble in the returned value: what
// cannot be read or is unset comes back empty, and a failed write comes back false.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush brings a late write error into the result, which the destructor would drop; a
    // failed open also ends here as false.
    return static_cast<bool>(out.flush());
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    // A last line without a line end is still returned.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> split_words(const char* text)
{
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string environment_value(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string environment_value_or(const char* name, const char* fallback)
{
    const std::string value = environment_value(name);
    return value.empty() ? fallback : value;
}

} // namespace brandinfo_test
