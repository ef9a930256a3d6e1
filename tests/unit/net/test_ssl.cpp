/*
 * Checks the start-up of the TLS context, the cipher list settings, error logging and the
 * Diffie-Hellman parameters. The context tests share one process-wide vorn_ssl_context, made on
 * the first call of started(), so what one test changes is seen by those after it. LogCapture
 * collects the log text for comparison. The Diffie-Hellman tests use no context and call
 * get_tmp_dh_callback() directly.
 */
#include <gtest/gtest.h>

#include <string>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "qm_test.h"
#include "vorn_ssl.h"
#include "vorn_tcp_socket.h"

namespace {

// One start-up for the process, with no settings but NULL file names,
// which must change nothing.
int started()
{
    // Runs on the first call; later calls return the stored result without another init_ssl().
    // Tests can therefore call started() in whatever order they run.
    static int ok = [] {
        vorn_ssl_add_verify_file(nullptr);
        vorn_ssl_add_extra_chain_file(nullptr);
        vorn_ssl_add_certificate_file(nullptr);
        vorn_ssl_add_private_key_file(nullptr);
        return init_ssl();
    }();
    return ok;
}

TEST(TlsContext, DefaultStartUp)
{
    qm_test::LogCapture log;
    ASSERT_EQ(started(), 1);
    ASSERT_NE(vorn_ssl_context, nullptr);
    EXPECT_NE(SSL_CTX_get_options(vorn_ssl_context) & SSL_OP_NO_SSLv3, 0u);
    EXPECT_STREQ(vorn_ssl_cipher_list, "HIGH:@STRENGTH:!aNULL");
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(vorn_ssl_context);
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    // Looks at the ciphers actually in the context as well as the configured string, since the
    // string alone does not show what was applied.
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++)
        EXPECT_NE(SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(ciphers, i)), NID_auth_null);
    EXPECT_EQ(log.text(), "");
}

// The context is made once: a second start-up keeps it, loads nothing named
// since, logs nothing and reports the first start-up's success.
TEST(TlsContext, SecondStartUpChangesNothing)
{
    ASSERT_EQ(started(), 1);
    SSL_CTX* first = vorn_ssl_context;
    // Remembered separately, so that a replaced certificate store would show even with the context
    // pointer unchanged.
    X509_STORE* store = SSL_CTX_get_cert_store(first);
    qm_test::LogCapture log;
    vorn_ssl_add_verify_file("/nonexistent/ca.pem");
    EXPECT_EQ(init_ssl(), 1);
    EXPECT_EQ(vorn_ssl_context, first);
    EXPECT_EQ(SSL_CTX_get_cert_store(vorn_ssl_context), store);
    EXPECT_EQ(log.text(), "");
}

TEST(TlsContext, CipherPresets)
{
    vorn_ssl_allow_anonymous_ciphers();
    EXPECT_STREQ(vorn_ssl_cipher_list, "aNULL:HIGH:@STRENGTH");
    vorn_ssl_use_high_ciphers();
    EXPECT_STREQ(vorn_ssl_cipher_list, "HIGH:@STRENGTH");
    // Comes last to put back the list that DefaultStartUp expects, as the setting is shared by the
    // whole process.
    vorn_ssl_forbid_anonymous_ciphers();
    EXPECT_STREQ(vorn_ssl_cipher_list, "HIGH:@STRENGTH:!aNULL");
}

TEST(TlsContext, ReportErrorLogsTextAndQueuedError)
{
    ASSERT_EQ(started(), 1);
    qm_test::LogCapture log;
    // Queue a real error of the TLS library.
    EXPECT_EQ(SSL_CTX_use_certificate_file(vorn_ssl_context, "/nonexistent", SSL_FILETYPE_PEM), 0);
    vorn_ssl_report_error("Something broke.");
    std::string text = log.text();
    // rfind with position 0 matches at the very start, so the given text must come first and the
    // queued error on the next line.
    EXPECT_EQ(text.rfind("Something broke.\nerror:", 0), 0u) << text;
}

TEST(TlsContext, LogSslErrorIsVerbose)
{
    ASSERT_EQ(started(), 1);
    {
        // The same failure is logged at level 3 and stays silent at level 2.
        qm_test::LogCapture quiet(2);
        SSL_CTX_use_certificate_file(vorn_ssl_context, "/nonexistent", SSL_FILETYPE_PEM);
        vorn_log_ssl_error(nullptr, 7);
        EXPECT_EQ(quiet.text(), "");
    }
    qm_test::LogCapture log(3);
    // Empties the error queue, so that the line logged below comes from the failure made next and
    // not from the quiet part.
    ERR_clear_error();
    SSL_CTX_use_certificate_file(vorn_ssl_context, "/nonexistent", SSL_FILETYPE_PEM);
    vorn_log_ssl_error(nullptr, 7);
    std::string text = log.text();
    EXPECT_EQ(text.rfind("error:", 0), 0u) << text;
    EXPECT_NE(text.find(" - err code 7.\n"), std::string::npos) << text;
}

// Serves as a recognisable address; the tests compare the pointer and do not load a key.
int give_passphrase(char*, int, int, void*)
{
    return 0;
}

TEST(TlsContext, PassphraseSetterNeedsTheContext)
{
    // True when no earlier test in this process has started TLS, for example when this test is run
    // alone. Otherwise the checks on the time before start-up are skipped.
    bool before_start_up = vorn_ssl_context == nullptr;
    if (before_start_up) {
        // Before init_ssl() there is nothing to set it on; nothing happens.
        vorn_ssl_set_passphrase_callback(give_passphrase);
        EXPECT_EQ(vorn_ssl_context, nullptr);
    }
    ASSERT_EQ(started(), 1);
    if (before_start_up) {
        // A callback given too early is dropped, not stored and applied once the context exists.
        EXPECT_EQ(SSL_CTX_get_default_passwd_cb(vorn_ssl_context), nullptr) << "kept from before the context";
    }
    // With the context the callback is set on it, and NULL removes it.
    vorn_ssl_set_passphrase_callback(give_passphrase);
    EXPECT_EQ(SSL_CTX_get_default_passwd_cb(vorn_ssl_context), give_passphrase);
    vorn_ssl_set_passphrase_callback(nullptr);
    EXPECT_EQ(SSL_CTX_get_default_passwd_cb(vorn_ssl_context), nullptr);
}

// The two warnings are independent. 512 is short but supported, 8192 is long enough but
// unsupported, and 1000 gets both, with the short warning first. Of these lengths, those below
// 1024 count as short.
TEST(DhParameters, Lengths)
{
    struct Case {
        int bits;
        bool short_warning;
        bool unsupported_warning;
    } cases[] = {
        {512, true, false},
        {768, true, false},
        {1000, true, true},
        {1024, false, false},
        {1536, false, false},
        {2048, false, false},
        {3072, false, false},
        {4096, false, false},
        {8192, false, true},
        {0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        qm_test::LogCapture log;
        // The callback keeps this object for later calls, so the test must not free it.
        EVP_PKEY* p = get_tmp_dh_callback(nullptr, 0, c.bits);
        std::string expect;
        char line[200];
        if (c.short_warning) {
            snprintf(line, sizeof line,
                "Warning in get_tmp_dh_callback(), requested short key length %4d, export 0.\n", c.bits);
            expect += line;
        }
        if (c.unsupported_warning) {
            snprintf(line, sizeof line,
                "Warning in get_tmp_dh_callback(), unsupported key length %4d, export 0.\n", c.bits);
            expect += line;
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(EVP_PKEY_get_bits(p), c.bits);
            EXPECT_TRUE(EVP_PKEY_is_a(p, "DH"));
            // Cached: the same object again, warnings again.
            EXPECT_EQ(get_tmp_dh_callback(nullptr, 1, c.bits), p);
            if (c.short_warning) {
                snprintf(line, sizeof line,
                    "Warning in get_tmp_dh_callback(), requested short key length %4d, export 1.\n", c.bits);
                expect += line;
            }
        }
        // Comparing the whole log also proves that lengths such as 2048 give no warning at all.
        EXPECT_EQ(log.text(), expect);
    }
}

TEST(DhParameters, GroupsHaveGeneratorTwoAndFullLengthPrimes)
{
    const int sizes[] = {512, 768, 1024, 1536, 2048, 3072, 4096};
    for (int bits : sizes) {
        SCOPED_TRACE(bits);
        EVP_PKEY* p = get_tmp_dh_callback(nullptr, 0, bits);
        ASSERT_NE(p, nullptr);
        // Starts as NULL so that the library allocates the number. The test then owns it and frees
        // it, unlike p.
        BIGNUM* prime = nullptr;
        BIGNUM* g = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(p, "p", &prime), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(p, "g", &g), 1);
        EXPECT_EQ(BN_num_bits(prime), bits);
        EXPECT_TRUE(BN_is_word(g, 2));
        // 1 means prime; 0 would mean composite and -1 a failed check.
        EXPECT_EQ(BN_check_prime(prime, nullptr, nullptr), 1);
        BN_free(prime);
        BN_free(g);
    }
}

} // namespace
