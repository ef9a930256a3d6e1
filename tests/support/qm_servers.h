// Real servers for the tests, started and ended by the test itself: Debian's
// nginx with a configuration of its own, the misbehaving Python server of
// tests/fixtures/qm_fault_server.py, and the tools around them (server file
// lists, a test certificate authority, the private network namespace).
//
// Every server listens on a free port of 127.0.0.1 and dies with the test
// process (its parent-death signal is set), so a crashed test leaves none.
#ifndef QM_SERVERS_H
#define QM_SERVERS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "qm_peer.h" // shell_quote()

namespace qm_test {

// A child process started from an argument vector. Standard input is
// /dev/null, standard error goes to `error_file` when one is given.
// stop() (also run by the destructor) sends SIGTERM, waits at most 3 s, then
// SIGKILL.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // With `stdout_pipe` the child's standard output can be read from
    // stdout_fd(); otherwise it goes to /dev/null. False when fork failed.
    bool spawn(const std::vector<std::string>& argv, bool stdout_pipe, const std::string& error_file = "");
    // One line of the child's standard output, waiting at most `ms`.
    bool read_line(std::string& line, int ms);
    bool running();
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
};

// nginx serving a folder over HTTP, and over HTTPS when a certificate
// folder from make_test_certificates() is given. Its files (configuration,
// access.log, error.log) live in a folder of its own.
class NginxServer {
public:
    NginxServer() = default;
    ~NginxServer() { stop(); }
    // False when nginx did not answer within 10 s on any of five port choices.
    bool start(const std::string& root, const std::string& tls_dir = "");
    void stop();
    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    // One line per request: method, URI, status, body bytes sent. Every
    // request answered before the call is in it: the call makes one request
    // of its own and waits (at most 10 s) until nginx has logged it; that
    // request is left out.
    std::string access_log() const;
    std::string error_log() const;

private:
    std::string dir_;
    ChildProcess child_;
    int port_ = 0;
    int tls_port_ = 0;
};

// tests/fixtures/qm_fault_server.py serving `root` with a default mode and
// per-path rules ("/path=mode"); see that file for the modes.
class FaultServer {
public:
    FaultServer() = default;
    ~FaultServer();
    bool start(const std::string& root, const std::string& mode, const std::vector<std::string>& rules = {},
        double silence_seconds = 120);
    // Ends the server; what it logged stays readable until the next start.
    void stop();
    int port() const { return port_; }
    // Every request head received so far, each followed by a line "--";
    // after stop(), all it received.
    std::string requests() const;

private:
    std::string dir_;
    ChildProcess child_;
    int port_ = 0;
};

// Path of a file under tests/fixtures/.
std::string fixture(const std::string& name);
// Lower-case hex SHA-256 of a file as sha256sum prints it ("" on failure).
std::string sha256_of_file(const std::string& path);
// A server file list of `names` (files under dir, in that order; all files
// when empty) written to `out` as "gzip", "zlib" or "plain"
// (tests/fixtures/qm_make_list.sh).
bool make_file_list(const std::string& dir, const std::vector<std::string>& names, const std::string& out,
    const std::string& form = "gzip");
// A fresh test authority and a server certificate for `hosts` (and
// 127.0.0.1) under dir: ca.pem, server.pem, server.key.
bool make_test_certificates(const std::string& dir, const std::vector<std::string>& hosts);
// 1 when a private network and mount namespace can be made here.
bool netns_available();
// Run `command` with sh -c inside tests/fixtures/qm_netns_run.sh with the
// given options (see there: --host, --root, --tls, --trust, --fault,
// --state); its exit status, 125 when the namespace could not be set up.
int run_in_netns(const std::vector<std::string>& options, const std::string& command);
// Put the calling process into a mount namespace of its own (through a user
// namespace when not root), with mounts private to it, so that it can mount
// a tmpfs that nobody else sees. Call it in a forked child (run_in_child of
// qm_child.h): a process with threads cannot change namespaces. True on
// success.
bool enter_private_mount_namespace();
// Mount a tmpfs of `kilobytes` on the existing folder `dir` (after
// enter_private_mount_namespace()). True on success.
bool mount_tmpfs(const std::string& dir, int kilobytes);

} // namespace qm_test

#endif
