// SPDX-License-Identifier: MIT
// web_servers(): the rows of tests/expected/web-servers, the one table of the web servers that
// the shell tests, the device kinds and the package lists read too. A table that cannot be read
// is a mistake in the tree: the test program says where and stops, before any test runs.
#include "web_server.h"

#include "files.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace brandinfo_test {

namespace {

[[noreturn]] void table_error(int line, const std::string& what)
{
    // Nothing is left to do if even this cannot be written.
    (void)std::fprintf(stderr, "%s/web-servers:%d: %s\n", BRANDINFO_EXPECTED_DIR, line,
                       what.c_str());
    std::abort();
}

// The words of a value: split at blanks, "double quotes" keeping a word with blanks in it.
std::vector<std::string> words_of(const std::string& value, int line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (true) {
        at = value.find_first_not_of(" \t", at);
        if (at == std::string::npos)
            return words;
        if (value[at] == '"') {
            const size_t end = value.find('"', at + 1);
            if (end == std::string::npos)
                table_error(line, "unterminated quote");
            words.push_back(value.substr(at + 1, end - at - 1));
            at = end + 1;
        } else {
            const size_t end = value.find_first_of(" \t", at);
            words.push_back(value.substr(at, end - at));
            at = end;
        }
    }
}

// A value of one word (quoted or not).
std::string word_of(const std::string& value, int line)
{
    std::vector<std::string> words = words_of(value, line);
    if (words.size() != 1)
        table_error(line, "one word expected: " + value);
    return words.front();
}

int number_of(const std::string& value, int line)
{
    const std::string word = word_of(value, line);
    char* end = nullptr;
    const long number = std::strtol(word.c_str(), &end, 10);
    if (word.empty() || *end != '\0')
        table_error(line, "a number expected: " + value);
    return static_cast<int>(number);
}

bool yes(const std::string& value, int line)
{
    const std::string word = word_of(value, line);
    if (word != "yes" && word != "no")
        table_error(line, "yes or no expected: " + value);
    return word == "yes";
}

unsigned framings_of(const std::string& value, int line)
{
    unsigned bits = 0;
    for (const std::string& word : words_of(value, line)) {
        if (word == "content-length")
            bits |= content_length;
        else if (word == "chunked")
            bits |= chunked;
        else if (word == "until-close")
            bits |= until_close;
        else
            table_error(line, "no framing " + word);
    }
    return bits;
}

settings_in settings_of(const std::string& value, int line)
{
    const std::string word = word_of(value, line);
    if (word == "environment")
        return settings_in::environment;
    if (word == "words")
        return settings_in::words;
    if (word != "none")
        table_error(line, "no way of settings " + word);
    return settings_in::none;
}

server_process& last_process(web_server_descriptor& server, int line)
{
    if (server.processes.empty())
        table_error(line, "a process field before any process");
    return server.processes.back();
}

// One FIELD VALUE line into the row; the shell's fields (system-*, device-packages) are not the
// matrix's.
void read_field(web_server_descriptor& server, const std::string& field, const std::string& value,
                int line)
{
    server_behaviour& behaviour = server.behaviour;
    if (field == "packages")
        server.packages = words_of(value, line);
    else if (field == "programs")
        server.programs = words_of(value, line);
    else if (field == "configuration")
        server.configuration.file = word_of(value, line);
    else if (field == "replace") {
        std::vector<std::string> pair = words_of(value, line);
        if (pair.size() != 2)
            table_error(line, "replace FROM TO");
        server.configuration.replacements.emplace_back(pair[0], pair[1]);
    } else if (field == "process") {
        server.processes.emplace_back();
        server.processes.back().argv = words_of(value, line);
    } else if (field == "process-user")
        last_process(server, line).as_web_user = word_of(value, line) == "web";
    else if (field == "process-folder")
        last_process(server, line).folder = word_of(value, line);
    else if (field == "process-ready")
        last_process(server, line).ready_file = word_of(value, line);
    else if (field == "settings")
        server.settings = settings_of(value, line);
    else if (field == "setting-words")
        server.setting_words = words_of(value, line);
    else if (field == "bus-words")
        server.bus_words = words_of(value, line);
    else if (field == "notice")
        server.notices.push_back(word_of(value, line));
    else if (field == "framings")
        behaviour.success_framings = framings_of(value, line);
    else if (field == "head-sends-body")
        behaviour.head_sends_body = yes(value, line);
    else if (field == "unknown-method")
        behaviour.unknown_method_status = number_of(value, line);
    else if (field == "trace")
        behaviour.trace_status = number_of(value, line);
    else if (field == "empty-user-is-web-user")
        behaviour.empty_user_is_web_user = yes(value, line);
    else if (field == "status-failure")
        behaviour.failure_status_line = value;
    else if (field == "own-answer") {
        const size_t blank = value.find_first_of(" \t");
        if (blank == std::string::npos)
            table_error(line, "own-answer STATUS NAME");
        behaviour.own_answers.emplace_back(value.substr(value.find_first_not_of(" \t", blank)),
                                           number_of(value.substr(0, blank), line));
    } else if (field == "writes-to-the-log")
        behaviour.writes_to_the_log = yes(value, line);
    else if (field == "error-output-in-body")
        behaviour.error_output_in_body = yes(value, line);
    else if (field == "lists-folders")
        behaviour.lists_folders = yes(value, line);
    else if (field != "title" && field != "status-document" && !field.starts_with("system-") &&
             field != "device-packages")
        table_error(line, "no field " + field);
}

std::vector<web_server_descriptor> read_table()
{
    const std::string path = std::string(BRANDINFO_EXPECTED_DIR) + "/web-servers";
    std::istringstream text(read_file(path));
    std::vector<web_server_descriptor> servers;
    int number = 0;
    for (std::string line; std::getline(text, line);) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            if (line.back() != ']')
                table_error(number, "a block begins with [NAME]");
            servers.emplace_back();
            servers.back().name = line.substr(1, line.size() - 2);
            continue;
        }
        if (servers.empty())
            table_error(number, "a field before the first [NAME]");
        const size_t blank = line.find_first_of(" \t");
        const size_t value =
            blank == std::string::npos ? blank : line.find_first_not_of(" \t", blank);
        if (value == std::string::npos)
            table_error(number, "FIELD VALUE expected");
        read_field(servers.back(), line.substr(0, blank), line.substr(value), number);
    }
    if (servers.empty())
        table_error(number, "no server (is " + path + " there?)");
    for (const web_server_descriptor& server : servers) {
        if (server.processes.empty() || server.configuration.file.empty())
            table_error(number, server.name + " has no configuration or no process");
    }
    return servers;
}

} // namespace

const std::vector<web_server_descriptor>& web_servers()
{
    static const std::vector<web_server_descriptor> servers = read_table();
    return servers;
}

} // namespace brandinfo_test
