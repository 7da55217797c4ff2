// SPDX-License-Identifier: MIT
#include "temp_dir.h"

#include "fatal_failure.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace brandinfo_test {

// Holds one mkdtemp folder by its path, where an empty path means nothing is owned; moves hand the
// path over and empty the source, so that two owners never remove the same folder.
temp_dir::temp_dir(const std::string& prefix)
{
    // TMPDIR where a run gives one (tools/test, which removes it whole however the run ends).
    const char* tmpdir = std::getenv("TMPDIR");
    std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" + prefix + "XXXXXX";
    if (!mkdtemp(path.data())) {
        fail_fatally("mkdtemp " + path + ": " + error_text(errno));
        return;
    }
    path_ = path;
}

temp_dir::~temp_dir()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

temp_dir::temp_dir(temp_dir&& other) noexcept : path_(std::move(other.path_))
{
    other.path_.clear();
}

temp_dir& temp_dir::operator=(temp_dir&& other) noexcept
{
    if (this != &other) {
        // Takes the folder held so far and removes it when this block ends.
        temp_dir gone(std::move(*this));
        path_ = std::move(other.path_);
        // A moved-from string has no guaranteed value, so it is emptied explicitly.
        other.path_.clear();
    }
    return *this;
}

} // namespace brandinfo_test
