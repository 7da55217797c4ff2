// SPDX-License-Identifier: MIT
// A small WebDriver client: chromedriver driving Debian's headless Chromium, enough to open a
// page, run a script in it and take a screenshot.
#pragma once

#include "json_owned.h"
#include "temp_dir.h"

#include <sys/types.h>

#include <string>

namespace brandinfo_test {

// Whether chromedriver and Chromium are installed; empty, or the missing programs.
std::string missing_browser_programs();

class browser {
  public:
    browser() = default;
    // Ends the session, stops chromedriver and removes the profile.
    ~browser();
    browser(const browser&) = delete;
    browser& operator=(const browser&) = delete;

    // Starts chromedriver on a free port and a headless Chromium session with a fresh profile;
    // a failure is a fatal test failure (use ASSERT_NO_FATAL_FAILURE).
    void start();
    // Loads the page and waits for its load event; false (and a test failure) otherwise.
    bool open(const std::string& url);
    // Runs the body of a function in the page and returns what it returns (null on failure,
    // with a test failure).
    json_owned run(const std::string& script);
    // The visible page as PNG bytes; empty on failure.
    std::string screenshot();

  private:
    void stop_driver();
    // One WebDriver command; the "value" member of the answer, or null after a test failure.
    json_owned command(const char* method, const std::string& path, json_t* body);

    temp_dir dir_; // profile, home and chromedriver log
    pid_t driver_ = -1;
    int port_ = 0;
    std::string session_; // path prefix "/session/ID"
};

} // namespace brandinfo_test
