/*
 * Runs peer programs as child processes and makes the sockets and certificates that tests use with
 * them. start() connects the child through two pipes; read_some() is the one place that takes its
 * output, and wait_for_line() and read_to_end() call it until a monotonic deadline. Output
 * collects in out_, where scanned_ marks the lines wait_for_line() has already dealt with. wait()
 * and kill() both reap the child and set pid_ to -1, which marks that nothing is running. The
 * certificate helpers build quoted openssl command lines for the shell.
 */
#include "qm_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qm_test.h"

namespace qm_test {

static long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

Process::~Process()
{
    kill();
}

bool Process::start(const std::vector<std::string>& argv, const std::string& stderr_path)
{
    // One object holds one running child at a time, and argv[0] is needed as the program to run.
    if (pid_ > 0 || argv.empty())
        return false;
    int out[2], in[2];
    // Close-on-exec keeps these ends out of this child and of others started later; a stray copy
    // of a write end would hide the end of the stream from its reader.
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string err = stderr_path.empty() ? "/dev/null" : stderr_path;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so descriptors 0 and 1 survive the exec while the
        // originals close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (e >= 0)
            dup2(e, 2);
        // The peer must not outlive a test that dies: it gets SIGKILL when
        // the test process goes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // An ignored signal stays ignored across exec, so a test that ignores SIGPIPE would pass
        // that on to the peer.
        signal(SIGPIPE, SIG_DFL);
        execvp(args[0], args.data());
        // Reached only when exec fails; start() has then already returned true, and wait() reports
        // 127.
        _exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    pid_ = pid;
    out_fd_ = out[0];
    in_fd_ = in[1];
    status_ = -1;
    return true;
}

// Read what is there within `milliseconds`: bytes read, 0 at the end, -1 on
// time-out.
int Process::read_some(int milliseconds)
{
    if (out_fd_ < 0)
        return 0;
    pollfd p = {out_fd_, POLLIN, 0};
    // A negative time would make poll wait for ever, so it becomes a plain check.
    int r = poll(&p, 1, milliseconds < 0 ? 0 : milliseconds);
    if (r <= 0)
        return -1;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
        ::close(out_fd_);
        // The closed descriptor makes later calls return 0 at once and ends the loop in
        // read_to_end().
        out_fd_ = -1;
        return 0;
    }
    out_.append(buf, (size_t)n);
    return (int)n;
}

std::string Process::wait_for_line(const std::string& marker, int milliseconds)
{
    long long end = now_ms() + milliseconds;
    for (;;) {
        size_t nl;
        // Lines already buffered are used up before any waiting. An unfinished last line stays in
        // out_ and is looked at again when more bytes arrive.
        while ((nl = out_.find('\n', scanned_)) != std::string::npos) {
            std::string line = out_.substr(scanned_, nl - scanned_);
            scanned_ = nl + 1;
            if (line.find(marker) != std::string::npos)
                return line;
        }
        long long left = end - now_ms();
        if (left <= 0)
            return "";
        // Only the end of the output stops here; a time-out (-1) goes round again and is caught by
        // the check of the time left.
        if (read_some((int)left) == 0)
            return "";
    }
}

std::string Process::read_to_end(int milliseconds)
{
    long long end = now_ms() + milliseconds;
    while (out_fd_ >= 0) {
        long long left = end - now_ms();
        if (left <= 0)
            break;
        read_some((int)left);
    }
    return out_;
}

bool Process::write_input(const std::string& data)
{
    if (in_fd_ < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        // A pipe may take only part of the data, so the rest is sent from where the last write
        // stopped.
        ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

void Process::close_input()
{
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

int Process::wait(int milliseconds)
{
    // After the child has been reaped, the remembered status is returned, so wait() may be called
    // repeatedly.
    if (pid_ <= 0)
        return status_;
    long long end = now_ms() + milliseconds;
    for (;;) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // A child ended by SIGKILL (9) gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
            return status_;
        }
        // waitpid knows no such child any more, so the pid is dropped and kill() cannot signal a
        // process that has since taken that number.
        if (r < 0) {
            pid_ = -1;
            return -1;
        }
        if (now_ms() >= end)
            return -1;
        usleep(10000);
    }
}

void Process::kill()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st;
        // SIGKILL cannot be caught, so this wait without a time limit ends soon.
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    close_input();
    if (out_fd_ >= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
}

int port_from_line(const std::string& line)
{
    // In "PORT 40123" the last separator is at index 4 and the digits start at 5.
    size_t at = line.find_last_of(": ");
    if (at == std::string::npos)
        return -1;
    const char* p = line.c_str() + at + 1;
    // atoi would turn text without digits into 0, which looks like a port.
    if (*p < '0' || *p > '9')
        return -1;
    return atoi(p);
}

sockaddr_in loopback()
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static int loopback_socket(int* port, int backlog, bool do_listen)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = loopback();
    socklen_t len = sizeof a;
    // Binding to port 0 lets the kernel choose; getsockname then writes the chosen port into the
    // address.
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || (do_listen && listen(fd, backlog) != 0)
        || getsockname(fd, (sockaddr*)&a, &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (port)
        *port = ntohs(a.sin_port);
    return fd;
}

int listen_loopback(int backlog, int* port)
{
    return loopback_socket(port, backlog, true);
}

int refusing_port(int* port)
{
    return loopback_socket(port, 0, false);
}

std::string tcp_peer_script()
{
    return source_dir() + "/fixtures/tcp_peer.py";
}

int start_tcp_peer(Process& peer, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"python3", tcp_peer_script()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!peer.start(argv))
        return -1;
    // The peer has to print a line containing "PORT " within 20 seconds; a time-out gives "",
    // which becomes -1.
    return port_from_line(peer.wait_for_line("PORT ", 20000));
}

std::string shell_quote(const std::string& text)
{
    std::string q = "'";
    for (char c : text) {
        // Nothing can be escaped within single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

bool make_ca(const std::string& dir, const std::string& name, CertFiles* out)
{
    CertFiles f = {dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj " + shell_quote("/CN=" + name)
        + " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'"
        + " -keyout " + shell_quote(f.key) + " -out " + shell_quote(f.cert) + " >>"
        + shell_quote(dir + "/openssl.log") + " 2>&1";
    if (run(cmd) != 0)
        return false;
    *out = f;
    return true;
}

bool make_server_cert(const std::string& dir, const std::string& name, const CertFiles& ca,
    const std::string& cn, const std::string& san, int days, CertFiles* out)
{
    CertFiles f = {dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    std::string csr = dir + "/" + name + ".csr";
    std::string ext = dir + "/" + name + ".ext";
    std::string extensions = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                             "extendedKeyUsage=serverAuth\n";
    // An empty list leaves the extension out altogether.
    if (!san.empty())
        extensions += "subjectAltName=" + san + "\n";
    if (!write_file(ext, extensions))
        return false;
    std::string log = " >>" + shell_quote(dir + "/openssl.log") + " 2>&1";
    // Time, process id and rand() are mixed so that certificates from one CA get differing serial
    // numbers, across test processes too. The remainder plus 1 keeps the number between 1 and
    // 1000000000.
    unsigned serial = (unsigned)now_ms() ^ ((unsigned)getpid() << 16) ^ (unsigned)rand();
    std::string cmd = "openssl req -new -newkey rsa:2048 -nodes -subj " + shell_quote("/CN=" + cn)
        + " -keyout " + shell_quote(f.key) + " -out " + shell_quote(csr) + log + " && openssl x509 -req -in "
        + shell_quote(csr) + " -CA " + shell_quote(ca.cert) + " -CAkey " + shell_quote(ca.key)
        + " -set_serial " + std::to_string(serial % 1000000000u + 1) + " -days " + std::to_string(days)
        + " -extfile " + shell_quote(ext) + " -out " + shell_quote(f.cert) + log;
    if (run(cmd) != 0)
        return false;
    *out = f;
    return true;
}

} // namespace qm_test
