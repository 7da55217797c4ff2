// SPDX-License-Identifier: MIT
#include "files.h"

#include "descriptors.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brandinfo_test {

// Reads and writes whole files, waits for a growing file, and turns environment settings into
// strings and words. A file that cannot be opened reads as empty, with no error of its own.
// wait_for_lines reads the whole file again through read_lines after each wake-up, so a file that
// appears late is treated like one that grows.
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
    // The flush brings out write errors while they can still be returned; the destructor would
    // drop them.
    return static_cast<bool>(out.flush());
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    // A last line without a line end counts as a line too.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> wait_for_lines(const std::string& path, size_t seen,
                                        std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    owned_fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    // The folder is watched because the file may not exist yet. "/tmp/x/log" gives "/tmp/x/"; a
    // path without a slash gives an empty text, since npos + 1 is 0, and "." is watched.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    // Watched before the first read, so that a line written in between wakes the wait.
    if (watch && inotify_add_watch(watch.get(), folder.empty() ? "." : folder.c_str(),
                                   IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0)
        watch.reset();
    for (;;) {
        std::vector<std::string> lines = read_lines(path);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The lines are read before the time is checked, so there is always one look, even with no
        // patience left.
        if (lines.size() > seen || left.count() <= 0)
            return lines;
        // Without a watch (no inotify here), a look every 50 ms.
        pollfd event{watch.get(), POLLIN, 0};
        const int timeout =
            static_cast<int>(std::min<long long>(left.count(), watch ? left.count() : 50));
        // With no descriptors, poll only sleeps for the timeout.
        if (poll(&event, watch ? 1 : 0, timeout) > 0) {
            char buffer[4096];
            // All queued events are taken, or the next poll would return at once. The descriptor
            // is non-blocking, so the read fails when the queue is empty and ends the loop.
            while (read(watch.get(), buffer, sizeof buffer) > 0) {
            }
        }
    }
}

std::vector<std::string> split_words(const char* text)
{
    std::vector<std::string> words;
    // A stream cannot be built from a null pointer, so null becomes an empty text.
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
