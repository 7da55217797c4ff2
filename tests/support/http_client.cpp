// SPDX-License-Identifier: MIT
#include "http_client.h"

#include "descriptors.h"
#include "fatal_failure.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

namespace brandinfo_test {

namespace {

using clock = std::chrono::steady_clock;

bool same_name(std::string_view a, std::string_view b)
{
    // The lengths are compared first, and the comparison is bounded by them, since a view need not
    // end in a null character.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Chunked transfer coding (RFC 9112, 7.1); an incomplete or malformed tail is kept as it is.
std::string dechunk(std::string_view data)
{
    std::string body;
    size_t at = 0;
    for (;;) {
        // Each round takes a size line, its data and the line end after it. For
        // "4\r\nWiki\r\n0\r\n\r\n" the size is 4 and the data starts at 3; the next size line is
        // at 3 + 4 + 2 = 9, and its 0 ends the body as "Wiki".
        size_t line_end = data.find("\r\n", at);
        if (line_end == std::string_view::npos)
            break;
        std::string size_text(data.substr(at, line_end - at));
        char* end = nullptr;
        // The parse stops at the first character that is not a hex digit, so a chunk extension
        // after the size is passed over. A line with no digits at all ends the loop.
        unsigned long size = std::strtoul(size_text.c_str(), &end, 16);
        if (end == size_text.c_str())
            break;
        at = line_end + 2;
        if (size == 0)
            return body;
        // A chunk cut short ends the loop with its size line already passed, so only the data that
        // arrived is appended below.
        if (at + size > data.size())
            break;
        body.append(data.substr(at, size));
        at += size + 2;
    }
    // When the last data came without its line end, the position is past the end: "4\r\nWiki" has
    // 7 bytes but leaves it at 9. substr would throw there, so it is held to the size.
    body.append(data.substr(std::min(at, data.size())));
    return body;
}

} // namespace

std::optional<std::string> http_response::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (same_name(key, name))
            return value;
    }
    return std::nullopt;
}

int http_response::header_count(std::string_view name) const
{
    int count = 0;
    for (const auto& entry : headers)
        count += same_name(entry.first, name) ? 1 : 0;
    return count;
}

std::string http_request_text(std::string_view method, std::string_view target, int port,
                              std::string_view body, const std::vector<std::string>& extra_headers)
{
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    text.append("Host: 127.0.0.1:").append(std::to_string(port)).append("\r\n");
    text.append("User-Agent: brandinfo-test\r\n");
    // Asks the server to close after its answer, which is what an exchange that reads until close
    // waits for.
    text.append("Connection: close\r\n");
    // Extra headers are given whole, name and value, but without their line end.
    for (const std::string& header : extra_headers)
        text.append(header).append("\r\n");
    if (!body.empty())
        text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    text.append("\r\n").append(body);
    return text;
}

http_response parse_http_response(std::string raw)
{
    http_response response;
    response.raw = std::move(raw);
    // The view points into response.raw, so the text is moved there first and must not change
    // while it is parsed.
    const std::string_view text = response.raw;
    size_t header_end = text.find("\r\n\r\n");
    if (header_end == std::string_view::npos) {
        response.error = "no complete header";
        return response;
    }
    size_t line_end = text.find("\r\n");
    response.status_line = std::string(text.substr(0, line_end));
    // The code is read from position 9, after "HTTP/1.1 ", and needs three digits, hence at least
    // 12 characters. A status line of another form leaves the status at its default.
    if (response.status_line.size() >= 12 && response.status_line.starts_with("HTTP/"))
        response.status =
            static_cast<int>(std::strtol(response.status_line.c_str() + 9, nullptr, 10));
    size_t at = line_end + 2;
    // The last header's line end is at header_end itself, so the position then moves past it and
    // the loop stops. An answer with no headers skips the loop, as its status line ends there.
    while (at < header_end) {
        size_t end = text.find("\r\n", at);
        std::string_view line = text.substr(at, end - at);
        size_t colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        // A line without a colon is kept as a name with an empty value. Repeated names stay as
        // separate entries, which header_count counts and of which header returns the first.
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        at = end + 2;
    }
    std::optional<std::string> coding = response.header("Transfer-Encoding");
    response.chunked = coding && same_name(*coding, "chunked");
    std::string_view rest = text.substr(header_end + 4);
    response.body = response.chunked ? dechunk(rest) : std::string(rest);
    return response;
}

namespace {

// A non-blocking socket connecting to 127.0.0.1:port; none, with the reason, on failure.
owned_fd connect_loopback(int port, std::string& error)
{
    owned_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = std::string("socket: ") + error_text(errno);
        return fd;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect usually reports EINPROGRESS. The socket is returned while still
    // connecting, and a refusal after that shows only in the later poll, send or recv.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        error = std::string("connect: ") + error_text(errno);
        fd.reset();
    }
    return fd;
}

// Whether raw holds a whole answer whose body has a Content-Length.
bool has_whole_body(const std::string& raw)
{
    size_t header_end = raw.find("\r\n\r\n");
    if (header_end == std::string::npos)
        return false;
    // Only the header is parsed, to find the length. With the blank line found at 40 and a
    // Content-Length of 5, the answer is whole from 40 + 4 + 5 = 49 bytes. An answer without that
    // header is never whole here and ends when the server closes.
    std::optional<std::string> length =
        parse_http_response(raw.substr(0, header_end + 4)).header("Content-Length");
    return length && raw.size() - header_end - 4 >= std::stoul(*length);
}

// One exchange under way: what is sent of the request, and what has come back.
struct exchange {
    // A view, so the caller's text must outlive the exchange.
    std::string_view request;
    size_t sent = 0;
    bool sending = true;
    bool done = false;
    std::string raw;
    std::string error;
};

// Sends what the socket takes of the request now.
void send_some(int fd, exchange& state)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    ssize_t n = send(fd, state.request.data() + state.sent, state.request.size() - state.sent,
                     MSG_NOSIGNAL);
    if (n > 0)
        state.sent += static_cast<size_t>(n);
    // The server may answer and close before it has read all: keep reading.
    if (state.sent == state.request.size() || (n < 0 && errno != EAGAIN && errno != EINTR))
        state.sending = false;
}

// Reads what has arrived; false on an error of the socket.
bool receive_some(int fd, read_until end, exchange& state)
{
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
        state.raw.append(buffer, static_cast<size_t>(n));
        // Checked after each read, since on a connection kept open no end of stream would mark the
        // end of the answer.
        state.done = end == read_until::message_end && has_whole_body(state.raw);
    } else if (n == 0) {
        state.done = true;
    } else if (errno != EAGAIN && errno != EINTR) {
        state.error = std::string("recv: ") + error_text(errno);
        return false;
    }
    return true;
}

// Sends and reads until the answer is whole, an error, or the deadline.
void run_exchange(int fd, clock::time_point deadline, read_until end, exchange& state)
{
    while (!state.done) {
        // The time left is worked out again in each round, so answers that trickle in cannot
        // extend the deadline. Running out sets no error; the caller sees it in done, which stays
        // false.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return;
        // Writability is asked for only while there is something to send: an idle socket is nearly
        // always writable, and poll would return at once each time.
        pollfd watch{fd, static_cast<short>(POLLIN | (state.sending ? POLLOUT : 0)), 0};
        if (poll(&watch, 1, static_cast<int>(left.count())) < 0) {
            if (errno == EINTR)
                continue;
            state.error = std::string("poll: ") + error_text(errno);
            return;
        }
        // Errors and hang-ups go to send and recv as well, which then report the cause through
        // errno or the end of the stream.
        if (state.sending && (watch.revents & (POLLOUT | POLLERR | POLLHUP)))
            send_some(fd, state);
        if ((watch.revents & (POLLIN | POLLERR | POLLHUP)) && !receive_some(fd, end, state))
            return;
    }
}

} // namespace

http_response http_exchange(int port, std::string_view request, std::chrono::milliseconds timeout,
                            read_until end)
{
    http_response failed;
    owned_fd socket_fd = connect_loopback(port, failed.error);
    if (!socket_fd)
        return failed;
    exchange state;
    state.request = request;
    run_exchange(socket_fd.get(), clock::now() + timeout, end, state);
    socket_fd.reset();
    // Without a single byte there is nothing to parse, and the socket's error, or "no answer" at a
    // timeout or an early close, is returned. With some bytes, even a partial answer is parsed,
    // and complete tells whether its end was reached.
    if (state.raw.empty()) {
        failed.error = state.error.empty() ? "no answer" : state.error;
        return failed;
    }
    http_response response = parse_http_response(std::move(state.raw));
    response.complete = state.done;
    // An error of the parser goes before one of the socket.
    if (response.error.empty())
        response.error = state.error;
    return response;
}

std::string http_head_then_get(int port, std::string_view head, std::string_view get,
                               std::chrono::milliseconds timeout)
{
    std::string error;
    owned_fd socket_fd = connect_loopback(port, error);
    if (!socket_fd)
        return "";
    const auto deadline = clock::now() + timeout;
    exchange first;
    first.request = head;
    // The answer to a HEAD ends with its header: read until then, or until the server closes.
    while (first.raw.find("\r\n\r\n") == std::string::npos && !first.done && first.error.empty() &&
           clock::now() < deadline)
        run_exchange(socket_fd.get(),
                     std::min(deadline, clock::now() + std::chrono::milliseconds(50)),
                     read_until::close, first);
    exchange second;
    second.request = get;
    // The second exchange goes on with the bytes already read, so the result holds both answers in
    // order. If the server has closed by now, done is carried over and the second request is not
    // sent.
    second.raw = std::move(first.raw);
    second.done = first.done;
    run_exchange(socket_fd.get(), deadline, read_until::close, second);
    return second.raw;
}

bool http_hang_up(int port, std::string_view request)
{
    std::string error;
    owned_fd fd = connect_loopback(port, error);
    const auto deadline = clock::now() + std::chrono::seconds(5);
    size_t sent = 0;
    while (fd && sent < request.size() && clock::now() < deadline) {
        pollfd watch{fd.get(), POLLOUT, 0};
        // The short wait lets the loop check its own limit of 5 seconds even when the socket never
        // becomes writable.
        if (poll(&watch, 1, 100) <= 0)
            continue;
        ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        sent += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Nothing is read: the descriptor closes on return, with the answer still unread or not yet
    // sent.
    return fd && sent == request.size();
}

int free_port()
{
    owned_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is 0, so the kernel picks a free one, and getsockname reads which.
    // The socket closes on return, which lets the caller bind the port but does not reserve it.
    if (fd && bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
        return ntohs(address.sin_port);
    return 0;
}

} // namespace brandinfo_test
