// The TLS start-up as a server would use it: certificate and key files or
// PEM text on the context, checked with openssl s_client as the real client.
// Each run of the helper program qm_tls_server is a fresh process, so every
// case gets an init_ssl() of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm_peer.h"
#include "qm_test.h"

namespace {

// One CA and two server certificates signed by it, written to a temporary folder that lives as
// long as the object. The ok flag stays false if a step fails, so a test asserts it before it
// relies on the paths.
struct Certs {
    qm_test::TempDir dir;
    qm_test::CertFiles ca, good, other, encrypted;
    bool ok = false;
    Certs()
    {
        // The && chain stops at the first failure, because the later certificates need the CA that
        // the first call makes. The second pair, other, exists so that its key can be offered with
        // the certificate of good and refused as a mismatch.
        ok = qm_test::make_ca(dir.path(), "server-ca", &ca)
            && qm_test::make_server_cert(
                dir.path(), "good", ca, "localhost", "DNS:localhost,IP:127.0.0.1", 7, &good)
            && qm_test::make_server_cert(dir.path(), "other", ca, "localhost", "DNS:localhost", 7, &other);
        // The encrypted pair reuses the certificate path of good; its key file is a pass-phrase
        // protected copy of the same private key, so it still matches that certificate.
        encrypted = {good.cert, dir.file("good-encrypted.key")};
        ok = ok
            && qm_test::run("openssl rsa -aes256 -passout pass:open-sesame -in "
                   + qm_test::shell_quote(good.key) + " -out " + qm_test::shell_quote(encrypted.key)
                   + " 2>/dev/null")
                == 0;
    }
};

// The local static is built on the first call and then shared by the tests in this process, so the
// openssl commands run once and the files stay until the process ends.
Certs& certs()
{
    static Certs c;
    return c;
}

std::string program()
{
    return qm_test::binary_dir() + "/programs/qm_tls_server";
}

// A status of -1 means that the helper could not be started; otherwise it is what wait() returned.
struct StartUp {
    int status = -1;
    std::string out;
    std::string log;
};

// StartUp the program without serving.
StartUp start_up(const std::vector<std::string>& args)
{
    qm_test::TempDir tmp;
    std::vector<std::string> argv = {program(), "--log", tmp.file("log.txt")};
    argv.insert(argv.end(), args.begin(), args.end());
    qm_test::Process p;
    StartUp r;
    if (!p.start(argv))
        return r;
    // The output is drained before the wait, so a helper with much to print is not left blocked on
    // its output while the test waits for it to exit. The log is read last, when the helper has
    // finished writing, and before tmp goes out of scope.
    r.out = p.read_to_end(20000);
    r.status = p.wait(20000);
    r.log = qm_test::read_file(tmp.file("log.txt"));
    return r;
}

// Splits at newlines and drops them. Empty lines are kept and so is an unfinished last line:
// "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a" and an empty text gives nothing.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0, nl;
    while ((nl = text.find('\n', at)) != std::string::npos) {
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    if (at < text.size())
        out.push_back(text.substr(at));
    return out;
}

TEST(TlsStartUp, DefaultsAndPresets)
{
    StartUp plain = start_up({});
    EXPECT_EQ(plain.status, 0);
    EXPECT_NE(plain.out.find("init_ssl 1\nanon_ciphers 0\n"), std::string::npos) << plain.out;
    EXPECT_EQ(plain.log, "");

    StartUp anon = start_up({"--anon"});
    EXPECT_EQ(anon.status, 0);
    EXPECT_NE(anon.out.find("init_ssl 1\n"), std::string::npos);
    // The number of anonymous ciphers depends on the TLS library, so the test asks merely that it
    // is not zero. A count of 10 does not match by accident, since the searched text has a space
    // right before the 0.
    EXPECT_EQ(anon.out.find("anon_ciphers 0\n"), std::string::npos) << anon.out;
}

TEST(TlsStartUp, FailuresStopAtTheFirstBadStep)
{
    Certs& c = certs();
    ASSERT_TRUE(c.ok);
    std::string missing = c.dir.file("missing.pem");
    std::string garbage = c.dir.file("garbage.pem");
    ASSERT_TRUE(qm_test::write_file(garbage, "not a certificate\n"));
    // With 1500 letters in the name the message outgrows the engine's limit; the last case below
    // expects it cut to its first 1023 characters.
    std::string long_name = c.dir.path() + "/" + std::string(1500, 'n') + ".pem";
    // The arguments of one bad start-up and the exact first line it must leave in the log.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        // Later lists are not loaded: the bad key file after it gives no line.
        {{"--verify", missing, "--cert", c.good.cert, "--key", missing},
            "Error in init_ssl(), unable to load server certificate chain from file '" + missing + "'."},
        {{"--verify", c.ca.cert, "--chain", missing},
            "Error in init_ssl(), unable to load server extra certificate chain from file '" + missing
                + "'."},
        {{"--cert", missing, "--key", c.good.key},
            "Error in init_ssl(), unable to load server certificate from file '" + missing + "'."},
        {{"--cert", garbage},
            "Error in init_ssl(), unable to load server certificate from file '" + garbage + "'."},
        {{"--cert", c.good.cert, "--key", missing},
            "Error in init_ssl(), unable to load server private key from file '" + missing + "'."},
        {{"--cert", c.good.cert, "--key", c.other.key},
            "Error in init_ssl(), unable to load server private key from file '" + c.other.key + "'."},
        {{"--static-cert", garbage}, "Unable to read static certificate."},
        {{"--static-cert", c.good.cert, "--static-key", garbage}, "Unable to read static private key."},
        {{"--static-cert", c.good.cert, "--static-key", c.other.key}, "Unable to load static private key."},
        // An encrypted key given as text is never prompted for.
        {{"--static-cert", c.good.cert, "--static-key", c.encrypted.key},
            "Unable to read static private key."},
        {{"--verify", long_name},
            ("Error in init_ssl(), unable to load server certificate chain from file '" + long_name + "'.")
                .substr(0, 1023)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message.substr(0, 120));
        StartUp r = start_up(k.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find("init_ssl 0\n"), std::string::npos);
        std::vector<std::string> l = lines(r.log);
        // Two lines, the message and the library's reason, prove that start-up stopped there. In
        // the first case the missing key file would have added lines of its own if loading had
        // gone on.
        ASSERT_EQ(l.size(), 2u) << r.log;
        EXPECT_EQ(l[0], k.message);
        // The TLS library's own text of what went wrong.
        EXPECT_EQ(l[1].rfind("error:", 0), 0u) << l[1];
    }
}

// Serve one connection and talk to it with openssl s_client, which verifies
// the server against the test CA and host name.
struct Served {
    // Stays at -1 when the helper did not start or gave no usable port, which makes the callers'
    // check for 0 fail.
    int status = -1;
    std::string server_out;
    std::string client_out;
};

// `openssl_conf`, when given, is the OpenSSL configuration both sides load,
// as a platform's own would be.
Served serve(const std::vector<std::string>& args, const std::string& client_options,
    const std::string& openssl_conf = "")
{
    Certs& c = certs();
    qm_test::TempDir tmp;
    std::string env = openssl_conf.empty() ? "" : "OPENSSL_CONF=" + qm_test::shell_quote(openssl_conf) + " ";
    std::vector<std::string> argv = {program(), "--log", tmp.file("log.txt")};
    if (!openssl_conf.empty())
        argv.insert(argv.begin(), {"env", "OPENSSL_CONF=" + openssl_conf});
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--serve");
    Served s;
    qm_test::Process server;
    if (!server.start(argv))
        return s;
    int port = qm_test::port_from_line(server.wait_for_line("PORT ", 20000));
    if (port <= 0) {
        s.server_out = server.read_to_end(1000);
        return s;
    }
    std::string input = tmp.file("input.txt");
    qm_test::write_file(input, "hello there\n");
    s.client_out = qm_test::run_output(env + "timeout 20 openssl s_client -connect 127.0.0.1:"
        + std::to_string(port) + " -brief -ign_eof -CAfile " + qm_test::shell_quote(c.ca.cert)
        + " -verify_return_error -verify_hostname localhost -servername localhost " + client_options + " < "
        + qm_test::shell_quote(input) + " 2>&1");
    s.server_out = server.read_to_end(20000);
    s.status = server.wait(20000);
    return s;
}

// The exchange went through: the server read the client's line and the
// client got the reply, and the client's report holds `expect_client`.
void expect_served(const Served& s, const std::string& expect_client)
{
    EXPECT_EQ(s.status, 0) << s.server_out << s.client_out;
    EXPECT_NE(s.server_out.find("GOT hello there\n"), std::string::npos) << s.server_out;
    EXPECT_NE(s.client_out.find("reply:hello there\n"), std::string::npos) << s.client_out;
    EXPECT_NE(s.client_out.find(expect_client), std::string::npos) << s.client_out;
}

TEST(TlsStartUp, ServesWithCertificateAndKey)
{
    Certs& c = certs();
    ASSERT_TRUE(c.ok);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string client_options;
        std::string expect_client;
    } cases[] = {
        {"files", {"--cert", c.good.cert, "--key", c.good.key}, "", "Verification: OK"},
        {"pem text", {"--static-cert", c.good.cert, "--static-key", c.good.key}, "", "Verification: OK"},
        // The hook sets the pass-phrase callback before the key is read.
        {"encrypted key", {"--passphrase", "open-sesame", "--cert", c.good.cert, "--key", c.encrypted.key},
            "", "Verification: OK"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        expect_served(serve(k.args, k.client_options), k.expect_client);
    }
}

// What a platform offers of TLS differs: some TLS libraries are built
// without finite-field DHE, and crypto policies switch suites off in the
// system configuration. A case that needs a suite runs where the openssl
// command (the same library as the server's) offers it and is skipped with
// the suite's name elsewhere.
bool platform_offers_tls12_suite(const std::string& suite)
{
    return qm_test::run("openssl ciphers -s -tls1_2 " + qm_test::shell_quote(suite) + " >/dev/null 2>&1")
        == 0;
}

TEST(TlsStartUp, ServesFiniteFieldDheWhereThePlatformOffersIt)
{
    Certs& c = certs();
    ASSERT_TRUE(c.ok);
    const std::string suite = "DHE-RSA-AES256-GCM-SHA384";
    if (!platform_offers_tls12_suite(suite))
        GTEST_SKIP() << "the platform's TLS library offers no " << suite << " (openssl ciphers -s -tls1_2 "
                     << suite << " fails)";
    // The automatic parameters serve finite-field DH on TLS 1.2.
    expect_served(serve({"--cert", c.good.cert, "--key", c.good.key}, "-tls1_2 -cipher " + suite),
        "Ciphersuite: " + suite);
}

// The server names classes of suites, never one suite: on a platform whose
// policy turns finite-field DHE off for everything (the client included),
// it still agrees a suite on TLS 1.2 and on the default protocol.
TEST(TlsStartUp, ServesWhereThePlatformPolicyTurnsDheOff)
{
    Certs& c = certs();
    ASSERT_TRUE(c.ok);
    qm_test::TempDir tmp;
    std::string conf = tmp.file("openssl.cnf");
    ASSERT_TRUE(qm_test::write_file(conf,
        "openssl_conf = openssl_init\n"
        "[openssl_init]\n"
        "ssl_conf = ssl_sect\n"
        "[ssl_sect]\n"
        "system_default = system_default_sect\n"
        "[system_default_sect]\n"
        "CipherString = DEFAULT:!kDHE\n"));
    for (const char* protocol : {"-tls1_2", ""}) {
        SCOPED_TRACE(*protocol ? protocol : "default protocol");
        Served s = serve({"--cert", c.good.cert, "--key", c.good.key}, protocol, conf);
        expect_served(s, "Verification: OK");
        EXPECT_EQ(s.client_out.find("Ciphersuite: DHE-"), std::string::npos) << s.client_out;
    }
}

// The server end speaks no TLS below 1.2 either: a client that offers only
// TLS 1.0 or 1.1 gets no connection, even where the platform's
// configuration puts both ends at security level 0, which lets the old
// versions' signatures through. A platform minimum above TLS 1.2 is kept.
TEST(TlsStartUp, RefusesClientsBelowTls12)
{
    Certs& c = certs();
    ASSERT_TRUE(c.ok);
    qm_test::TempDir tmp;
    const std::string head = "openssl_conf = openssl_init\n"
                             "[openssl_init]\n"
                             "ssl_conf = ssl_sect\n"
                             "[ssl_sect]\n"
                             "system_default = system_default_sect\n"
                             "[system_default_sect]\n";
    std::string level0 = tmp.file("level0.cnf"), tls13 = tmp.file("tls13.cnf");
    ASSERT_TRUE(qm_test::write_file(level0, head + "CipherString = DEFAULT:@SECLEVEL=0\n"));
    ASSERT_TRUE(qm_test::write_file(tls13, head + "MinProtocol = TLSv1.3\n"));
    const std::string old_suites = " -cipher 'AES256-SHA:AES128-SHA:@SECLEVEL=0'";
    struct Case {
        const char* protocol; // what the client alone speaks ("" its default)
        bool old;             // a protocol below TLS 1.2, with the old suites
        std::string conf;
        bool served;
    } cases[] = {
        {"tls1", true, level0, false},
        {"tls1_1", true, level0, false},
        {"tls1_2", false, tls13, false},
        {"", false, tls13, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.protocol) + " " + k.conf);
        std::string options = *k.protocol ? std::string("-") + k.protocol : "";
        if (k.old) {
            if (qm_test::run("openssl ciphers -s " + options + old_suites + " >/dev/null 2>&1") != 0)
                GTEST_SKIP() << "the platform's TLS library cannot speak " << k.protocol
                             << " even at security level 0 (openssl ciphers -s " << options << " fails)";
            options += old_suites;
        }
        Served s = serve({"--cert", c.good.cert, "--key", c.good.key}, options, k.conf);
        if (k.served) {
            expect_served(s, "Protocol version: TLSv1.3");
            continue;
        }
        EXPECT_EQ(s.status, 3) << s.server_out << s.client_out;
        EXPECT_EQ(s.server_out.find("GOT "), std::string::npos) << s.server_out;
        EXPECT_NE(s.server_out.find("unsupported protocol"), std::string::npos) << s.server_out;
    }
}

} // namespace
