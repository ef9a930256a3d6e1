#include "qm_servers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qm_test.h"

namespace qm_test {

namespace {

long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// The port is free again once the socket closes, so the caller gets a likely choice and no
// reservation; 0 means failure.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool answers(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

std::string make_dir(const char* tag)
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qm" + tag + ".XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, zero-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return "";
    return buf.data();
}

void remove_dir(std::string& dir)
{
    if (!dir.empty())
        run("rm -rf " + shell_quote(dir));
    // Clearing the name makes a second call do nothing.
    dir.clear();
}

} // namespace

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::spawn(
    const std::vector<std::string>& argv, bool stdout_pipe, const std::string& error_file)
{
    stop();
    // Everything the child needs is made before the fork: it only calls
    // async-signal-safe functions.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* err = error_file.empty() ? nullptr : error_file.c_str();
    int fds[2] = {-1, -1};
    if (stdout_pipe && pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // Taken before the fork so that the child can tell whether its parent is still there.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        if (stdout_pipe) {
            close(fds[0]);
            close(fds[1]);
        }
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died before prctl took effect sends no signal, but the child has a new
        // parent by then and can see it.
        if (getppid() != parent)
            _exit(127);
        // In its own process group the child is spared a Ctrl-C typed at the test's terminal.
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (stdout_pipe)
            dup2(fds[1], 1);
        else
            dup2(open("/dev/null", O_WRONLY), 1);
        if (err)
            dup2(open(err, O_WRONLY | O_CREAT | O_APPEND, 0600), 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    pid_ = pid;
    if (stdout_pipe) {
        // The parent drops its write end so that read_line() sees the end of output when the child
        // exits.
        close(fds[1]);
        out_fd_ = fds[0];
    }
    return true;
}

bool ChildProcess::read_line(std::string& line, int ms)
{
    line.clear();
    long deadline = now_ms() + ms;
    while (out_fd_ >= 0) {
        long left = deadline - now_ms();
        if (left <= 0)
            return false;
        struct pollfd p = {out_fd_, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        // Reading single bytes leaves everything after the newline in the pipe for the next call,
        // so no buffer has to be kept.
        char c;
        if (read(out_fd_, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
    // Without a pipe, or after stop(), there is nothing to read. On every false return, line may
    // hold the start of an unfinished line.
    return false;
}

bool ChildProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status;
    // This check also reaps an exited child, so pid_ is cleared and stop() will not signal a
    // number the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::stop()
{
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // The child gets three seconds to end by itself after SIGTERM, looked at every 10 ms, before
    // SIGKILL.
    long deadline = now_ms() + 3000;
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        usleep(10000);
    }
    pid_ = -1;
}

bool NginxServer::start(const std::string& root, const std::string& tls_dir)
{
    stop();
    dir_ = make_dir("nginx");
    if (dir_.empty())
        return false;
    std::string script = fixture("qm_nginx.sh");
    // Each attempt picks new ports, so losing one to another process costs a retry and not the
    // test.
    for (int attempt = 0; attempt < 5; attempt++) {
        port_ = free_port();
        tls_port_ = tls_dir.empty() ? 0 : free_port();
        std::string conf = shell_quote(script) + " conf " + shell_quote(dir_) + " " + shell_quote(root) + " "
            + std::to_string(port_);
        if (!tls_dir.empty())
            conf += " " + shell_quote(tls_dir) + " " + std::to_string(tls_port_);
        if (run(conf) != 0)
            return false;
        // The port was free when chosen, but a server of another test may
        // take it before nginx does; then that server answers while ours
        // fails to bind. nginx writes its pid file only once it holds every
        // listening socket, so the pid file naming our child is the sign
        // that the answering server is ours.
        std::string pid_file = dir_ + "/nginx.pid";
        // A pid file left by the previous attempt must not be taken for the new child's.
        unlink(pid_file.c_str());
        if (!child_.spawn({script, "run", dir_}, false, dir_ + "/stderr.log"))
            return false;
        // The file is compared as a whole, with its newline, so a half-written number does not
        // match.
        std::string own_pid = std::to_string(child_.pid()) + "\n";
        long deadline = now_ms() + 10000;
        // A child that exits early, as after a failed bind, ends the wait at once instead of using
        // up the ten seconds.
        while (now_ms() < deadline && child_.running()) {
            if (read_file(pid_file) == own_pid && answers(port_) && (tls_port_ == 0 || answers(tls_port_)))
                return true;
            usleep(20000);
        }
        child_.stop();
    }
    port_ = tls_port_ = 0;
    return false;
}

void NginxServer::stop()
{
    child_.stop();
    remove_dir(dir_);
    port_ = tls_port_ = 0;
}

std::string NginxServer::access_log() const
{
    std::string log = read_file(dir_ + "/access.log");
    if (port_ == 0)
        return log;
    // nginx writes a request's line only after the response has gone out,
    // so the line of a request the client saw end may still be missing.
    // One worker handles the requests in turn: once the line of a request
    // made now is there, so are those of every earlier one.
    static int marks = 0;
    std::string mark = "/.qm-log-mark-" + std::to_string(++marks);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = false;
    if (fd >= 0 && connect(fd, (struct sockaddr*)&a, sizeof a) == 0) {
        std::string request = "GET " + mark + " HTTP/1.0\r\n\r\n";
        sent = write(fd, request.data(), request.size()) == (ssize_t)request.size();
        char buf[4096];
        struct pollfd p = {fd, POLLIN, 0};
        while (sent && poll(&p, 1, 10000) > 0 && read(fd, buf, sizeof buf) > 0) { }
    }
    if (fd >= 0)
        close(fd);
    long deadline = now_ms() + 10000;
    while (sent && log.find("GET " + mark + " ") == std::string::npos && now_ms() < deadline) {
        usleep(10000);
        log = read_file(dir_ + "/access.log");
    }
    // The marks, this one and earlier ones, are no part of what the test made.
    std::string out;
    for (size_t from = 0, end; from < log.size(); from = end + 1) {
        end = log.find('\n', from);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(from, end - from);
        if (line.find(" /.qm-log-mark-") == std::string::npos)
            out += line + (end < log.size() ? "\n" : "");
    }
    return out;
}

std::string NginxServer::error_log() const
{
    return read_file(dir_ + "/error.log");
}

bool FaultServer::start(const std::string& root, const std::string& mode,
    const std::vector<std::string>& rules, double silence_seconds)
{
    stop();
    remove_dir(dir_);
    dir_ = make_dir("fault");
    if (dir_.empty())
        return false;
    std::vector<std::string> argv = {"python3", fixture("qm_fault_server.py"), "--root", root, "--mode", mode,
        "--log", dir_ + "/requests.log", "--silence", std::to_string(silence_seconds)};
    for (const std::string& r : rules) {
        argv.push_back("--rule");
        argv.push_back(r);
    }
    if (!child_.spawn(argv, true, dir_ + "/stderr.log"))
        return false;
    std::string line;
    if (!child_.read_line(line, 10000)) {
        child_.stop();
        return false;
    }
    port_ = atoi(line.c_str());
    return port_ > 0;
}

FaultServer::~FaultServer()
{
    stop();
    remove_dir(dir_);
}

void FaultServer::stop()
{
    child_.stop();
    port_ = 0;
}

std::string FaultServer::requests() const
{
    return read_file(dir_ + "/requests.log");
}

std::string fixture(const std::string& name)
{
    return source_dir() + "/fixtures/" + name;
}

std::string sha256_of_file(const std::string& path)
{
    // Reading from standard input keeps the file name out of the output, where sha256sum would put
    // a backslash before the digest for names with special characters.
    std::string out = run_output("sha256sum < " + shell_quote(path) + " 2>/dev/null");
    size_t blank = out.find(' ');
    // A SHA-256 digest is 64 hex digits, so the first blank must be at index 64; a missing file
    // gives empty output and thus "".
    if (blank != 64)
        return "";
    return out.substr(0, 64);
}

bool make_file_list(const std::string& dir, const std::vector<std::string>& names, const std::string& out,
    const std::string& form)
{
    std::string cmd = shell_quote(fixture("qm_make_list.sh")) + " -f " + shell_quote(form) + " -o "
        + shell_quote(out) + " " + shell_quote(dir);
    for (const std::string& n : names)
        cmd += " " + shell_quote(n);
    return run(cmd) == 0;
}

bool make_test_certificates(const std::string& dir, const std::vector<std::string>& hosts)
{
    std::string cmd = shell_quote(fixture("qm_make_certs.sh")) + " " + shell_quote(dir);
    for (const std::string& h : hosts)
        cmd += " " + shell_quote(h);
    return run(cmd) == 0;
}

bool netns_available()
{
    return run(shell_quote(fixture("qm_netns_run.sh")) + " --check >/dev/null 2>&1") == 0;
}

int run_in_netns(const std::vector<std::string>& options, const std::string& command)
{
    std::string cmd = shell_quote(fixture("qm_netns_run.sh"));
    for (const std::string& o : options)
        cmd += " " + shell_quote(o);
    // The command is quoted as one word, so this shell passes it on untouched and the inner sh
    // interprets it.
    cmd += " -- sh -c " + shell_quote(command);
    return run(cmd);
}

namespace {

bool write_text(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The kernel takes an id map in a single write, so a short write counts as failure and is not
    // continued.
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

} // namespace

bool enter_private_mount_namespace()
{
    if (geteuid() != 0) {
        // The ids are read before unshare, because in a new user namespace without a map they
        // would show as the overflow id.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        // The new user namespace gives an ordinary user the capabilities that mounting needs; root
        // has them already and only needs the mount namespace.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        // Without privilege in the parent namespace, gid_map can be written only after setgroups
        // has been denied.
        write_text("/proc/self/setgroups", "deny");
        // Each map covers one id and keeps its number: for uid 1000 the text is "1000 1000 1".
        if (!write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")
            || !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
            return false;
    } else if (unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    // A new mount namespace can still share mount events with the old one; making the whole tree
    // private keeps later mounts from showing up outside.
    return mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool mount_tmpfs(const std::string& dir, int kilobytes)
{
    // For 64 kilobytes the options read "size=64k,mode=0700"; writes beyond that size fail with
    // ENOSPC.
    std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0700";
    return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

} // namespace qm_test
