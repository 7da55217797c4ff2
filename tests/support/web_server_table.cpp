// SPDX-License-Identifier: MIT
// web_servers(): the rows of tests/expected/web-servers, the one table of the web servers that
// the shell tests, the device kinds and the package lists read too, as the table's one reader
// (deploy/web-servers.awk) gives it: the build runs the reader, which refuses a table that is not
// well formed or cannot be true, saying where, and writes each field as a line of tab-separated
// items (NAME FIELD LINE ITEM...), its words already split. Only what the items mean is read here.
#include "web_server.h"

#include "files.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace brandinfo_test {

namespace {

// Only a rows file that is not the reader's: the build writes it anew from the table.
[[noreturn]] void table_error(const std::string& what)
{
    // Nothing is left to do if even this cannot be written.
    (void)std::fprintf(stderr, "%s: %s\n", BRANDINFO_WEB_SERVER_ROWS, what.c_str());
    std::abort();
}

// The reader has checked each number: a status of three digits, or 0.
int number_of(const std::string& word)
{
    return static_cast<int>(std::strtol(word.c_str(), nullptr, 10));
}

unsigned framings_of(const std::vector<std::string>& words)
{
    unsigned bits = 0;
    for (const std::string& word : words) {
        if (word == "content-length")
            bits |= content_length;
        else if (word == "chunked")
            bits |= chunked;
        else if (word == "until-close")
            bits |= until_close;
    }
    return bits;
}

settings_in settings_of(const std::string& word)
{
    if (word == "environment")
        return settings_in::environment;
    if (word == "words")
        return settings_in::words;
    return settings_in::none;
}

std::vector<std::string>& append(std::vector<std::string>& list,
                                 const std::vector<std::string>& words)
{
    list.insert(list.end(), words.begin(), words.end());
    return list;
}

// One field of the row, its items as the reader split them; a field given again adds to its
// list. The shell's fields (title, system-*, device-packages) are not the matrix's.
void read_field(web_server_descriptor& server, const std::string& field,
                const std::vector<std::string>& items)
{
    server_behaviour& behaviour = server.behaviour;
    const std::string& item = items.front();
    if (field == "packages")
        append(server.packages, items);
    else if (field == "programs")
        append(server.programs, items);
    else if (field == "configuration")
        server.configuration.file = item;
    else if (field == "replace")
        server.configuration.replacements.emplace_back(items.at(0), items.at(1));
    else if (field == "process") {
        server.processes.emplace_back();
        server.processes.back().argv = items;
    } else if (field == "process-user")
        server.processes.back().as_web_user = item == "web";
    else if (field == "process-folder")
        server.processes.back().folder = item;
    else if (field == "process-ready")
        server.processes.back().ready_file = item;
    else if (field == "settings")
        server.settings = settings_of(item);
    else if (field == "setting-words")
        server.setting_words = items;
    else if (field == "bus-words")
        server.bus_words = items;
    else if (field == "notice")
        server.notices.push_back(item);
    else if (field == "framings")
        behaviour.success_framings = framings_of(items);
    else if (field == "unknown-method")
        behaviour.unknown_method_status = number_of(item);
    else if (field == "trace")
        behaviour.trace_status = number_of(item);
    else if (field == "empty-user-is-web-user")
        behaviour.empty_user_is_web_user = item == "yes";
    else if (field == "status-failure")
        behaviour.failure_status_line = item;
    else if (field == "status-document")
        behaviour.document_status_line = item;
    else if (field == "own-answer")
        behaviour.own_answers.emplace_back(items.at(1), number_of(item));
    else if (field == "system-own-answer")
        behaviour.system_own_answers.emplace_back(items.at(1), number_of(item));
    else if (field == "writes-to-the-log")
        behaviour.writes_to_the_log = item == "yes";
    else if (field == "error-output-in-body")
        behaviour.error_output_in_body = item == "yes";
    else if (field == "own-zombies")
        append(behaviour.own_zombies, items);
    else if (field == "at-once")
        behaviour.at_once = static_cast<size_t>(number_of(item));
    else if (field == "lists-folders")
        behaviour.lists_folders = item == "yes";
}

// A line of the reader's output split at its tabs.
std::vector<std::string> items_of(const std::string& line)
{
    std::vector<std::string> items;
    size_t at = 0;
    while (true) {
        const size_t tab = line.find('\t', at);
        items.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos)
            return items;
        at = tab + 1;
    }
}

std::vector<web_server_descriptor> read_table()
{
    std::istringstream text(read_file(BRANDINFO_WEB_SERVER_ROWS));
    std::vector<web_server_descriptor> servers;
    for (std::string line; std::getline(text, line);) {
        std::vector<std::string> items = items_of(line);
        if (items.size() < 4)
            table_error("not a line of the reader's: " + line);
        if (servers.empty() || servers.back().name != items[0]) {
            servers.emplace_back();
            servers.back().name = items[0];
        }
        const std::string field = items[1];
        items.erase(items.begin(), items.begin() + 3);
        read_field(servers.back(), field, items);
    }
    if (servers.empty())
        table_error("no server");
    return servers;
}

} // namespace

const std::vector<web_server_descriptor>& web_servers()
{
    static const std::vector<web_server_descriptor> servers = read_table();
    return servers;
}

} // namespace brandinfo_test
