// The downloader over TLS against servers it must refuse: an old protocol,
// a certificate that fails one check or another, a renegotiation to an
// untrusted certificate half-way through the body, a plain HTTP server on
// the TLS port and a server that never answers the hello. Each refusal
// leaves no file behind and logs, beside its failure line, a line that
// says why, at the level the failure line is printed at. The servers are
// the helper program qm_tls_server (the library's own server context),
// nginx and the Python peer; the certificates are made now by the openssl
// command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_peer.h"
#include "qm_servers.h"
#include "qm_test.h"
#include "vorn_http_downloader.h"
#include "vorn_ssl.h"

namespace {

using qm_test::shell_quote;

// Certificates for the whole process, and one init_ssl() that trusts the
// test CA (the stranger CA is not trusted).
struct World {
    qm_test::TempDir dir;
    qm_test::CertFiles ca, stranger, good, also_good, expired, not_ca, under_not_ca, wildcard, nul_san,
        untrusted;
    std::string chain_through_not_ca, body_file, body;
    bool ok = false;
    World()
    {
        const std::string d = dir.path();
        // A DNS name "localhost\0.evil.test" in the certificate's only SAN: a
        // client that compares it as a C string sees "localhost".
        std::string name = std::string("localhost") + '\0' + ".evil.test";
        std::string der = "DER:30:" + hex(name.size() + 2) + ":82:" + hex(name.size());
        for (char c : name)
            der += ":" + hex((unsigned char)c);
        ok = qm_test::make_ca(d, "test-ca", &ca) && qm_test::make_ca(d, "stranger-ca", &stranger)
            && qm_test::make_server_cert(d, "good", ca, "localhost", "DNS:localhost", 7, &good)
            && qm_test::make_server_cert(d, "also-good", ca, "localhost", "DNS:localhost", 7, &also_good)
            && qm_test::make_server_cert(d, "expired", ca, "localhost", "DNS:localhost", -1, &expired)
            // An end-entity certificate (CA:FALSE, no keyCertSign) that signs
            // the server's.
            && qm_test::make_server_cert(d, "not-ca", ca, "Not a CA", "DNS:not-a-ca.test", 7, &not_ca)
            && qm_test::make_server_cert(
                d, "under-not-ca", not_ca, "localhost", "DNS:localhost", 7, &under_not_ca)
            && qm_test::make_server_cert(d, "wildcard", ca, "wild.test", "DNS:*.wild.test", 7, &wildcard)
            && qm_test::make_server_cert(d, "nul-san", ca, "evil.test", der, 7, &nul_san)
            && qm_test::make_server_cert(
                d, "untrusted", stranger, "localhost", "DNS:localhost", 7, &untrusted);
        chain_through_not_ca = d + "/under-not-ca-chain.pem";
        body_file = d + "/image.bin";
        body = qm_test::make_body(200000, 32);
        ok = ok
            && qm_test::write_file(
                chain_through_not_ca, qm_test::read_file(under_not_ca.cert) + qm_test::read_file(not_ca.cert))
            && qm_test::write_file(body_file, body);
        under_not_ca.cert = chain_through_not_ca; // served with the certificate that signed it
        if (ok) {
            vorn_ssl_add_verify_file(ca.cert.c_str());
            ok = init_ssl() == 1;
        }
    }
    static std::string hex(size_t byte)
    {
        const char* digits = "0123456789abcdef";
        return std::string(1, digits[(byte >> 4) & 15]) + digits[byte & 15];
    }
};

World& world()
{
    static World w;
    return w;
}

enum Server {
    TLS_PROGRAM,       // qm_tls_server --http with the row's options
    PLAIN_NGINX,       // nginx's plain HTTP port: an HTTP server where TLS was meant
    SILENT_PEER,       // takes the connection and never answers the hello
    RESET_PEER,        // resets the connection once the hello arrives
    CLOSE_NOTIFY_PEER, // answers the hello with a close_notify alert
    OLD_HELLO_PEER     // answers the hello with a TLS 1.0 server hello
};

// A TLS 1.0 record holding a server hello for TLS 1.0 with AES256-SHA, no
// session and no extensions.
const char* const TLS10_SERVER_HELLO = "160301002a"
                                       "020000260301"
                                       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                                       "00003500";

struct Row {
    const char* name;
    Server server;
    // qm_tls_server: the certificate chain it serves, the one protocol it
    // speaks (NULL: the context's), the certificate it renegotiates to
    // half-way through the body (NULL: none).
    qm_test::CertFiles World::*cert;
    const char* protocol;
    qm_test::CertFiles World::*renegotiate_to;
    const char* host;
    int timeout_ms;
    // "" when the download must succeed and install the body.
    const char* failure_line;
    const char* reason;
    // What qm_tls_server must have printed ("" anything).
    const char* server_says;
};

const char* const CONNECT_FAILED = "Error in vorn_http_downloader::download(), connect failed.\n";
const char* const READ_FAILED = "Error in vorn_http_downloader::download(), blocking read failed, unknown "
                                "file state.  Deleting file.\n";

const Row rows[] = {
    // What speaks TLS 1.2 goes through as before.
    {"Tls12StillServes", TLS_PROGRAM, &World::good, "tls1_2", nullptr, "localhost", 5000, "", "", ""},
    // A server of today that speaks only TLS 1.0 or 1.1 reads the versions
    // the client lists and refuses them.
    {"Tls10Refused", TLS_PROGRAM, &World::good, "tls1", nullptr, "localhost", 5000, CONNECT_FAILED,
        "TLS handshake with localhost failed: the server speaks no version from TLS 1.2 on "
        "(error:0A00042E:SSL routines::tlsv1 alert protocol version).\n",
        ""},
    {"Tls11Refused", TLS_PROGRAM, &World::good, "tls1_1", nullptr, "localhost", 5000, CONNECT_FAILED,
        "TLS handshake with localhost failed: the server speaks no version from TLS 1.2 on "
        "(error:0A00042E:SSL routines::tlsv1 alert protocol version).\n",
        ""},
    // A server from before TLS 1.3 does not read the list and answers with
    // the version it has.
    {"OldServerHelloNamesItsVersion", OLD_HELLO_PEER, nullptr, nullptr, nullptr, "localhost", 5000,
        CONNECT_FAILED,
        "TLS handshake with localhost failed: the server offered TLS 1.0, below TLS 1.2, the lowest version "
        "allowed (error:0A000102:SSL routines::unsupported protocol).\n",
        ""},
    {"Expired", TLS_PROGRAM, &World::expired, nullptr, nullptr, "localhost", 5000, CONNECT_FAILED,
        "server certificate refused: certificate has expired.\n", ""},
    {"IntermediateNotACa", TLS_PROGRAM, &World::under_not_ca, nullptr, nullptr, "localhost", 5000,
        CONNECT_FAILED, "server certificate refused: invalid CA certificate.\n", ""},
    // "*.wild.test" stands for one label, not two.
    {"WildcardOneLevelTooDeep", TLS_PROGRAM, &World::wildcard, nullptr, nullptr, "a.b.wild.test", 5000,
        CONNECT_FAILED, "server certificate refused: hostname mismatch.\n", ""},
    {"NulInSubjectAltName", TLS_PROGRAM, &World::nul_san, nullptr, nullptr, "localhost", 5000, CONNECT_FAILED,
        "server certificate refused: hostname mismatch.\n", ""},
    // Half the body is in the file when the server changes certificate.
    {"RenegotiationToUntrustedCertificate", TLS_PROGRAM, &World::good, nullptr, &World::untrusted,
        "localhost", 5000, READ_FAILED,
        "server certificate refused in a renegotiation: unable to get local issuer certificate.\n",
        "RENEGOTIATION failed"},
    // ... and a renegotiation to a certificate that verifies goes on.
    {"RenegotiationToTrustedCertificate", TLS_PROGRAM, &World::good, nullptr, &World::also_good, "localhost",
        5000, "", "", "RENEGOTIATION done"},
    {"PlainHttpOnTheTlsPort", PLAIN_NGINX, nullptr, nullptr, nullptr, "localhost", 5000, CONNECT_FAILED,
        "TLS handshake with localhost failed: the server's answer is not TLS, it begins \"HTTP/\" "
        "(error:0A00010B:SSL routines::wrong version number).\n",
        ""},
    // A close_notify alert where the server's hello belongs.
    {"CloseNotifyInsteadOfHello", CLOSE_NOTIFY_PEER, nullptr, nullptr, nullptr, "localhost", 5000,
        CONNECT_FAILED,
        "TLS handshake with localhost failed: the server closed the connection with close_notify.\n", ""},
    // Nothing from the TLS library: the reason is the system's.
    {"ResetDuringHandshake", RESET_PEER, nullptr, nullptr, nullptr, "localhost", 5000, CONNECT_FAILED,
        "TLS handshake with localhost failed: Connection reset by peer.\n", ""},
    {"HandshakeNeverAnswered", SILENT_PEER, nullptr, nullptr, nullptr, "localhost", 700, CONNECT_FAILED,
        "TLS handshake with localhost timed out after 700 ms.\n", ""},
};

void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

class HttpsRefusal : public ::testing::TestWithParam<Row> { };

// Start the row's server; its port, or -1.
int start_server(const Row& row, World& w, qm_test::TempDir& tmp, qm_test::Process& program,
    qm_test::NginxServer& nginx, qm_test::Process& peer)
{
    switch (row.server) {
    case PLAIN_NGINX:
        return nginx.start(w.dir.path()) ? nginx.port() : -1;
    case SILENT_PEER:
        return qm_test::start_tcp_peer(peer, {"silent"});
    case RESET_PEER:
        return qm_test::start_tcp_peer(peer, {"reset", "--wait-input"});
    case CLOSE_NOTIFY_PEER:
        return qm_test::start_tcp_peer(peer, {"hold", "--wait-input", "--send-hex", "15030300020100"});
    case OLD_HELLO_PEER:
        return qm_test::start_tcp_peer(peer, {"hold", "--wait-input", "--send-hex", TLS10_SERVER_HELLO});
    case TLS_PROGRAM:
        break;
    }
    const qm_test::CertFiles& cert = w.*row.cert;
    std::vector<std::string> argv = {qm_test::binary_dir() + "/programs/qm_tls_server", "--log",
        tmp.file("server-log.txt"), "--cert", cert.cert, "--key", cert.key, "--http", w.body_file};
    if (row.protocol)
        argv.insert(argv.end(), {"--protocol", row.protocol});
    if (row.renegotiate_to) {
        const qm_test::CertFiles& next = w.*row.renegotiate_to;
        argv.insert(argv.end(), {"--renegotiate-cert", next.cert, "--renegotiate-key", next.key});
    }
    argv.push_back("--serve");
    if (!program.start(argv, tmp.file("server-errors.txt")))
        return -1;
    return qm_test::port_from_line(program.wait_for_line("PORT ", 20000));
}

TEST_P(HttpsRefusal, NothingIsInstalledAndTheLogSaysWhy)
{
    const Row& row = GetParam();
    World& w = world();
    ASSERT_TRUE(w.ok);
    // Old protocols run only where the platform's TLS library still speaks
    // them, with the suites qm_tls_server offers there.
    if (row.protocol && std::string(row.protocol) != "tls1_2"
        && qm_test::run(std::string("openssl ciphers -s -") + row.protocol
               + " 'AES256-SHA:AES128-SHA:@SECLEVEL=0' >/dev/null 2>&1")
            != 0)
        GTEST_SKIP() << "the platform's TLS library cannot speak " << row.protocol
                     << " even at security level 0 (openssl ciphers -s -" << row.protocol << " fails)";

    qm_test::TempDir tmp;
    qm_test::Process program, peer;
    qm_test::NginxServer nginx;
    int port = start_server(row, w, tmp, program, nginx, peer);
    ASSERT_GT(port, 0) << program.output();

    std::string dest = tmp.file("image.bin");
    qm_test::LogCapture log;
    int result;
    {
        vorn_http_downloader d;
        d.timeout_ms = row.timeout_ms;
        ASSERT_EQ(d.set_connection("127.0.0.1", port, 1), 1);
        result = d.download(row.host, "/image.bin", dest.c_str());
    }
    std::string text = log.text();
    program.read_to_end(5000);
    EXPECT_NE(program.output().find(row.server_says), std::string::npos) << program.output();
    if (!*row.failure_line) {
        EXPECT_EQ(result, 1) << text << program.output();
        EXPECT_TRUE(qm_test::read_file(dest) == w.body);
        return;
    }
    EXPECT_EQ(result, 0) << program.output();
    EXPECT_FALSE(qm_test::file_exists(dest));
    EXPECT_NE(text.find(row.failure_line), std::string::npos) << text;
    EXPECT_NE(text.find(row.reason), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Servers, HttpsRefusal, ::testing::ValuesIn(rows),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
