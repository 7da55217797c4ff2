/*
 * Starts processes with an exact environment and, where asked, as another user, and builds on that
 * the set-up, start, readiness check and teardown of real web servers. web_site::create() has to
 * come first: it lays out the folders, program copy and token that web_server::launch() relies on.
 * start() retries launch(), which picks a port, starts the processes through spawn() and polls
 * until the token comes back. pids_ holds what runs; stop() ends it and moves the ids to groups_,
 * which the destructor kills. Between the two, cgi_processes_left() can still find CGI processes
 * that outlived their server.
 */
#include "web_server.h"

#include "test_bus.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace brandinfo_test {

namespace {

namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Used twice, in place of this process's own PATH: as the PATH in the servers' environment and as
// the list of folders missing_programs() searches.
constexpr const char* server_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream buffers, so a full disk may show only at the flush; a failed open or write also
    // makes this false.
    return static_cast<bool>(out.flush());
}

struct user_ids {
    uid_t uid;
    gid_t gid;
};

// Copies the ids out at once, because getpwnam returns storage that the next lookup may overwrite.
// Empty when there is no such user or the lookup fails.
std::optional<user_ids> look_up_user(const char* name)
{
    const passwd* entry = getpwnam(name);
    if (!entry)
        return std::nullopt;
    return user_ids{entry->pw_uid, entry->pw_gid};
}

// Returns the child's pid, or -1 when fork fails. A failure after the fork shows only as the
// child's exit status: 126 when it could not change user, 127 when the program could not be
// executed.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env,
            const std::string& log_path, std::optional<user_ids> user = std::nullopt)
{
    // Built before the fork: in the child of a process with several threads, an allocation could
    // wait for ever on a lock that another thread held.
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp = c_strings(env);
    // Opened by the parent, with its rights, so that a child that becomes another user can still
    // write to a log that user could not open. O_APPEND keeps processes that share one log from
    // overwriting each other's output.
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    // The child leads a new process group whose id is its own pid, so that kill(-pid) later
    // reaches whatever it has started as well.
    if (pid == 0) {
        (void)setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, STDIN_FILENO);
        if (log_fd >= 0) {
            dup2(log_fd, STDOUT_FILENO);
            dup2(log_fd, STDERR_FILENO);
        }
        // Comes after the dup2 calls, since it also closes log_fd and null_fd; no descriptor of
        // the test stays open in a server.
        closefrom(3);
        // The order matters: setgroups and setgid need root's rights, which setuid gives up. If
        // one of them fails the child ends here, so argv never runs with the caller's rights by
        // mistake.
        if (user &&
            (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0))
            _exit(126);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (log_fd >= 0)
        close(log_fd);
    return pid;
}

} // namespace

// SIGTERM goes to the process alone, which leaves a server to wind down its own children; only
// after the time-out does SIGKILL go to the whole group, by the negative pid.
void terminate(pid_t pid, std::chrono::milliseconds timeout)
{
    (void)kill(pid, SIGTERM);
    const auto deadline = clock::now() + timeout;
    int status = 0;
    // waitpid gives 0 only while the child still runs. Its pid ends the loop, and so does -1,
    // which comes at once for a child that has_exited() has already reaped.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (clock::now() >= deadline) {
            ADD_FAILURE() << "process " << pid << " did not end on SIGTERM within "
                          << timeout.count() << " ms; killed";
            (void)kill(-pid, SIGKILL);
            (void)waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// A true answer also reaps the child, so it comes only once: asked again about the same pid,
// waitpid gives -1 and the answer is false.
bool has_exited(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

pid_t start_process(std::vector<std::string> argv, std::vector<std::string> env,
                    const std::string& log_path)
{
    return spawn(std::move(argv), std::move(env), log_path);
}

namespace {

// The committed nginx configuration with the device's address, folders and socket replaced by
// the test's; every replaced text must occur exactly once, so that a changed file is noticed.
std::optional<std::string> render_nginx(const web_site& site, int port, std::string& problem)
{
    std::string text = read_file(deploy_dir() + "/nginx-fcgiwrap/nginx.conf");
    const std::string run = site.run_dir();
    const std::pair<std::string, std::string> replacements[] = {
        {"listen 0.0.0.0:80;", "listen 127.0.0.1:" + std::to_string(port) + ";"},
        {"root /var/www/html;", "root " + site.docroot() + ";"},
        {"fastcgi_pass unix:/run/fcgiwrap.socket;",
         "fastcgi_pass unix:" + run + "/fcgiwrap/socket;"},
        {"pid /run/nginx.pid;", "pid " + run + "/nginx.pid;"},
        {"/var/lib/nginx/body;", run + "/body;"},
        {"/var/lib/nginx/fastcgi;", run + "/fastcgi;"},
    };
    for (const auto& [from, to] : replacements) {
        size_t at = text.find(from);
        // The second search starts one character after the first match, so any further occurrence
        // is found. Each pair is checked against the text as the earlier replacements left it.
        if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
            problem = "nginx.conf does not contain \"" + from + "\" exactly once";
            return std::nullopt;
        }
        text.replace(at, from.size(), to);
    }
    return text;
}

// Looks for the file before asking about its owner, and gives up early when the owner has ended,
// since nobody would then create it. That check reaps the owner.
bool wait_for_file(const std::string& path, pid_t owner, std::chrono::milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    while (clock::now() < deadline) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        if (has_exited(owner))
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

struct process_entry {
    std::string name;
    char state;
    pid_t parent;
};

// Reads the processes one after another, not at one instant: a process may end or change its
// parent meanwhile, so a parent named here can be missing from the table.
std::map<pid_t, process_entry> process_table()
{
    std::map<pid_t, process_entry> table;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        std::string stat = read_file("/proc/" + name + "/stat");
        // From the first "(" to the last ")": "42 (my (x)) S 7" gives the name "my (x)", and the
        // rest parses as state S and parent 7. Text without both, as for a process that has just
        // gone, is skipped.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        table[std::atoi(name.c_str())] = {stat.substr(open + 1, close - open - 1),
                                          state.empty() ? '?' : state[0], parent};
    }
    return table;
}

// Compares with the name the kernel keeps, which Linux cuts to 15 bytes: "brandinfo.cgi" has 13
// and fits, while a name longer than 15 would never match.
std::vector<pid_t> descendants_named(std::string_view name)
{
    const pid_t self = getpid();
    const auto table = process_table();
    std::vector<pid_t> found;
    for (const auto& [pid, entry] : table) {
        if (entry.name != name)
            continue;
        // Ended, and its server gone before it reaped it: an orphan of ours (the subreaper) that
        // only waits for its exit status.
        if (entry.parent == self && entry.state == 'Z') {
            (void)waitpid(pid, nullptr, WNOHANG);
            continue;
        }
        pid_t at = entry.parent;
        // Climbs from parent to parent. With this process 100, a server 200 under it and a CGI 300
        // under that, the walk goes 200, then 100, and 300 is kept. It ends without a match at pid
        // 1 or 0, or at a parent not in the table; the bound of 64 steps ends it should entries
        // read at different moments form a loop.
        for (int depth = 0; at > 1 && depth < 64; ++depth) {
            if (at == self) {
                found.push_back(pid);
                break;
            }
            auto up = table.find(at);
            if (up == table.end())
                break;
            at = up->second.parent;
        }
    }
    return found;
}

// The pid tells apart test processes running at the same time, the random number the sites within
// one process.
std::string unique_token()
{
    std::random_device seed;
    std::mt19937_64 random(seed());
    return std::to_string(getpid()) + "-" + std::to_string(random());
}

} // namespace

std::string_view server_name(web_server_kind kind)
{
    switch (kind) {
    case web_server_kind::lighttpd:
        return "lighttpd";
    case web_server_kind::apache:
        return "apache";
    case web_server_kind::busybox:
        return "busybox";
    case web_server_kind::nginx:
        return "nginx";
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so
    // compilers that warn of unhandled enumerators point at a newly added kind.
    return "?";
}

std::string missing_programs(web_server_kind kind)
{
    std::vector<std::string> programs;
    switch (kind) {
    case web_server_kind::lighttpd:
        programs = {"lighttpd"};
        break;
    case web_server_kind::apache:
        programs = {"apache2"};
        break;
    case web_server_kind::busybox:
        programs = {"busybox"};
        break;
    case web_server_kind::nginx:
        programs = {"nginx", "fcgiwrap"};
        break;
    }
    std::string missing;
    for (const std::string& program : programs) {
        bool found = false;
        std::istringstream dirs(server_path);
        // Stops at the first folder that holds an executable of that name. With neither nginx nor
        // fcgiwrap found, the result is "nginx fcgiwrap".
        for (std::string dir; std::getline(dirs, dir, ':') && !found;)
            found = access((dir + "/" + program).c_str(), X_OK) == 0;
        if (found)
            continue;
        if (!missing.empty())
            missing += ' ';
        missing += program;
    }
    return missing;
}

// Missing programs are reported before missing root rights, so a machine that lacks both names the
// programs.
std::string web_server_unavailable(web_server_kind kind)
{
    const std::string missing = missing_programs(kind);
    if (!missing.empty())
        return "not installed: " + missing;
    if (getuid() != 0)
        return "needs root: the servers run the program as " + std::string(web_user);
    return "";
}

std::string deploy_dir()
{
    return BRANDINFO_DEPLOY_DIR;
}

web_site::~web_site()
{
    // Empty when create() never ran or could not make its folder. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    if (!dir_.empty()) {
        std::error_code error;
        fs::remove_all(dir_, error);
    }
}

void web_site::create()
{
    // Not $TMPDIR: the web server user must be able to reach it.
    std::string path = "/tmp/brandinfo-web-XXXXXX";
    // mkdtemp replaces the X's in path itself, which then holds the real name.
    ASSERT_NE(mkdtemp(path.data()), nullptr) << "mkdtemp: " << std::strerror(errno);
    // Stored before the checks that follow, so that the destructor removes the folder even when
    // one of them ends create() early.
    dir_ = path;
    const auto user = look_up_user(web_user);
    ASSERT_TRUE(user) << "no user " << web_user << " on this machine";

    std::error_code error;
    const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
    fs::create_directories(docroot() + "/cgi-bin", error);
    fs::create_directories(run_dir(), error);
    ASSERT_FALSE(error) << "cannot create " << dir_ << ": " << error.message();
    // Set explicitly, because mkdtemp makes a folder that only its owner can enter, and the umask
    // may have narrowed the others.
    for (const std::string& folder : {dir_, docroot(), docroot() + "/cgi-bin", run_dir()})
        fs::permissions(folder, shared, error);

    const std::string program = docroot() + "/cgi-bin/brandinfo.cgi";
    fs::copy_file(cgi_path(), program, error);
    ASSERT_FALSE(error) << "cannot copy " << cgi_path() << ": " << error.message();
    fs::permissions(program, shared, error);
    for (const auto& entry : fs::directory_iterator(deploy_dir() + "/www", error))
        fs::copy_file(entry.path(), docroot() + "/" + entry.path().filename().string(), error);
    ASSERT_FALSE(error) << "cannot copy the demo page: " << error.message();
    token_ = unique_token();
    ASSERT_TRUE(write_file(docroot() + "/ready.txt", token_));

    // The copy still loads the log library from the build tree (its run path); a tree the web
    // server user cannot read would fail every request for a reason that is not the program's.
    const std::string log = dir_ + "/probe.log";
    // Trial run as the web server user with a bus address where nothing listens: a program that
    // works answers its failure response and still exits with 0. A user change or start that
    // failed would give 126 or 127 instead.
    pid_t pid =
        spawn({program}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus"}, log, user);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                read_file(log).starts_with(failure_response))
        << web_user << " cannot run " << program
        << " (is the build tree readable by it?): " << read_file(log);
}

web_server::~web_server()
{
    // Must come first: it fills groups_ with the servers still running, which the loop below then
    // kills.
    stop();
    // Whatever a server left in its process groups. The tests look for left-over CGI processes
    // before this (cgi_processes_left) and fail on them.
    for (pid_t group : groups_)
        (void)kill(-group, SIGKILL);
}

void web_server::start(const std::optional<std::string>& bus_address)
{
    const std::string missing = missing_programs(kind_);
    ASSERT_TRUE(missing.empty()) << "not installed: " << missing;
    // The port is free when launch() picks it but may be taken before the server binds it, so each
    // attempt picks a new one. stop() clears the processes of a failed attempt before the next.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (launch(bus_address))
            return;
        stop();
    }
    GTEST_FAIL() << server_name(kind_) << " did not start; its output:\n" << output();
}

// False means this attempt failed. Processes it started stay in pids_, and the caller has to call
// stop().
bool web_server::launch(const std::optional<std::string>& bus_address)
{
    port_ = free_port();
    const std::string port = std::to_string(port_);
    const std::string run = site_.run_dir();
    const std::string log = run + "/server.log";
    const std::string conf = deploy_dir();
    // The server's whole environment: nothing of the test's own gets in, so without a bus_address
    // the variable is really unset.
    std::vector<std::string> env = {std::string("PATH=") + server_path};
    if (bus_address)
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + *bus_address);
    const std::vector<std::string> settings = {
        "BRANDINFO_ADDRESS=127.0.0.1",
        "BRANDINFO_PORT=" + port,
        "BRANDINFO_DOCROOT=" + site_.docroot(),
        std::string("BRANDINFO_USER=") + web_user,
    };

    switch (kind_) {
    case web_server_kind::lighttpd:
        env.insert(env.end(), settings.begin(), settings.end());
        // Runs in the foreground (-D), as the other servers do by their own options: a server that
        // put itself in the background would leave a pid that has ended, which the loop below
        // takes for a failed start.
        pids_.push_back(
            spawn({"lighttpd", "-D", "-f", conf + "/lighttpd/lighttpd.conf"}, env, log));
        break;
    case web_server_kind::apache:
        // Apache gets the same values as Define directives; -C has them processed before the
        // configuration file that uses them is read.
        pids_.push_back(spawn(
            {"apache2", "-f", conf + "/apache/httpd.conf", "-DFOREGROUND", "-C",
             "Define BRANDINFO_ADDRESS 127.0.0.1", "-C", "Define BRANDINFO_PORT " + port, "-C",
             "Define BRANDINFO_DOCROOT " + site_.docroot(), "-C", "Define BRANDINFO_RUN_DIR " + run,
             "-C", std::string("Define BRANDINFO_USER ") + web_user},
            env, log));
        break;
    case web_server_kind::busybox:
        env.insert(env.end(), settings.begin(), settings.end());
        pids_.push_back(spawn({"sh", conf + "/busybox/httpd.sh"}, env, log));
        break;
    case web_server_kind::nginx: {
        std::string problem;
        std::optional<std::string> rendered = render_nginx(site_, port_, problem);
        if (!rendered) {
            ADD_FAILURE() << problem;
            return false;
        }
        const auto user = look_up_user(web_user);
        // fcgiwrap already runs as the web server user when it creates its socket, so that user
        // must own the folder. A further attempt uses the same folder, hence the unlink below: a
        // socket left from the last one would end the wait at once.
        const std::string socket_dir = run + "/fcgiwrap";
        std::error_code error;
        fs::create_directories(socket_dir, error);
        if (!user || !write_file(run + "/nginx.conf", *rendered) ||
            chown(socket_dir.c_str(), user->uid, user->gid) != 0) {
            ADD_FAILURE() << "cannot prepare " << run;
            return false;
        }
        // fcgiwrap as a device runs it: as the web server user, with its environment passed on
        // to the CGI.
        (void)unlink((socket_dir + "/socket").c_str());
        pids_.push_back(
            spawn({"fcgiwrap", "-s", "unix:" + socket_dir + "/socket"}, env, log, user));
        if (!wait_for_file(socket_dir + "/socket", pids_.back(), 10s))
            return false;
        pids_.push_back(spawn(
            {"nginx", "-c", run + "/nginx.conf", "-e", "stderr", "-g", "daemon off;"}, env, log));
        break;
    }
    }
    // A failed fork leaves -1 as the last entry.
    if (pids_.empty() || pids_.back() < 0)
        return false;

    // Ready when it serves this site's token: a server of another test on the same port would
    // serve another one.
    const auto deadline = clock::now() + 15s;
    while (clock::now() < deadline) {
        // A server that lost its port to another process usually ends on its own; noticing that
        // here saves waiting out the 15 seconds.
        for (pid_t pid : pids_) {
            if (has_exited(pid))
                return false;
        }
        http_response response = get("/ready.txt");
        if (response.status == 200 && response.body == site_.token())
            return true;
        // Status 0 counts as no answer yet and is asked again. Any other answer without this
        // site's token comes from a wrong or misconfigured server, so the attempt ends.
        if (response.status != 0)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void web_server::stop()
{
    // In reverse, so that nginx ends before the fcgiwrap it passes requests to. Entries of -1 are
    // left out: kill() would take that pid to mean every process it may signal.
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
        if (*pid > 0)
            terminate(*pid, 10s);
    }
    // Kept rather than killed at once, so that a test can still find CGI processes left behind
    // after stop(). A second stop() finds pids_ empty and does nothing.
    for (pid_t pid : pids_) {
        if (pid > 0)
            groups_.push_back(pid);
    }
    pids_.clear();
}

http_response web_server::exchange(std::string_view request,
                                   std::chrono::milliseconds timeout) const
{
    return http_exchange(port_, request, timeout);
}

http_response web_server::get(std::string_view target) const
{
    return exchange(http_request_text("GET", target, port_), 5s);
}

std::string web_server::output() const
{
    // The log is appended to, so after several attempts this holds the output of all of them.
    return read_file(site_.run_dir() + "/server.log");
}

command_result run_as(const std::string& user, std::vector<std::string> argv,
                      std::vector<std::string> env, std::chrono::seconds timeout)
{
    command_result result;
    const auto ids = look_up_user(user.c_str());
    if (!ids) {
        ADD_FAILURE() << "no user " << user;
        return result;
    }
    std::string log = "/tmp/brandinfo-command-XXXXXX";
    int fd = mkstemp(log.data());
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
        return result;
    }
    close(fd);
    // mkstemp made the log readable and writable by its owner alone; the command can still write
    // to it as another user because spawn() opens it before the user changes.
    pid_t pid = spawn(std::move(argv), std::move(env), log, ids);
    const auto deadline = clock::now() + timeout;
    int status = 0;
    pid_t done = 0;
    // waitpid comes before the look at the clock, so a command that ended just at the deadline
    // still counts as ended.
    while (pid > 0 && (done = waitpid(pid, &status, WNOHANG)) == 0 && clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (pid > 0 && done == 0) {
        ADD_FAILURE() << "command did not end within " << timeout.count() << " s; killed";
        (void)kill(-pid, SIGKILL);
        (void)waitpid(pid, &status, 0);
    } else if (done == pid && WIFEXITED(status)) {
        // A command ended by a signal does not get here and keeps exit_status at -1, as does one
        // killed at the time-out.
        result.exit_status = WEXITSTATUS(status);
    }
    result.output = read_file(log);
    (void)unlink(log.c_str());
    return result;
}

void become_child_subreaper()
{
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::vector<pid_t> cgi_processes_left(std::chrono::milliseconds wait)
{
    const auto deadline = clock::now() + wait;
    for (;;) {
        std::vector<pid_t> left = descendants_named("brandinfo.cgi");
        // Checked after each look, so even a wait of zero looks once, and at the deadline the
        // caller gets the latest list. An empty list returns at once, without using up the wait.
        if (left.empty() || clock::now() >= deadline)
            return left;
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace brandinfo_test
