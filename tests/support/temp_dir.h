// SPDX-License-Identifier: MIT
// Temporary folders that are removed, with all in them, with their owner.
#pragma once

#include <string>

namespace brandinfo_test {

// A folder of its own, removed with everything in it by its owner. Under /tmp, not $TMPDIR:
// the web server user must reach some of them, and socket paths must stay short.
class temp_dir {
  public:
    temp_dir() = default;
    // Creates /tmp/PREFIXXXXXXX; a failure is a fatal test failure and leaves path() empty.
    explicit temp_dir(const std::string& prefix);
    ~temp_dir();
    temp_dir(temp_dir&& other) noexcept;
    temp_dir& operator=(temp_dir&& other) noexcept;
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

} // namespace brandinfo_test
