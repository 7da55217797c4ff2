/*
 * Runs a private lighttpd for a test and sends requests to it over plain loopback sockets.
 * Construction builds a temporary folder with a page and a copy of the CGI program, then tries to
 * spawn the server on a fresh port until the page is answered; destruction stops the server first,
 * then ends leftover CGI processes, then removes the folder. CGI processes are found by scanning
 * /proc, so the server's own pid and the path of the copy are what tie a process to it. On the
 * client side, one blocking GET is the building block that several threads repeat, sharing a
 * request counter, a stop flag and the response list under one mutex.
 */
#include "lighttpd_server.h"

#include "test_bus.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace brandinfo_test::reliability {

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Closes a socket on every path.
class socket_fd {
  public:
    // Takes a negative descriptor too, so the result of connect_loopback() can be wrapped before
    // it is checked; the destructor then closes nothing.
    explicit socket_fd(int fd) : fd_(fd) {}
    ~socket_fd()
    {
        if (fd_ >= 0)
            (void)close(fd_);
    }
    // A copy would close the same descriptor twice, the second time perhaps one that had been
    // reused.
    socket_fd(const socket_fd&) = delete;
    socket_fd& operator=(const socket_fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// A fatal failure of the current test, from a function that cannot return one.
void fatal(const std::string& what)
{
    // GTEST_FAIL() returns from the function it stands in, which must therefore be void. Only this
    // helper is left that way, so the caller has to return by itself.
    GTEST_FAIL() << what;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Connects to 127.0.0.1:port, giving up after the time-out; -1 on failure.
int connect_loopback(uint16_t port, std::chrono::milliseconds timeout)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval limit{};
    // The time-out is split into whole seconds and the rest in microseconds: 2500 ms gives 2 s and
    // 500000 us. Both zero would mean no limit at all.
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
    // A send time-out bounds connect() too.
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

// send() may take only part of the text, so the loop goes on from what was sent. MSG_NOSIGNAL
// turns a connection closed by the peer into an error return; without it SIGPIPE would end the
// whole test process.
bool send_all(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// HTTP/1.0 without keep-alive makes the server close the connection after its answer, which is how
// http_get() knows the response is complete.
std::string request_text(const std::string& path)
{
    return "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: brandinfo-tests\r\n\r\n";
}

// The parent pid from /proc/PID/stat: the field after the command name, which may itself hold
// spaces and parentheses, so it is found after the last ')'.
pid_t parent_of(const std::string& stat)
{
    // For "12 (a) b) S 7 ..." the last ')' is the one before " S 7", so the state is S and the
    // parent 7. Text without a ')' gives -1.
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    char state = 0;
    int parent = -1;
    if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) != 2)
        return -1;
    return parent;
}

} // namespace

lighttpd_server::lighttpd_server(const std::string& bus_address)
{
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/brandinfo-web.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
        fatal(std::string("mkdtemp: ") + std::strerror(errno));
        return;
    }
    dir_ = dir_template;
    fs::create_directories(dir_ + "/www");
    fs::create_directories(dir_ + "/cgi-bin");
    std::ofstream(dir_ + "/www/index.html") << "<!DOCTYPE html><title>brandinfo</title>\n";
    // A copy of its own: the CGI runs it as its executable and the server names it in the CGI's
    // environment, which tells the processes of this server's CGI from any other.
    cgi_copy_ = dir_ + "/cgi-bin/brandinfo.cgi";
    fs::copy_file(cgi_path(), cgi_copy_);
    error_log_ = dir_ + "/error.log";

    // Each attempt picks a port anew and truncates the error log, so the failure message shows the
    // log of the last attempt only.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(bus_address))
            return;
    fatal("lighttpd did not start; its log:\n" + read_file(error_log_));
}

lighttpd_server::~lighttpd_server()
{
    stop();
    // Whatever the server left running is ended here, after the tests have looked at it.
    for (pid_t cgi : cgi_processes())
        (void)kill(cgi, SIGKILL);
    (void)wait_for_no_cgi_processes(std::chrono::seconds(5));
    // The overload with an error code does not throw on a file system error, which in a destructor
    // would end the process.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

// Each return of false leaves pid_ at -1, so the constructor can simply call again.
bool lighttpd_server::start(const std::string& bus_address)
{
    // A port that was free a moment ago; the start is retried should another take it.
    port_ = static_cast<uint16_t>(free_port());
    if (port_ == 0)
        return false;

    // The deployment configuration reads its settings from the environment; mod_cgi hands the
    // CGI none of it but the bus address.
    std::vector<std::string> settings = {
        "BRANDINFO_ADDRESS=127.0.0.1",
        "BRANDINFO_PORT=" + std::to_string(port_),
        "BRANDINFO_DOCROOT=" + dir_ + "/www",
        "BRANDINFO_CGI_DIR=" + dir_ + "/cgi-bin",
        "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address,
    };
    // Inherited values of the names set above are dropped first; a name present twice would leave
    // it open which value the server reads.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (!text.starts_with("BRANDINFO_") && !text.starts_with("DBUS_SYSTEM_BUS_ADDRESS="))
            environment.push_back(text);
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    // These pointers lead into the strings of environment, which must not change or go away until
    // posix_spawn() has returned.
    std::vector<char*> envp;
    for (std::string& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    std::string program = BRANDINFO_LIGHTTPD;
    std::string config = BRANDINFO_LIGHTTPD_CONF;
    // -D keeps lighttpd in the foreground, so pid_ is the server itself. A server that put itself
    // in the background would look as if it had exited.
    std::vector<char*> argv = {program.data(), const_cast<char*>("-D"), const_cast<char*>("-f"),
                               config.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number itself, and the pid is unspecified after a failure,
    // hence the reset to -1.
    if (spawned != 0) {
        pid_ = -1;
        return false;
    }

    // Serving once it answers the page; a server that exits (the port taken after all) is retried.
    for (int poll_round = 0; poll_round < 200; ++poll_round) {
        // running() leaves an exited server unreaped, so the waitpid() here collects it before the
        // next attempt overwrites pid_.
        if (!running()) {
            (void)waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return false;
        }
        if (http_get(port_, "/", std::chrono::seconds(2)).status == 200)
            return true;
        usleep(50 * 1000);
    }
    stop();
    return false;
}

// Gives the server 100 rounds of 50 ms, about 5 s, to end after SIGTERM before it is killed. Once
// reaped, pid_ goes back to -1: a further call returns at once, and no signal can reach a process
// that was given the same pid later.
void lighttpd_server::stop()
{
    if (pid_ < 0)
        return;
    (void)kill(pid_, SIGTERM);
    for (int poll_round = 0; poll_round < 100; ++poll_round) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(50 * 1000);
    }
    (void)kill(pid_, SIGKILL);
    (void)waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool lighttpd_server::running() const
{
    if (pid_ < 0)
        return false;
    siginfo_t info{};
    // WNOWAIT: only looks; stop() reaps.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    // With WNOHANG, waitid() succeeds also when the child has not exited, and si_pid is then 0; an
    // exited child puts its pid there.
    return info.si_pid == 0;
}

std::vector<std::string> lighttpd_server::unexpected_log_lines() const
{
    std::vector<std::string> lines;
    std::istringstream log(read_file(error_log_));
    for (std::string line; std::getline(log, line);)
        if (line.find(") server started (") == std::string::npos &&
            line.find(") server stopped by ") == std::string::npos)
            lines.push_back(line);
    return lines;
}

std::vector<pid_t> lighttpd_server::cgi_processes() const
{
    std::vector<pid_t> found;
    // The s suffix keeps the leading NUL, at which a plain C string would end. Entries in
    // /proc/PID/environ are separated by NULs, so with one on each side only the whole variable
    // matches, not a longer name that ends in SCRIPT_FILENAME or a longer path. The NUL put before
    // the environment below lets its first entry match as well.
    const std::string script_setting = "\0SCRIPT_FILENAME="s + cgi_copy_ + '\0';
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        pid_t process = std::atoi(name.c_str());
        // A process may end between the listing and this read; the error code then takes the
        // failure in place of an exception.
        std::error_code gone;
        bool runs_copy = fs::read_symlink(entry.path() / "exe", gone) == cgi_copy_;
        // This test finds zombies, whose executable and environment can no longer be read. Once
        // the server is stopped pid_ is -1, and the check on it keeps a failed parent_of(), also
        // -1, from counting as a match.
        bool child = pid_ >= 0 && parent_of(read_file(entry.path() / "stat")) == pid_;
        // The server names the script in the CGI's environment, which everything the CGI
        // starts inherits, also once it has left the server's process tree.
        std::string environment(1, '\0');
        environment += read_file(entry.path() / "environ");
        bool descendant = environment.find(script_setting) != std::string::npos;
        if (runs_copy || child || descendant)
            found.push_back(process);
    }
    return found;
}

// Looks at least once, even with a time-out of zero, and returns what the last look found; an
// empty result means none was left.
std::vector<pid_t>
lighttpd_server::wait_for_no_cgi_processes(std::chrono::milliseconds timeout) const
{
    auto end = test_clock::now() + timeout;
    std::vector<pid_t> left = cgi_processes();
    while (!left.empty() && test_clock::now() < end) {
        usleep(20 * 1000);
        left = cgi_processes();
    }
    return left;
}

http_response http_get(uint16_t port, const std::string& path, std::chrono::milliseconds timeout)
{
    http_response response;
    // Set before connecting, so the time spent on the connection counts against the same time-out.
    auto end = test_clock::now() + timeout;
    socket_fd fd(connect_loopback(port, timeout));
    if (fd.get() < 0) {
        response.failure = std::string("connect: ") + std::strerror(errno);
        return response;
    }
    if (!send_all(fd.get(), request_text(path))) {
        response.failure = std::string("send: ") + std::strerror(errno);
        return response;
    }

    std::string text;
    char buffer[4096];
    while (true) {
        // Worked out afresh each round, so a server that sends a few bytes at a time cannot
        // stretch the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - test_clock::now());
        if (left.count() <= 0) {
            response.failure = "no whole response within the time-out";
            return response;
        }
        pollfd ready{fd.get(), POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR)
            continue;
        // When poll() ran out of time, the check at the top of the loop ends the request with the
        // time-out failure.
        if (polled <= 0)
            continue;
        ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            response.failure = std::string("recv: ") + std::strerror(errno);
            return response;
        }
        // The server has closed the connection: the response is complete.
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }

    size_t head_end = text.find("\r\n\r\n");
    // For "HTTP/1.0 200 OK" the minor version is read but not stored, so sscanf() counts one
    // value, the status 200. The head is kept without the blank line, whose four characters the
    // body skips.
    if (head_end == std::string::npos ||
        std::sscanf(text.c_str(), "HTTP/1.%*d %d", &response.status) != 1) {
        response.failure = "not an HTTP response: " + text;
        return response;
    }
    response.received = true;
    response.head = text.substr(0, head_end);
    response.body = text.substr(head_end + 4);
    return response;
}

bool http_hang_up(uint16_t port, const std::string& path)
{
    socket_fd fd(connect_loopback(port, std::chrono::seconds(5)));
    // The request goes out complete; the hang-up is the destructor of fd, which closes the socket
    // on return.
    return fd.get() >= 0 && send_all(fd.get(), request_text(path));
}

request_run::request_run(uint16_t port, std::string path, int clients, int limit,
                         std::chrono::seconds deadline)
    : port_(port), path_(std::move(path)), limit_(limit), deadline_(test_clock::now() + deadline)
{
    responses_.reserve(static_cast<size_t>(limit));
    // Started last, when every member that client() uses has been initialised. The deadline
    // already runs from the construction of the object.
    for (int i = 0; i < clients; ++i)
        clients_.emplace_back(&request_run::client, this);
}

request_run::~request_run()
{
    stop();
}

void request_run::stop()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the lock but joined outside it: a client needs the mutex to store its last
        // response, so joining with it held would never end.
        stopping_ = true;
    }
    join();
}

void request_run::join()
{
    // The joinable() check lets the destructor follow an earlier stop() or join().
    for (std::thread& client : clients_)
        if (client.joinable())
            client.join();
}

void request_run::client()
{
    while (true) {
        {
            std::lock_guard lock(mutex_);
            // Check and count happen under one lock, so clients arriving together cannot pass the
            // limit: with one request left, one gets it and the others return. The request itself
            // runs unlocked, or the clients would take turns.
            if (stopping_ || requested_ >= limit_ || test_clock::now() >= deadline_)
                return;
            ++requested_;
        }
        timed_response done;
        done.started = test_clock::now();
        done.response = http_get(port_, path_);
        // Taken before the lock, so waiting for the other clients does not lengthen the measured
        // request.
        done.finished = test_clock::now();
        {
            std::lock_guard lock(mutex_);
            responses_.push_back(std::move(done));
        }
        finished_.notify_all();
    }
}

bool request_run::wait_for_finished(test_clock::time_point since, size_t count,
                                    std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // Counts by start, not by finish: with since at 10 s, a request from 9 s to 12 s is left out
    // and one from 10 s to 11 s counts. If the run ends with too few, this waits out the whole
    // time-out.
    return finished_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(
                   responses_.begin(), responses_.end(),
                   [&](const timed_response& done) { return done.started >= since; })) >= count;
    });
}

std::vector<timed_response> request_run::responses() const
{
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so the caller can go through it while clients still add
    // responses.
    return responses_;
}

} // namespace brandinfo_test::reliability
