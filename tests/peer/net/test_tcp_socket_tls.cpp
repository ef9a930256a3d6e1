// The TCP socket's TLS client against real servers: openssl s_server with
// certificates made at test time, and the Python peer for the ways a TLS
// stream can end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "qm_alarm.h"
#include "qm_peer.h"
#include "qm_test.h"
#include "vorn_ssl.h"
#include "vorn_tcp_socket.h"

namespace {

// Certificates for the whole process, and one init_ssl() trusting the test
// CA (the stranger CA is not trusted).
struct World {
    // Holds the certificate and key files that the servers are given by path, so it has to live as
    // long as any test that starts one.
    qm_test::TempDir dir;
    qm_test::CertFiles ca, stranger, good, expired, unknown, other_host;
    // A constructor cannot fail a test, so each test asserts this flag before using the
    // certificates.
    bool ok = false;
    World()
    {
        // The two CAs come first because the server certificates are signed with them, and the
        // chain stops at the first failure. Each certificate other than good is wrong in one way:
        // expired has a lifetime of -1 days, unknown is signed by the stranger CA, and other_host
        // carries another name. A refusal can therefore be traced to a single cause.
        ok = qm_test::make_ca(dir.path(), "test-ca", &ca)
            && qm_test::make_ca(dir.path(), "stranger-ca", &stranger)
            && qm_test::make_server_cert(
                dir.path(), "good", ca, "localhost", "DNS:localhost,IP:127.0.0.1", 7, &good)
            && qm_test::make_server_cert(
                dir.path(), "expired", ca, "localhost", "DNS:localhost", -1, &expired)
            && qm_test::make_server_cert(
                dir.path(), "unknown", stranger, "localhost", "DNS:localhost", 7, &unknown)
            && qm_test::make_server_cert(
                dir.path(), "elsewhere", ca, "elsewhere.test", "DNS:elsewhere.test", 7, &other_host);
        if (ok) {
            // Only the test CA is added, and before init_ssl() is called. Adding the stranger CA
            // as well would make the certificate in unknown verify and void the test that expects
            // it to be refused.
            vorn_ssl_add_verify_file(ca.cert.c_str());
            ok = init_ssl() == 1;
        }
    }
};

// Built on the first call and shared from then on, so the tests can run in any order or alone, and
// the certificates are made once per process.
World& world()
{
    static World w;
    return w;
}

using qm_test::loopback;

// openssl s_server for one connection, answering each line reversed.
int start_s_server(qm_test::Process& p, const std::vector<std::string>& extra)
{
    // Port 0 lets the kernel pick a free port, which is then read from the ACCEPT line, so
    // parallel runs do not collide. With -naccept 1 the server leaves after one connection, which
    // is why each case starts its own.
    std::vector<std::string> argv
        = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-rev", "-naccept", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The callers assert a port above 0, so a server that failed to start ends the test there.
    if (!p.start(argv))
        return -1;
    return qm_test::port_from_line(p.wait_for_line("ACCEPT", 20000));
}

// Read until `want` has arrived, the connection ends or 100 reads passed.
std::string read_until(vorn_tcp_socket& s, const std::string& want)
{
    std::string got;
    char buf[4096];
    // Searches all the text so far, so an answer split over two reads is still found. A read that
    // timed out returns 0, appends nothing and counts as one of the 100.
    for (int i = 0; i < 100 && got.find(want) == std::string::npos; i++) {
        int n = s.timed_read(buf, sizeof buf, 5000);
        if (n < 0)
            break;
        got.append(buf, n);
    }
    return got;
}

TEST(TlsClient, VerifiedServerExchangesBytes)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    struct Case {
        const char* host;
        std::vector<std::string> server;
    } cases[] = {
        {"localhost", {"-cert", w.good.cert, "-key", w.good.key}},
        // By address: matched against the certificate's IP entry.
        {"127.0.0.1", {"-cert", w.good.cert, "-key", w.good.key}},
        // The host name goes out as SNI: only then does the server pick the
        // certificate that verifies.
        {"localhost",
            {"-cert", w.unknown.cert, "-key", w.unknown.key, "-servername", "localhost", "-cert2",
                w.good.cert, "-key2", w.good.key}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        qm_test::Process server;
        int port = start_s_server(server, c.server);
        ASSERT_GT(port, 0);
        vorn_tcp_socket s;
        // Both settings come before the connect, because the handshake and the check of the
        // certificate take place inside timed_connect().
        ASSERT_EQ(s.enable_ssl(), 1);
        s.set_verify_host(c.host);
        // The connection goes to loopback in every case; c.host only says whom the certificate
        // must name, so no name is looked up.
        sockaddr_in a = loopback();
        ASSERT_EQ(s.timed_connect(&a, port, 10000), 1) << s.write_error;
        EXPECT_EQ(s.state, VORN_TCP_CONNECTED);
        ASSERT_NE(s.ssl, nullptr);
        // OpenSSL also returns X509_V_OK when the peer sent no certificate at all. The check
        // below, that no suite without authentication was on offer, rules that case out.
        EXPECT_EQ(SSL_get_verify_result(s.ssl), X509_V_OK);
        // The default cipher list leaves out unauthenticated suites.
        STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(s.ssl);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++)
            EXPECT_NE(SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(ciphers, i)), NID_auth_null);

        // The newline matters: the server reverses whole lines, so without it no answer would
        // come.
        EXPECT_EQ(s.timed_write("hello tls\n", 10, 5000), 10);
        EXPECT_NE(read_until(s, "slt olleh").find("slt olleh"), std::string::npos);
        s.close();
        EXPECT_NE(s.ssl, nullptr); // kept until the next handshake
    }
}

// Looks at the suites enabled on this connection, not at the one negotiated, so the answer depends
// on the preset and not on the server's choice. TLS 1.3 suites report NID_auth_any and are not
// counted.
bool offers_anonymous_suites(SSL* ssl)
{
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++)
        if (SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(ciphers, i)) == NID_auth_null)
            return true;
    return false;
}

// A cipher preset chosen after init_ssl() still reaches the next connection:
// each connection takes the preset anew, whatever the context holds.
TEST(TlsClient, CipherPresetIsTakenAnewByEachConnection)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    const struct Case {
        const char* name;
        void (*preset)();
        bool anonymous;
    } cases[] = {
        {"anonymous allowed", vorn_ssl_allow_anonymous_ciphers, true},
        {"high", vorn_ssl_use_high_ciphers, true}, // HIGH holds anonymous suites too
        {"anonymous forbidden", vorn_ssl_forbid_anonymous_ciphers, false},
        {"anonymous allowed again", vorn_ssl_allow_anonymous_ciphers, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The preset is shared by the whole process and stays in force until the next one. The
        // order of the cases matters: anonymous suites are allowed, forbidden and allowed again,
        // so a change is seen to take effect in both directions.
        c.preset();
        qm_test::Process server;
        int port = start_s_server(server, {"-cert", w.good.cert, "-key", w.good.key});
        ASSERT_GT(port, 0);
        vorn_tcp_socket s;
        ASSERT_EQ(s.enable_ssl(), 1);
        s.set_verify_host("localhost");
        sockaddr_in a = loopback();
        ASSERT_EQ(s.timed_connect(&a, port, 10000), 1) << s.write_error;
        ASSERT_NE(s.ssl, nullptr);
        EXPECT_EQ(offers_anonymous_suites(s.ssl), c.anonymous);
        // The server is verified whatever the preset.
        EXPECT_EQ(SSL_get_verify_result(s.ssl), X509_V_OK);
        s.close();
    }
    // Puts the shared preset back to one without anonymous suites. VerifiedServerExchangesBytes
    // expects that and would fail in a repeated or shuffled run otherwise.
    vorn_ssl_forbid_anonymous_ciphers();
}

TEST(TlsClient, PolledConnectFinishesTheHandshake)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    qm_test::Process server;
    int port = start_s_server(server, {"-cert", w.good.cert, "-key", w.good.key});
    ASSERT_GT(port, 0);
    vorn_tcp_socket s;
    s.enable_ssl();
    s.set_verify_host("localhost");
    sockaddr_in a = loopback();
    // 1 means connected, 0 still in progress and -1 failed. A result of 1 here skips the polling
    // loop.
    int r = s.start_nonblocking_connect(&a, port);
    ASSERT_GE(r, 0) << s.write_error;
    // Polled without waiting, as a caller with its own loop would.
    for (int i = 0; i < 2000 && r == 0; i++) {
        // Stays 0 until the TLS handshake is done as well, not just the TCP connect. 2000 rounds
        // with a pause of 5 ms allow about 10 s.
        r = s.poll_connect();
        if (r == 0)
            usleep(5000);
    }
    ASSERT_EQ(r, 1) << s.write_error;
    EXPECT_EQ(s.get_state(), VORN_TCP_CONNECTED);
    EXPECT_EQ(s.timed_write("abc\n", 4, 5000), 4);
    EXPECT_NE(read_until(s, "cba").find("cba"), std::string::npos);
    s.close();
}

TEST(TlsClient, UntrustedServersAreRefused)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    // The first two cases use the good certificate and expect a name or address that it does not
    // carry; in the others the certificate itself is the wrong one for localhost.
    struct Case {
        const char* what;
        const char* host;
        qm_test::CertFiles cert;
        const char* reason;
    } cases[] = {
        {"wrong host", "wrong.example", w.good, "hostname mismatch"},
        {"wrong address", "127.0.0.2", w.good, "IP address mismatch"},
        {"name of another host", "localhost", w.other_host, "hostname mismatch"},
        {"unknown CA", "localhost", w.unknown, "unable to get local issuer certificate"},
        {"expired", "localhost", w.expired, "certificate has expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qm_test::Process server;
        int port = start_s_server(server, {"-cert", c.cert.cert, "-key", c.cert.key});
        ASSERT_GT(port, 0);
        // Made anew for each case, so the reason found below cannot come from an earlier one.
        qm_test::LogCapture log;
        vorn_tcp_socket s;
        s.enable_ssl();
        s.set_verify_host(c.host);
        sockaddr_in a = loopback();
        EXPECT_EQ(s.timed_connect(&a, port, 10000), -1);
        // Each of these refusals gives the same error code, so the reason can be told only from
        // the log.
        EXPECT_EQ(s.write_error, VORN_NET_ERR_CONNECTION_RESET);
        EXPECT_NE(s.state, VORN_TCP_CONNECTED);
        std::string text = log.text();
        EXPECT_NE(
            text.find("SSL connect failed in vorn_tcp_socket::ssl_retry_connect().\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string("server certificate refused: ") + c.reason + "."), std::string::npos)
            << text;
        // Nothing can be read or written on it.
        char buf[8];
        EXPECT_EQ(s.nonblocking_read(buf, sizeof buf), -1);
        EXPECT_EQ(s.nonblocking_write("x", 1), -1);
        // A failed handshake keeps the socket until it is closed.
        if (s.state == VORN_TCP_SSL_CONNECTING) {
            // A new connect must be turned down while the failed one still holds its descriptor;
            // starting over would lose track of it.
            EXPECT_EQ(s.start_nonblocking_connect(&a, port), -1);
            EXPECT_EQ(s.write_error, VORN_NET_ERR_IN_PROGRESS);
        }
        // After a refused certificate the caller has to close the socket; this is what releases
        // the descriptor.
        s.close();
        EXPECT_EQ(s.socket.fd, -1);
    }
}

TEST(TlsClient, NoExpectedHostNoConnection)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    qm_test::Process server;
    int port = start_s_server(server, {"-cert", w.good.cert, "-key", w.good.key});
    ASSERT_GT(port, 0);
    qm_test::LogCapture log;
    vorn_tcp_socket s;
    // set_verify_host() is left out on purpose. The server's certificate is a good one, so the
    // missing name is the one reason to fail.
    s.enable_ssl();
    sockaddr_in a = loopback();
    EXPECT_EQ(s.timed_connect(&a, port, 10000), -1);
    EXPECT_EQ(s.write_error, VORN_NET_ERR_CONNECTION_RESET);
    // Unlike after a refused certificate, the attempt is undone completely here: the descriptor is
    // gone without a call to close().
    EXPECT_EQ(s.state, VORN_TCP_UNCONNECTED);
    EXPECT_EQ(s.socket.fd, -1);
    // Compares the whole log, so a second message, such as one about a failed handshake, would
    // fail the test.
    EXPECT_EQ(log.text(),
        "Error in vorn_tcp_socket::ssl_try_connect(), no host name to verify the server certificate "
        "against.\n");
}

TEST(TlsClient, HandshakeBoundedByConnectTimeOut)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    // A plain peer that accepts and never answers the client hello.
    qm_test::Process peer;
    int port = qm_test::start_tcp_peer(peer, {"silent"});
    ASSERT_GT(port, 0);
    vorn_tcp_socket s;
    s.enable_ssl();
    s.set_verify_host("localhost");
    sockaddr_in a = loopback();
    // The limit covers connect and handshake together. The TCP connect succeeds at once on
    // loopback, so the 300 ms are spent waiting for the server's part of the handshake.
    EXPECT_EQ(s.timed_connect(&a, port, 300), -1);
    EXPECT_EQ(s.write_error, VORN_NET_ERR_TIMEOUT);
    EXPECT_EQ(s.state, VORN_TCP_UNCONNECTED);
    // Running out of time closes the socket by itself, so the caller can connect again straight
    // away.
    EXPECT_EQ(s.socket.fd, -1);
}

TEST(TlsClient, StreamEnds)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    struct Case {
        const char* mode;
        int read_error;
        bool warned;
    } cases[] = {
        {"close", 0, false},                               // close_notify: an orderly end
        {"truncate", VORN_NET_ERR_CONNECTION_RESET, true}, // none: the data may be cut short
        {"reset", VORN_NET_ERR_CONNECTION_RESET, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        qm_test::Process peer;
        // The resetting peer sends no data: a reset can discard bytes that were not read yet, so
        // whether they arrive would depend on timing.
        int port = qm_test::start_tcp_peer(peer,
            {c.mode, "--wait-input", "--cert", w.good.cert, "--key", w.good.key, "--send",
                std::string(c.mode) == "reset" ? "" : "body"});
        ASSERT_GT(port, 0);
        qm_test::LogCapture log;
        vorn_tcp_socket s;
        s.enable_ssl();
        s.set_verify_host("localhost");
        sockaddr_in a = loopback();
        ASSERT_EQ(s.timed_connect(&a, port, 10000), 1);
        ASSERT_EQ(s.timed_write("!", 1, 1000), 1);
        std::string got;
        char buf[64];
        int n = 0;
        // Reads until the end is reported. A result of 0 only means that nothing came within 5 s,
        // so it does not stop the loop.
        for (int i = 0; i < 100; i++) {
            n = s.timed_read(buf, sizeof buf, 5000);
            if (n < 0)
                break;
            got.append(buf, n);
        }
        EXPECT_EQ(n, -1);
        // Data that came before the end is delivered even if the stream was cut short; the error
        // follows on a later read.
        if (std::string(c.mode) != "reset") {
            EXPECT_EQ(got, "body");
        }
        EXPECT_EQ(s.read_error, c.read_error);
        EXPECT_EQ(s.state, VORN_TCP_UNCONNECTED);
        // Truncation and reset share one error code, so only this warning tells them apart.
        bool warned = log.text().find("TLS stream ended without close_notify.") != std::string::npos;
        EXPECT_EQ(warned, c.warned) << log.text();
    }
}

// Bytes of a record already inside the TLS object are served without a
// wait: the socket itself has nothing more to read.
TEST(TlsClient, DecryptedBytesAreServedWithoutWaiting)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    std::string data(16000, 'r'); // one record, read in four pieces
    qm_test::Process peer;
    int port = qm_test::start_tcp_peer(
        peer, {"hold", "--wait-input", "--cert", w.good.cert, "--key", w.good.key, "--send", data});
    ASSERT_GT(port, 0);
    vorn_tcp_socket s;
    s.enable_ssl();
    s.set_verify_host("localhost");
    sockaddr_in a = loopback();
    ASSERT_EQ(s.timed_connect(&a, port, 10000), 1);
    ASSERT_EQ(s.timed_write("!", 1, 1000), 1);
    std::string got;
    // A quarter of the data: 16000 / 4000 makes four reads. 16000 bytes also stay below the 16384
    // that a TLS record can hold, so they fit in one.
    char buf[4000];
    for (int i = 0; i < 4; i++) {
        // The first read takes the whole record off the socket. If the second waited for the
        // socket before asking the TLS object, it would find nothing for 3 s, return 0 and fail
        // here.
        int n = s.timed_read(buf, sizeof buf, 3000);
        ASSERT_GT(n, 0) << "read " << i << ", " << got.size() << " bytes so far";
        got.append(buf, n);
    }
    EXPECT_TRUE(got == data) << got.size();
    s.close();
}

// A TLS record that arrives in pieces: the socket turns readable before the
// record is whole, and the read waits on for the rest within its limit.
TEST(TlsClient, RecordArrivingInPiecesIsWaitedFor)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    qm_test::Process peer;
    int port = qm_test::start_tcp_peer(peer,
        {"dribble", "--cert", w.good.cert, "--key", w.good.key, "--send", "one record in three pieces",
            "--delay", "0.2"});
    ASSERT_GT(port, 0);
    vorn_tcp_socket s;
    s.enable_ssl();
    s.set_verify_host("localhost");
    sockaddr_in a = loopback();
    ASSERT_EQ(s.timed_connect(&a, port, 10000), 1) << s.write_error;
    ASSERT_EQ(s.timed_write("!", 1, 1000), 1);
    char buf[256];
    int n = s.timed_read(buf, sizeof buf, 10000);
    ASSERT_GT(n, 0) << s.read_error;
    EXPECT_EQ(std::string(buf, n), "one record in three pieces");
    s.close();
}

// Signals during a slow handshake cut its waits short but do not end it.
TEST(TlsClient, SignalsDoNotEndASlowHandshake)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    qm_test::Process peer;
    int port = qm_test::start_tcp_peer(peer,
        {"hold", "--cert", w.good.cert, "--key", w.good.key, "--handshake-delay", "0.5", "--send", "hi"});
    ASSERT_GT(port, 0);
    vorn_tcp_socket s;
    s.enable_ssl();
    s.set_verify_host("localhost");
    sockaddr_in a = loopback();
    int r, signals;
    {
        qm_test::AlarmStorm storm(20000, false);
        r = s.timed_connect(&a, port, 10000);
        signals = qm_test::AlarmStorm::count();
    }
    ASSERT_EQ(r, 1) << s.write_error;
    EXPECT_GE(signals, 10);
    EXPECT_EQ(read_until(s, "hi"), "hi");
    s.close();
}

TEST(TlsClient, BulkEchoRoundTrip)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    qm_test::Process peer;
    int port = qm_test::start_tcp_peer(peer, {"echo", "--cert", w.good.cert, "--key", w.good.key});
    ASSERT_GT(port, 0);
    vorn_tcp_socket s;
    s.enable_ssl();
    s.set_verify_host("localhost");
    sockaddr_in a = loopback();
    ASSERT_EQ(s.timed_connect(&a, port, 10000), 1);
    std::string data(300000, 0);
    // The division breaks the 256-byte period that i * 131 alone has in its low byte, so lost or
    // repeated blocks do not go unnoticed.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 131 + i / 7);
    std::string back;
    size_t sent = 0;
    char buf[16384];
    for (int rounds = 0; rounds < 10000 && back.size() < data.size(); rounds++) {
        // Sending and receiving alternate so that neither side gets stuck on full buffers while
        // the other waits to write.
        if (sent < data.size()) {
            // A result of 0 leaves sent unchanged, so the next round offers the same bytes from
            // the same address and with the same length. That fits OpenSSL's rule that an
            // unfinished SSL_write is repeated with the same arguments.
            int n = s.nonblocking_write(data.data() + sent, (int)std::min<size_t>(20000, data.size() - sent));
            ASSERT_GE(n, 0) << s.write_error;
            sent += (size_t)n;
        }
        // A short wait while data is left to send keeps the writes going; once all is sent, the
        // rest of the echo gets up to 5 s per read.
        int r = s.timed_read(buf, sizeof buf, sent < data.size() ? 1 : 5000);
        ASSERT_GE(r, 0) << s.read_error;
        back.append(buf, r);
    }
    EXPECT_EQ(sent, data.size());
    EXPECT_TRUE(back == data) << back.size();
    s.close();
}

TEST(TlsClient, WriteAfterLocalShutdownRaisesNoSignal)
{
    World& w = world();
    ASSERT_TRUE(w.ok);
    qm_test::Process peer;
    int port = qm_test::start_tcp_peer(peer, {"sink", "--cert", w.good.cert, "--key", w.good.key});
    ASSERT_GT(port, 0);
    vorn_tcp_socket s;
    s.enable_ssl();
    s.set_verify_host("localhost");
    sockaddr_in a = loopback();
    ASSERT_EQ(s.timed_connect(&a, port, 10000), 1);
    // A send on a socket shut for writing fails with EPIPE, which raises
    // SIGPIPE unless the send asks not to. init_ssl() ignored SIGPIPE; the
    // socket must not rely on that.
    s.socket.shutdown();
    // The default action is in force for this one write and is replaced before the checks, so a
    // signal raised by the write would end the process right here.
    signal(SIGPIPE, SIG_DFL);
    int r = s.timed_write("some bytes", 10, 1000);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(r, -1);
    // Over TLS the failed send is reported as a reset, whereas the plain socket gives
    // VORN_NET_ERR_BROKEN_PIPE after the same shutdown.
    EXPECT_EQ(s.write_error, VORN_NET_ERR_CONNECTION_RESET);
    EXPECT_EQ(s.state, VORN_TCP_UNCONNECTED);
}

} // namespace
