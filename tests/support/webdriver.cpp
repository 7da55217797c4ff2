// SPDX-License-Identifier: MIT
#include "webdriver.h"

#include "expectations.h"
#include "files.h"
#include "http_client.h"
#include "spawn.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace brandinfo_test {

namespace {

using namespace std::chrono_literals;

// Absolute paths, so the check in missing_browser_programs() and the launch in start() mean the
// same files whatever PATH holds.
constexpr const char* driver_program = "/usr/bin/chromedriver";
constexpr const char* chromium_program = "/usr/bin/chromium";

std::string dump(const json_t* value)
{
    // JSON_ENCODE_ANY lets a bare string, number or null be written too; without it jansson takes
    // only arrays and objects. A value that cannot be written gives an empty string.
    json_text text(json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY));
    return text ? text.get() : "";
}

// Chromium's switches: no network of its own beyond the page, nothing kept between runs.
json_owned chromium_arguments(const std::string& profile)
{
    // The _new calls take over the reference they are given, so the strings need no release of
    // their own.
    json_owned args(json_array());
    for (const char* arg : {"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update",
                            "--disable-sync", "--disable-dev-shm-usage", "--window-size=640,420"})
        json_array_append_new(args.get(), json_string(arg));
    json_array_append_new(args.get(), json_string(("--user-data-dir=" + profile).c_str()));
    // The sandbox cannot start as root; as another user it stays on.
    if (getuid() == 0)
        json_array_append_new(args.get(), json_string("--no-sandbox"));
    return args;
}

} // namespace

// The paths that cannot be executed, separated by spaces; empty when both can.
std::string missing_browser_programs()
{
    std::string missing;
    for (const char* program : {driver_program, chromium_program}) {
        if (access(program, X_OK) == 0)
            continue;
        if (!missing.empty())
            missing += ' ';
        missing += program;
    }
    return missing;
}

browser::~browser()
{
    // The session goes first, as chromedriver must still be running to answer the DELETE.
    if (!session_.empty())
        (void)command("DELETE", session_, nullptr);
    stop_driver();
}

namespace {

// Waits until chromedriver on that port says it is ready; false when it ends or the time runs out.
bool driver_ready(int port, pid_t driver)
{
    // The deadline is checked only between polls, and a poll may itself take up to the "step"
    // bound, so the wait can run past it by about one exchange. Checking has_exited() each time
    // ends the wait early for a driver that died at its start.
    for (auto deadline = std::chrono::steady_clock::now() + program_bound("step");
         !has_exited(driver) && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms)) {
        http_response status = http_exchange(port, http_request_text("GET", "/status", port),
                                             program_bound("step"), read_until::message_end);
        // A search of the raw text, not parsed JSON: it matches only with no space after the
        // colon.
        if (status.status == 200 && status.body.find("\"ready\":true") != std::string::npos)
            return true;
    }
    return false;
}

// The request for a new session of headless Chromium with this profile folder.
json_owned session_request(const std::string& profile)
{
    // Built from the inside out:
    // {"capabilities":{"alwaysMatch":{"browserName":"chrome","goog:chromeOptions":{"binary":...,"args":[...]}}}}.
    // Each release() gives up ownership because json_object_set_new takes the reference; keeping
    // it as well would free the object twice.
    json_owned options(json_object());
    json_object_set_new(options.get(), "binary", json_string(chromium_program));
    json_object_set_new(options.get(), "args", chromium_arguments(profile).release());
    json_owned match(json_object());
    json_object_set_new(match.get(), "browserName", json_string("chrome"));
    json_object_set_new(match.get(), "goog:chromeOptions", options.release());
    json_owned capabilities(json_object());
    json_object_set_new(capabilities.get(), "alwaysMatch", match.release());
    json_owned request(json_object());
    json_object_set_new(request.get(), "capabilities", capabilities.release());
    return request;
}

} // namespace

void browser::start()
{
    dir_ = temp_dir("brandinfo-browser-");
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "tmp");
    const std::string log = dir_ / "chromedriver.log";
    // TMPDIR too: Chromium leaves folders of its own in /tmp otherwise.
    const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                          "HOME=" + (dir_ / "home"), "TMPDIR=" + (dir_ / "tmp"),
                                          "LANG=C.UTF-8"};

    // Another process can take the free port before chromedriver binds it, so each attempt ends
    // the driver of the one before and picks a new port.
    for (int attempt = 0; attempt < 3 && session_.empty(); ++attempt) {
        stop_driver();
        port_ = free_port();
        spawned driver = spawn({driver_program, "--port=" + std::to_string(port_)}, env,
                               in_background(open_log(log)));
        ASSERT_TRUE(driver.started()) << "cannot start " << driver_program;
        driver_ = driver.pid;
        if (!driver_ready(port_, driver_))
            continue;
        json_owned request = session_request(dir_ / "profile");
        json_owned value = command("POST", "/session", request.get());
        // Null passes through both jansson calls, so a failed command leaves session_ empty and
        // the loop tries again.
        const char* id = json_string_value(json_object_get(value.get(), "sessionId"));
        // Kept as a path, "/session/ID", to which the other commands append "/url" and the like.
        if (id)
            session_ = std::string("/session/") + id;
    }
    ASSERT_FALSE(session_.empty()) << "no browser session; chromedriver said:\n" << read_file(log);
}

void browser::stop_driver()
{
    if (driver_ > 0 && terminate(driver_, program_bound("stop")).killed)
        ADD_FAILURE() << "chromedriver did not end on SIGTERM within "
                      << program_bound("stop").count() << " s; killed";
    // With no pid kept, a second call does nothing, so start() and the destructor can both call
    // this freely.
    driver_ = -1;
}

// Sends one WebDriver command and returns the "value" of its answer. Null means failure; a JSON
// null in the answer is a real object and so counts as success.
json_owned browser::command(const char* method, const std::string& path, json_t* body)
{
    const std::string text = body ? dump(body) : "";
    std::vector<std::string> headers;
    if (body)
        headers.push_back("Content-Type: application/json; charset=utf-8");
    http_response response =
        http_exchange(port_, http_request_text(method, path, port_, text, headers),
                      program_bound("step"), read_until::message_end);
    json_error_t error;
    json_owned answer(json_loadb(response.body.data(), response.body.size(), 0, &error));
    if (!response.complete || response.status != 200 || !answer) {
        ADD_FAILURE() << method << " " << path << ": " << response.status_line << " "
                      << response.error << "\n"
                      << response.body;
        return nullptr;
    }
    // json_object_get only lends its reference; the extra one keeps the value alive once answer is
    // freed.
    json_t* value = json_object_get(answer.get(), "value");
    return json_owned(json_incref(value));
}

bool browser::open(const std::string& url)
{
    json_owned request(json_object());
    json_object_set_new(request.get(), "url", json_string(url.c_str()));
    // A successful navigation answers with a JSON null, which is not a null pointer, so this is
    // true.
    return command("POST", session_ + "/url", request.get()) != nullptr;
}

// The script is run as a function's body, so it must use "return" to give a value back.
json_owned browser::run(const std::string& script)
{
    json_owned request(json_object());
    json_object_set_new(request.get(), "script", json_string(script.c_str()));
    // WebDriver requires "args" even when the script takes none.
    json_object_set_new(request.get(), "args", json_array());
    return command("POST", session_ + "/execute/sync", request.get());
}

std::string browser::screenshot()
{
    json_owned value = command("GET", session_ + "/screenshot", nullptr);
    const char* text = json_string_value(value.get());
    if (!text)
        return "";
    gsize size = 0;
    guchar* bytes = g_base64_decode(text, &size);
    // Built with the decoded size, as a PNG holds zero bytes that would cut a C string short.
    std::string png(reinterpret_cast<const char*>(bytes), size);
    g_free(bytes);
    return png;
}

} // namespace brandinfo_test
