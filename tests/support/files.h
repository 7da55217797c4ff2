// SPDX-License-Identifier: MIT
// Whole files read and written, and the words of the environment's settings.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace brandinfo_test {

// The whole of a file; empty when it cannot be read.
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& text);
// The lines of a file, without their line ends.
std::vector<std::string> read_lines(const std::string& path);
// The lines of a file once it has more than `seen`, or those it has after `patience`: its
// folder watched (inotify) for a write or a new file, never polled.
std::vector<std::string> wait_for_lines(const std::string& path, size_t seen,
                                        std::chrono::milliseconds patience);
// The words of a text, split on white space; none for null.
std::vector<std::string> split_words(const char* text);
// The value of an environment variable; empty when unset.
std::string environment_value(const char* name);
// The value of an environment variable, or the fallback when it is unset or empty.
std::string environment_value_or(const char* name, const char* fallback);

} // namespace brandinfo_test
