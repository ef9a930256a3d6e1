// Helpers for tests that talk to real peers on loopback: a child process
// whose output the test reads with bounded waits (Python peers, openssl
// s_server and s_client, helper programs), listening and refusing ports, and
// certificates made at test time by the openssl command.
//
// Plain POSIX and the openssl command line only: nothing here uses the
// library under test.
#ifndef QM_PEER_H
#define QM_PEER_H

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace qm_test {

// A child process run from an argument vector (looked up in PATH). Its
// standard output is read through a pipe, its standard input is a pipe the
// test may write to, its standard error goes to a file or is dropped. The
// process is killed and reaped when the object goes.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Start `argv`; standard error to `stderr_path` ("" drops it). False
    // when the process cannot be started.
    bool start(const std::vector<std::string>& argv, const std::string& stderr_path = "");
    // Read output lines until one contains `marker`; that line, or "" after
    // `milliseconds` or at the end of the output. Lines read on the way are
    // kept in output().
    std::string wait_for_line(const std::string& marker, int milliseconds);
    // Everything up to the end of the output, waiting at most `milliseconds`.
    std::string read_to_end(int milliseconds);
    // All output read so far.
    const std::string& output() const { return out_; }
    bool write_input(const std::string& data);
    void close_input();
    // Wait up to `milliseconds` for the exit: the exit status, 128 + the
    // signal for a killed process, or -1 when it is still running.
    int wait(int milliseconds);
    // SIGKILL and reap (nothing when not running).
    void kill();
    pid_t pid() const { return pid_; }

private:
    int read_some(int milliseconds);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    int status_ = -1;
    std::string out_;
    size_t scanned_ = 0;
};

// The number after the last ':' or blank of a line such as
// "ACCEPT 127.0.0.1:40123" or "PORT 40123"; -1 when there is none.
int port_from_line(const std::string& line);

// 127.0.0.1 with port 0, in network byte order, ready for a port.
sockaddr_in loopback();
// A TCP socket listening on 127.0.0.1 at a port of the kernel's choice; -1
// on failure. `backlog` as for listen(2).
int listen_loopback(int backlog, int* port);
// A TCP socket bound to 127.0.0.1 that does not listen, so connects to its
// port are refused for as long as it is kept open; -1 on failure.
int refusing_port(int* port);

// Path of the Python peer of tests/fixtures/tcp_peer.py.
std::string tcp_peer_script();
// Start the Python peer with `args` (a mode and its options) and wait for
// its port; -1 when it did not come up.
int start_tcp_peer(Process& peer, const std::vector<std::string>& args);

// Certificates made with the openssl command. All files are PEM.
struct CertFiles {
    std::string cert; // certificate (for a CA: the trust file)
    std::string key;  // its RSA private key
};

// A self-signed CA named `name` in `dir` (files <name>.pem, <name>.key).
bool make_ca(const std::string& dir, const std::string& name, CertFiles* out);
// A server certificate for `cn` signed by `ca`, with the subject
// alternative names `san` ("DNS:localhost,IP:127.0.0.1"), valid for `days`
// from now; a negative `days` makes one that has already expired.
bool make_server_cert(const std::string& dir, const std::string& name, const CertFiles& ca,
    const std::string& cn, const std::string& san, int days, CertFiles* out);

// Quote a text for the shell.
std::string shell_quote(const std::string& text);

} // namespace qm_test

#endif
