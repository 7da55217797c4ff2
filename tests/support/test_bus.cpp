/*
 * Runs the programs a test needs as child processes: a private D-Bus daemon, a service on that bus
 * and a CGI program whose output and system log are captured. private_bus writes a configuration
 * into its own folder and starts the daemon; its address then reaches test_service and run_cgi
 * through the environment, so the bus has to be up first. The daemon and the service report
 * readiness with a line on a pipe, which read_line awaits up to a deadline, and wait_bounded reaps
 * children. The services record their calls in files inside the bus folder, so these must be read
 * before the private_bus is destroyed.
 */
#include "test_bus.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brandinfo_test {
namespace {

using clock = std::chrono::steady_clock;

// Generous: the programs may run under valgrind or an emulator.
constexpr int start_timeout_seconds = 60;
constexpr int stop_timeout_seconds = 30;

// Records a fatal failure of the current test; gtest then skips the test body (when in SetUp)
// and ASSERT_NO_FATAL_FAILURE sees it.
void fatal(const std::string& what)
{
    // GTEST_FAIL returns from this function alone, and compiles only where the return type is
    // void. The caller goes on after fatal() and has to return by itself.
    GTEST_FAIL() << what;
}

std::string errno_text(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Splits at runs of white space and knows no quoting, so a path with a space in it becomes two
// words. A null text, as getenv gives for an unset variable, yields an empty list.
std::vector<std::string> split_words(const char* text)
{
    std::vector<std::string> words;
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string make_temp_dir(const char* prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
    if (!mkdtemp(path.data())) {
        fatal(errno_text("mkdtemp " + path));
        return {};
    }
    return path;
}

// The environment of this process with DBUS_SYSTEM_BUS_ADDRESS set to address.
std::vector<std::string> environment_with_bus(const std::string& address)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        // The 24 characters compared include the '=', so a longer name with the same start is
        // kept. The inherited entry has to go: getenv returns the first match, and the one
        // appended below would be ignored.
        if (std::strncmp(*entry, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0)
            env.emplace_back(*entry);
    }
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + address);
    return env;
}

// Waits up to timeout for pid; kills it (SIGKILL) when the time is up. Returns the waitpid
// status, or -1 when it could not be reaped.
int wait_bounded(pid_t pid, std::chrono::seconds timeout, bool* killed = nullptr)
{
    const auto deadline = clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs, so the loop polls every 2 ms until the
        // child ends or the deadline passes.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
        if (clock::now() >= deadline) {
            (void)kill(pid, SIGKILL);
            if (killed)
                *killed = true;
            // This wait has no limit of its own, as SIGKILL cannot be caught. The status may still
            // show a normal exit if the child ended just before the signal.
            return waitpid(pid, &status, 0) == pid ? status : -1;
        }
        usleep(2000);
    }
}

// A test run with a standard descriptor closed would hand that number to the next pipe or
// socket, which the child's own 0, 1, 2 then overwrite: they are held on /dev/null instead.
void ensure_standard_fds()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            // open takes the lowest free number, and the loop has already filled the lower ones,
            // so this normally is fd itself. It then stays open on purpose, without close-on-exec.
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) {
                (void)dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
}

// In a child before exec: puts from at descriptor to, open across the exec. dup2 onto itself
// would keep the close-on-exec flag.
void move_fd(int from, int to)
{
    if (from == to)
        (void)fcntl(to, F_SETFD, 0);
    else
        (void)dup2(from, to);
}

// Starts argv with env; stdin is /dev/null, stdout the given descriptor (or the test's), and
// extra_fd, if any, becomes descriptor 3. Returns the pid or -1.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdout_fd,
            int extra_fd = -1)
{
    // Both arrays are built before the fork, because allocating memory in the child could hang on
    // a lock another thread held. They point into argv and env, which live until this function
    // ends.
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);
    pid_t pid = fork();
    if (pid != 0)
        return pid;

    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        move_fd(null_fd, STDIN_FILENO);
    if (stdout_fd >= 0)
        move_fd(stdout_fd, STDOUT_FILENO);
    // Comes after stdout, since stdout_fd may itself be number 3 and would be overwritten here
    // first.
    if (extra_fd >= 0)
        move_fd(extra_fd, 3);
    // Only 0, 1, 2 and 3 go to the new program.
    closefrom(extra_fd >= 0 ? 4 : 3);
    // Returns only on failure. The program is looked up in the PATH of the test process, not in
    // the one passed in env.
    execvpe(args[0], args.data(), envp.data());
    const char message[] = "cannot execute a test program\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    // _exit, unlike exit, neither runs the test's exit handlers nor flushes the stdio buffers
    // copied from the parent, which would print their content twice.
    _exit(127);
}

// Reads from fd until a line ends, EOF, or the deadline; returns what was read.
std::string read_line(int fd, std::chrono::seconds timeout)
{
    const auto deadline = clock::now() + timeout;
    std::string text;
    // A read may bring more than one line, and the surplus is returned too. The time left is
    // worked out anew on each turn, so interrupts and partial lines do not extend the deadline.
    while (text.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[256];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file means that the writer is gone. The text returned then lacks its newline,
        // which is how the callers tell a failed start from a finished line.
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// A file that does not exist gives an empty list, the same as a program that has recorded nothing
// yet.
std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Quoted for the Exec line of a .service file, which the bus splits as a shell would.
std::string shell_quote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        // A single quote cannot stand inside single quotes: the quoting is closed, an escaped
        // quote added and the quoting opened again, so it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Lets every user connect, own names and exchange messages. It is written before
// options_.policy_xml, because a later matching rule overrides an earlier one and a test can so
// take a permission away again.
constexpr const char* default_policy = R"(  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
)";

} // namespace

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binds to port 0 on the loopback address, which makes the kernel choose a free port, and reads
// the choice back. The port is not reserved after the return; 0 means failure.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// The pointers lead into the given strings, which must outlive the result and stay unchanged while
// it is used. The null at the end is what tells exec where the list stops.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// ---- private_bus ------------------------------------------------------------------------------

private_bus::private_bus(bus_options options) : options_(std::move(options))
{
    dir_ = make_temp_dir("brandinfo-bus-");
    // address_ is still empty here, and that makes a later start() return without doing anything.
    if (dir_.empty())
        return;
    const std::string socket = dir_ + "/system_bus_socket";
    address_ = "unix:path=" + socket;

    std::ofstream conf(dir_ + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>"
         << address_ << "</listen>\n  <auth>EXTERNAL</auth>\n";
    // Arguments for the activated service are enough to ask for activation, even when activatable
    // is false.
    if (options_.activatable || !options_.activatable_service_args.empty()) {
        const std::string services = dir_ + "/services";
        std::filesystem::create_directory(services);
        conf << "  <servicedir>" << services << "</servicedir>\n";

        std::string exec;
        for (const std::string& word : emulator_prefix())
            exec += shell_quote(word) + " ";
        // The service the bus starts records to a fixed file, which activated_calls() reads; a
        // test_service gets a file of its own.
        exec += shell_quote(service_path()) + " " +
                shell_quote("--record=" + dir_ + "/activated-calls");
        for (const std::string& arg : options_.activatable_service_args) {
            // Appended in two steps: GCC 12 at -O3 warns falsely (-Wrestrict) about " " + string.
            exec += ' ';
            exec += shell_quote(arg);
        }
        std::ofstream service(services + "/" + service_name + ".service");
        service << "[D-BUS Service]\nName=" << service_name << "\nExec=" << exec << "\n";
    }
    if (!options_.replace_policy)
        conf << default_policy;
    conf << options_.policy_xml << "</busconfig>\n";
    // Closing flushes the last bytes, so the check below also sees a write that fails at the end,
    // and the daemon finds a complete file.
    conf.close();
    if (!conf) {
        fatal("cannot write " + dir_ + "/bus.conf");
        return;
    }
    start();
}

private_bus::~private_bus()
{
    // The daemon has to end before its folder, with the socket and the configuration, is removed.
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

void private_bus::start()
{
    // A running daemon is left alone. After stop() the same object can be started again, with the
    // same address and configuration.
    if (pid_ > 0 || address_.empty())
        return;
    // A daemon that was killed leaves its socket file behind; it is removed so that the path
    // refers to the new daemon's socket.
    const std::string socket = dir_ + "/system_bus_socket";
    (void)unlink(socket.c_str());

    ensure_standard_fds();
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) {
        fatal(errno_text("pipe"));
        return;
    }
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Services the bus starts inherit its environment: they must find this bus, not the
    // machine's.
    pid_ = spawn({"dbus-daemon", "--nofork", "--nopidfile", "--print-address=3",
                  "--config-file=" + dir_ + "/bus.conf"},
                 environment_with_bus(address_), null_fd, address_pipe[1]);
    // The parent's copy of the write end must go before the read: with it open, a daemon that dies
    // early would cause no end of file, and read_line would wait the full 60 seconds.
    close(address_pipe[1]);
    if (null_fd >= 0)
        close(null_fd);
    // The daemon prints its address once it listens.
    std::string printed = read_line(address_pipe[0], std::chrono::seconds(start_timeout_seconds));
    close(address_pipe[0]);
    if (pid_ < 0 || printed.find('\n') == std::string::npos) {
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            (void)wait_bounded(pid_, std::chrono::seconds(stop_timeout_seconds));
        }
        pid_ = -1;
        fatal("dbus-daemon did not start (config " + dir_ + "/bus.conf)");
        return;
    }
    // mkdtemp makes the folder 0700, which keeps other users out. They need search permission on
    // the folder and write permission on the socket to connect. This runs on every start, as the
    // socket is a new file each time.
    if (options_.socket_world_accessible) {
        (void)chmod(dir_.c_str(), 0755);
        (void)chmod(socket.c_str(), 0777);
    }
}

void private_bus::stop()
{
    // Also guards the kill below: a pid of 0 would signal the test's own process group, and -1
    // every process it may signal.
    if (pid_ <= 0)
        return;
    (void)kill(pid_, SIGTERM);
    (void)wait_bounded(pid_, std::chrono::seconds(stop_timeout_seconds));
    pid_ = -1;
}

std::vector<std::string> private_bus::activated_calls() const
{
    return read_lines(dir_ + "/activated-calls");
}

// ---- test_service -----------------------------------------------------------------------------

test_service::test_service(const private_bus& bus, std::vector<std::string> args)
{
    // The counter separates services of one process and the pid those of forked ones: process 4711
    // gets calls-4711-1, then calls-4711-2.
    static int instances = 0;
    record_path_ =
        bus.dir() + "/calls-" + std::to_string(getpid()) + "-" + std::to_string(++instances);

    std::vector<std::string> argv = emulator_prefix();
    argv.push_back(service_path());
    argv.push_back("--record=" + record_path_);
    argv.insert(argv.end(), args.begin(), args.end());

    ensure_standard_fds();
    int ready_pipe[2];
    if (pipe2(ready_pipe, O_CLOEXEC) != 0) {
        fatal(errno_text("pipe"));
        return;
    }
    // The pipe becomes the service's standard output, which is where it has to print its ready
    // line.
    pid_ = spawn(argv, environment_with_bus(bus.address()), ready_pipe[1]);
    close(ready_pipe[1]);
    std::string said = read_line(ready_pipe[0], std::chrono::seconds(start_timeout_seconds));
    // No reader is left from here on, so a service that prints more to standard output gets
    // SIGPIPE or a write error.
    close(ready_pipe[0]);
    // The whole text is compared: output before or after the word, even in the same read, counts
    // as a failed start.
    if (said != "ready\n") {
        int status = -1;
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            // The signal changes nothing for a service that has already exited, and its own status
            // is reported. A program that could not be executed ends with 127, shown here as the
            // raw status 127 * 256 = 32512.
            status = wait_bounded(pid_, std::chrono::seconds(stop_timeout_seconds));
        }
        pid_ = -1;
        fatal("the test service did not get ready (said '" + said + "', wait status " +
              std::to_string(status) + ")");
    }
}

test_service::~test_service()
{
    (void)stop();
}

// Returns the raw waitpid status, to be read with WIFEXITED and its relatives. It is -1 when no
// service runs, so a second call, like the destructor's after an explicit stop, has no effect.
int test_service::stop()
{
    if (pid_ <= 0)
        return -1;
    (void)kill(pid_, SIGTERM);
    int status = wait_bounded(pid_, std::chrono::seconds(stop_timeout_seconds));
    pid_ = -1;
    return status;
}

std::vector<std::string> test_service::calls() const
{
    return read_lines(record_path_);
}

// ---- paths ------------------------------------------------------------------------------------

std::string cgi_path()
{
    // A variable that is set but empty counts as unset, and the built-in path is used.
    const char* path = std::getenv("BRANDINFO_CGI");
    return path && *path ? path : BRANDINFO_CGI_DEFAULT;
}

std::string service_path()
{
    const char* path = std::getenv("BRANDINFO_TEST_SERVICE");
    return path && *path ? path : BRANDINFO_TEST_SERVICE_DEFAULT;
}

std::vector<std::string> emulator_prefix()
{
    return split_words(BRANDINFO_TEST_EMULATOR);
}

std::vector<std::string> cgi_wrapper_prefix()
{
    return split_words(std::getenv("BRANDINFO_CGI_WRAPPER"));
}

bool in_ci()
{
    const char* ci = std::getenv("CI");
    // Only the exact text "true" counts; CI=1 does not.
    return ci && std::strcmp(ci, "true") == 0;
}

// ---- the system log ---------------------------------------------------------------------------

std::optional<log_record> parse_log_record(const std::string& record)
{
    // The day may be padded with a space, as in "Jan  5". The message part uses [\s\S] because a
    // dot would not match a line break. A record with priority 11 that ends in "demo[42]: hello"
    // gives ident demo, pid 42 and message hello.
    static const std::regex form(
        R"(<([0-9]+)>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} ([^ \[]+)\[([0-9]+)\]: ([\s\S]*))");
    std::smatch parts;
    if (!std::regex_match(record, parts, form))
        return std::nullopt;
    return log_record{std::stoi(parts[1]), parts[2], static_cast<pid_t>(std::stol(parts[3])),
                      parts[4]};
}

namespace {

// The device nodes a program may open; the rest of /dev stays out of the namespace.
constexpr const char* device_nodes[] = {"null", "zero", "full", "random", "urandom", "tty"};
// These lead through /proc/self, so whichever process opens one gets its own descriptors.
constexpr const char* device_links[][2] = {
    {"fd", "/proc/self/fd"},
    {"stdin", "/proc/self/fd/0"},
    {"stdout", "/proc/self/fd/1"},
    {"stderr", "/proc/self/fd/2"},
};

// Steps of the namespace set-up, reported to the parent on failure.
enum class setup_step : int { unshare = 1, make_private, mount_tmpfs, bind_node, bind_log, move };

// Sent as raw bytes through a pipe from the child to the parent, which are the same program. It is
// small enough for the pipe to take it in one piece.
struct setup_report {
    setup_step step;
    int error;
};

// In the child, before exec: a private mount namespace whose /dev is a small tmpfs with the
// usual device nodes and, at /dev/log, the parent's datagram socket. Only system calls here:
// the child of a fork.
bool enter_log_namespace(const std::string& staging, int log_fd, setup_report& report)
{
    // Stores errno at once, before another call can change it, and returns false so that a failing
    // step can return its result directly.
    auto failed = [&](setup_step step) {
        report = {step, errno};
        return false;
    };
    if (unshare(CLONE_NEWNS) != 0)
        return failed(setup_step::unshare);
    // Without this, mounts made here could spread back to the machine where / is a shared mount,
    // and the kernel would refuse the move at the end.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed(setup_step::make_private);
    // The new /dev is built aside, not on /dev itself: mounting there first would hide the
    // machine's device nodes, which are still to be bound from it.
    if (mount("tmpfs", staging.c_str(), "tmpfs", MS_NOSUID, "mode=0755,size=64k") != 0)
        return failed(setup_step::mount_tmpfs);

    char path[PATH_MAX];
    for (const char* node : device_nodes) {
        char source[64];
        std::snprintf(source, sizeof source, "/dev/%s", node);
        struct stat info;
        if (stat(source, &info) != 0)
            continue;
        std::snprintf(path, sizeof path, "%s/%s", staging.c_str(), node);
        // A bind mount needs an existing target, so an empty file is made for it. If this open
        // fails, the mount below fails too and reports the step.
        int fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        if (mount(source, path, nullptr, MS_BIND, nullptr) != 0)
            return failed(setup_step::bind_node);
    }
    for (const auto& link : device_links) {
        std::snprintf(path, sizeof path, "%s/%s", staging.c_str(), link[0]);
        (void)symlink(link[1], path);
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/log", staging.c_str());
    // The socket was made by the parent and is shared through the fork, so what arrives under this
    // name is read there. The name must be bound here, since only this namespace sees the tmpfs.
    // The path is 25 + 4 = 29 bytes, well within sun_path.
    if (bind(log_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return failed(setup_step::bind_log);
    (void)chmod(address.sun_path, 0666);

    // Comes last, when the folder is complete: the move takes the bound nodes and the socket along
    // and covers the machine's /dev for this process.
    if (mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0)
        return failed(setup_step::move);
    return true;
}

// A short directory for the staging mount: socket paths are limited to about 100 bytes.
std::string make_staging_dir()
{
    std::string path = "/tmp/brandinfo-dev-XXXXXX";
    return mkdtemp(path.data()) ? path : std::string();
}

// Tries the first three steps of enter_log_namespace in a child, so that the test process keeps
// its own namespace. The mount vanishes with the child, which leaves the folder empty for the
// rmdir.
bool probe_log_capture()
{
    std::string staging = make_staging_dir();
    if (staging.empty())
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        bool ok = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", staging.c_str(), "tmpfs", 0, "size=4k") == 0;
        _exit(ok ? 0 : 1);
    }
    int status = pid > 0 ? wait_bounded(pid, std::chrono::seconds(stop_timeout_seconds)) : -1;
    (void)rmdir(staging.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> cgi_environment(const std::string& bus_address, const cgi_request& request,
                                         const std::string& program)
{
    std::string uri = "/cgi-bin/brandinfo.cgi" + request.path_info;
    if (!request.query.empty())
        uri += "?" + request.query;
    // Built from nothing instead of copied from the test's environment, so that a variable of the
    // developer's shell cannot change the outcome.
    std::vector<std::string> env = {
        "GATEWAY_INTERFACE=CGI/1.1",
        "SERVER_SOFTWARE=brandinfo-test",
        "SERVER_NAME=127.0.0.1",
        "SERVER_PORT=80",
        "SERVER_PROTOCOL=HTTP/1.1",
        "REQUEST_METHOD=" + request.method,
        "REQUEST_URI=" + uri,
        "SCRIPT_NAME=/cgi-bin/brandinfo.cgi",
        "SCRIPT_FILENAME=" + program,
        "QUERY_STRING=" + request.query,
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_PORT=40000",
        "HTTP_HOST=127.0.0.1",
        "HTTP_USER_AGENT=brandinfo-test",
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address,
    };
    // Left out when empty, so that the program sees it as unset; QUERY_STRING, in contrast, is
    // there even without a query.
    if (!request.path_info.empty())
        env.push_back("PATH_INFO=" + request.path_info);
    if (!request.body.empty()) {
        env.push_back("CONTENT_LENGTH=" + std::to_string(request.body.size()));
        env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
    }
    // An emulator's own settings (its sysroot) pass through; a web server passes nothing else.
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "QEMU_", 5) == 0)
            env.emplace_back(*entry);
    }
    // Entries are appended, not merged. A name already in the list would stand there twice, and
    // getenv would return the earlier value.
    env.insert(env.end(), request.extra_env.begin(), request.extra_env.end());
    return env;
}

// Expects a non-blocking descriptor: the loop ends at end of file or when nothing is waiting, and
// on a blocking one it would hold up the caller's deadline.
void append_available(int fd, std::string& to)
{
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        to.append(buffer, static_cast<size_t>(n));
}

// Each recv takes one datagram, which is one record. The test is >= 0, unlike for a pipe, because
// an empty datagram is a valid record and not an end of file. Bytes beyond 8192 in a record are
// cut off.
void receive_records(int fd, std::vector<std::string>& log)
{
    char buffer[8192];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0)
        log.emplace_back(buffer, static_cast<size_t>(n));
}

} // namespace

bool log_capture_available()
{
    // The probe forks and mounts, so it runs once per process and its answer is kept.
    static const bool available = probe_log_capture();
    return available;
}

cgi_result run_cgi(const std::string& bus_address, const cgi_request& request, int timeout_seconds)
{
    cgi_result result;
    const std::string program = cgi_path();
    // The order nests the programs: the wrapper runs the emulator, which runs the CGI program.
    // Without the first two, the program itself is argv[0].
    std::vector<std::string> argv = cgi_wrapper_prefix();
    for (const std::string& word : emulator_prefix())
        argv.push_back(word);
    argv.push_back(program);
    std::vector<std::string> env = cgi_environment(bus_address, request, program);
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);

    ensure_standard_fds();
    const bool capture = log_capture_available();
    std::string staging = capture ? make_staging_dir() : std::string();
    int log_fd = capture ? socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    int in[2], out[2], err[2], report_pipe[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 ||
        pipe2(report_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << errno_text("pipe");
        return result;
    }

    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, so that a time-out also ends a wrapper's children.
        (void)setpgid(0, 0);
        move_fd(in[0], STDIN_FILENO);
        move_fd(out[1], STDOUT_FILENO);
        move_fd(err[1], STDERR_FILENO);
        setup_report report{};
        if (capture && !enter_log_namespace(staging, log_fd, report)) {
            (void)!write(report_pipe[1], &report, sizeof report);
            _exit(127);
        }
        execvpe(args[0], args.data(), envp.data());
        // Step 0 is no member of setup_step, whose values start at 1; it tells the parent that the
        // exec itself failed.
        report = {setup_step{}, errno};
        (void)!write(report_pipe[1], &report, sizeof report);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // The read of the report below ends only when no write end is left, so the parent's copy has
    // to be closed first.
    close(report_pipe[1]);
    result.pid = pid;
    if (pid < 0) {
        ADD_FAILURE() << errno_text("fork");
        close(in[1]);
        close(out[0]);
        close(err[0]);
        close(report_pipe[0]);
        return result;
    }

    // A body the size of a form fits the pipe; the program never reads it.
    if (!request.body.empty())
        (void)!write(in[1], request.body.data(), request.body.size());
    // The program then finds end of file after the body. Otherwise its input stays open until it
    // has ended, and reading on would block. The -1 keeps the end of this function from closing
    // the number again.
    if (request.close_stdin) {
        close(in[1]);
        in[1] = -1;
    }

    // Nothing arrives here once the exec has succeeded (the pipe closes on exec).
    setup_report report{};
    // Blocks until the child has either executed the program or failed: 0 bytes mean success, a
    // full report means failure.
    ssize_t reported = read(report_pipe[0], &report, sizeof report);
    close(report_pipe[0]);
    if (reported == static_cast<ssize_t>(sizeof report)) {
        ADD_FAILURE() << "cannot start " << argv[0]
                      << (report.step == setup_step{} ? "" : " in a private mount namespace")
                      << " (step " << static_cast<int>(report.step)
                      << "): " << std::strerror(report.error);
    }
    result.log_captured = capture && reported == 0;

    // Needed by append_available. Only the reading ends change; the program's own standard output
    // and error stay blocking.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    const auto deadline = clock::now() + std::chrono::seconds(timeout_seconds);
    bool out_open = true, err_open = true;
    // Ends when both streams are closed, not when the program exits: a child of it that still
    // holds one keeps the loop going until the deadline.
    while (out_open || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        // poll skips negative descriptors. A closed stream is passed as -1, since its POLLHUP
        // would otherwise make every poll return at once; log_fd is -1 when nothing is captured.
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                         {err_open ? err[0] : -1, POLLIN, 0},
                         {log_fd, POLLIN, 0}};
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            append_available(out[0], result.output);
            out_open = !(fds[0].revents & (POLLHUP | POLLERR));
        }
        if (fds[1].revents) {
            append_available(err[0], result.error_output);
            err_open = !(fds[1].revents & (POLLHUP | POLLERR));
        }
        // Read as it comes, so that a program that logs much never blocks on a full socket.
        if (fds[2].revents)
            receive_records(log_fd, result.log);
    }
    // POLLHUP may come with the last bytes still unread.
    append_available(out[0], result.output);
    append_available(err[0], result.error_output);

    if (result.timed_out)
        (void)kill(-pid, SIGKILL);
    // Grants at least one second to exit, as the streams may close just before the deadline. With
    // 0.7 s left the cast gives 0, and after a time-out the value is zero or below.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - clock::now());
    bool killed = false;
    int status = wait_bounded(pid, std::max(left, std::chrono::seconds(1)), &killed);
    // wait_bounded killed the process alone; this reaches what is left of its group, such as the
    // program under a wrapper.
    if (killed) {
        (void)kill(-pid, SIGKILL);
        result.timed_out = true;
    }
    // exit_status holds the exit code or, with signalled set, the signal number: 9 after a
    // SIGKILL. If the child could not be reaped, both keep their initial values.
    if (status != -1 && WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (status != -1 && WIFSIGNALED(status)) {
        result.signalled = true;
        result.exit_status = WTERMSIG(status);
    }
    // The loop above ends with the output streams, so records sent after that are still waiting.
    // Reading them once the program has been reaped catches those too.
    if (log_fd >= 0) {
        receive_records(log_fd, result.log);
        close(log_fd);
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    // The tmpfs was mounted only in the child's namespace, so here the folder is still empty and
    // rmdir is enough.
    if (!staging.empty())
        (void)rmdir(staging.c_str());
    // A non-fatal failure: the caller still gets the result, with the output and log collected up
    // to then.
    if (result.timed_out)
        ADD_FAILURE() << cgi_path() << " did not end within " << timeout_seconds
                      << " s and was killed";
    return result;
}

} // namespace brandinfo_test
