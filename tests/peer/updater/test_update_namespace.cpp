// The unchanged update code against its built-in update host: inside a
// private network and mount namespace, /etc/hosts maps the build's host name
// to 127.0.0.1 and nginx answers on port 80 (and 443 with a test authority
// in the system trust bundle).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelu_file_updater.h"
#include "qm_servers.h"
#include "qm_test.h"

namespace {

using qm_test::shell_quote;
using qm_test::TempDir;

class UpdateNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!qm_test::netns_available())
            QM_SKIP_MISSING("no private network namespace here");
        files = srv.path() + "/downloads/brennet_v3";
        ASSERT_EQ(
            qm_test::run("mkdir -p " + shell_quote(files + "/sub") + " " + shell_quote(dest.path())), 0);
        ASSERT_EQ(qm_test::run("head -c 1000000 /dev/urandom > " + shell_quote(files + "/client-1.0")), 0);
        ASSERT_TRUE(qm_test::write_file(files + "/sub/readme.txt", "hello\n"));
        ASSERT_TRUE(qm_test::make_file_list(
            files, {"client-1.0", "sub/readme.txt"}, files + "/manifest_linux32_executables.txt.gz"));
    }

    std::string program() const { return qm_test::binary_dir() + "/programs/qm_update_from_server"; }

    std::string command(const std::string& flags) const
    {
        // The && chain gives status 0 only if the program succeeds and both installed files match
        // the served ones byte for byte. The redirection covers the program alone, so cmp's
        // complaints do not land in out.txt.
        return program() + " " + flags + " " + shell_quote(dest.path())
            + " /downloads/brennet_v3 manifest_linux32_executables.txt.gz > "
            + shell_quote(out.file("out.txt")) + " && cmp " + shell_quote(files + "/client-1.0") + " "
            + shell_quote(dest.file("client-1.0")) + " && cmp " + shell_quote(files + "/sub/readme.txt") + " "
            + shell_quote(dest.file("sub/readme.txt"));
    }

    TempDir srv, dest, out, state;
    std::string files;
};

TEST_F(UpdateNamespace, PlainHttpFromTheBuiltInHost)
{
    if (QM_UPDATE_USE_HTTPS)
        GTEST_SKIP() << "this build fetches over HTTPS";
    int status = qm_test::run_in_netns(
        {"--host", QM_UPDATE_SERVER_HOST, "--root", srv.path(), "--state", state.path()}, command(""));
    EXPECT_EQ(status, 0) << qm_test::read_file(out.file("out.txt"));
    EXPECT_NE(qm_test::read_file(out.file("out.txt"))
                  .find("records 2 updated 2 download_failures 0 file_failures 0 result 0"),
        std::string::npos);
    std::string log = qm_test::read_file(state.path() + "/nginx/access.log");
    EXPECT_NE(
        log.find("GET /downloads/brennet_v3/manifest_linux32_executables.txt.gz 200"), std::string::npos);
    EXPECT_NE(log.find("GET /downloads/brennet_v3/client-1.0 200 1000000"), std::string::npos);
}

TEST_F(UpdateNamespace, VerifiedHttpsThroughTheSystemTrustStore)
{
    TempDir tls;
    ASSERT_TRUE(qm_test::make_test_certificates(tls.path(), {QM_UPDATE_SERVER_HOST}));
    // The order matters: the second half of the test overwrites elements by index, where 7 is the
    // value of --trust and 9 the value of --state.
    std::vector<std::string> options = {"--host", QM_UPDATE_SERVER_HOST, "--root", srv.path(), "--tls",
        tls.path(), "--trust", tls.file("ca.pem"), "--state", state.path()};
    EXPECT_EQ(qm_test::run_in_netns(options, command("--https")), 0)
        << qm_test::read_file(out.file("out.txt"));

    // The same server with an authority the client does not trust: nothing
    // is fetched, nothing installed.
    TempDir other, dest2;
    ASSERT_TRUE(qm_test::make_test_certificates(other.path(), {QM_UPDATE_SERVER_HOST}));
    // The server keeps its certificate from tls while the trusted authority now comes from other.
    // Both sets name the same host, so the authority is what differs.
    options[7] = other.file("ca.pem");
    options[9] = state.path() + "/untrusted";
    // No cmp follows here, so the status expected below, 1, is the program's own.
    std::string cmd = program() + " --https " + shell_quote(dest2.path())
        + " /downloads/brennet_v3 manifest_linux32_executables.txt.gz";
    EXPECT_EQ(qm_test::run_in_netns(options, cmd + " > /dev/null"), 1);
    EXPECT_FALSE(qm_test::file_exists(dest2.file("client-1.0")));
}

} // namespace
