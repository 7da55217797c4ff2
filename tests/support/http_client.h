// SPDX-License-Identifier: MIT
// A raw HTTP/1.1 client for loopback tests: sends the request bytes as given and keeps every
// byte of the answer, so that what a web server adds or changes can be seen and compared.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brandinfo_test {

struct http_response {
    std::string raw;         // everything the server sent until it closed the connection
    bool complete = false;   // the answer ended (see read_until) within the time-out
    std::string error;       // why no answer could be read, if none could
    std::string status_line; // "HTTP/1.1 200 OK"
    int status = 0;          // 200
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    bool chunked = false;                                     // Transfer-Encoding: chunked
    std::string body; // the bytes after the header, de-chunked when chunked

    // The value of the first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    int header_count(std::string_view name) const;
};

// One request with "Connection: close" and, when there is a body, its Content-Length.
std::string http_request_text(std::string_view method, std::string_view target, int port,
                              std::string_view body = {},
                              const std::vector<std::string>& extra_headers = {});

// Where an answer ends: where the server closes the connection (so that every byte it sends
// is seen), or also at the end of a body of the stated Content-Length (for servers that keep
// the connection open whatever the request says).
enum class read_until { close, message_end };

// Connects to 127.0.0.1:port, sends request while reading, reads until the answer ends or the
// time-out passes. A server may answer before it has read the whole request and close: sending
// then stops, and the answer is still read.
http_response http_exchange(int port, std::string_view request, std::chrono::milliseconds timeout,
                            read_until end = read_until::close);

// A HEAD and then a GET on one connection, as a client that keeps it alive sends them: `get` goes
// out once the HEAD's header has arrived. Every byte the server sent until it closed: the HEAD's
// header, then what followed it, the GET's answer where the server kept the connection (nothing
// where it closed it after the HEAD).
std::string http_head_then_get(int port, std::string_view head, std::string_view get,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Splits raw bytes into status, headers and body (de-chunked when the header says chunked).
http_response parse_http_response(std::string raw);

// Connects, sends the request and hangs up without reading the answer, as a client that gives up.
bool http_hang_up(int port, std::string_view request);

// A port of 127.0.0.1 that was free a moment ago; 0 when none could be had. Another process may
// take it before a server binds it: the server then fails to start, or answers for another test,
// and the caller tries again with another port.
int free_port();

} // namespace brandinfo_test
