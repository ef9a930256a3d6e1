// Who may use the X displays the tests and the demo start, and the demo
// script itself end to end: run as a user other than root on a copy of the
// source tree that user owns, it builds, serves the demo images from nginx
// in a user namespace of its own and boots the demo client, on its private
// Xvfb or on the display it is given, a TCP display as ssh -X sets included.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qm_child.h"
#include "qm_servers.h"
#include "qm_test.h"
#include "qm_xserver.h"

using qm_test::shell_quote;

namespace {

bool contains(const std::string& text, const std::string& piece)
{
    return text.find(piece) != std::string::npos;
}

// "connected" or "refused": whether xdpyinfo gets in, run by `prefix` (a
// shell prefix: the environment, a user, a namespace).
std::string xdpyinfo_as(const std::string& prefix)
{
    return qm_test::run(prefix + "xdpyinfo >/dev/null 2>&1") == 0 ? "connected" : "refused";
}

// The shell prefix that runs a command as the unprivileged user when the
// test runs as root, as the test's user otherwise.
std::string as_other_user()
{
    if (!qm_test::running_as_root())
        return "";
    std::string id = std::to_string(qm_test::UNPRIVILEGED_ID);
    return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
}

} // namespace

// The test command's X server lets in only the clients that show its
// cookie: the test's own, the launcher in a private network namespace
// (through the socket folder) among them; a client without the cookie, one
// of another user or one in the namespace, is refused.
TEST(Displays, TheTestsXServerAdmitsOnlyClientsWithItsCookie)
{
    qm_test::XServer x;
    if (!x.ok())
        QM_SKIP_MISSING("no X server: " << x.error());
    if (!qm_test::have_tool("xdpyinfo"))
        QM_SKIP_MISSING("xdpyinfo is not installed (Debian package x11-utils)");
    const std::string bare = "DISPLAY=" + x.display() + " XAUTHORITY=/nonexistent ";

    EXPECT_EQ("connected", xdpyinfo_as(x.env()));
    EXPECT_EQ("refused", xdpyinfo_as(bare));
    if (qm_test::running_as_root() && qm_test::have_tool("setpriv")) {
        EXPECT_EQ("refused", xdpyinfo_as(bare + as_other_user()));
    }

    if (qm_test::netns_available()) {
        const std::vector<std::string> options = {"--x11", x.socket_dir()};
        EXPECT_EQ(0, qm_test::run_in_netns(options, x.env() + "xdpyinfo >/dev/null 2>&1"));
        EXPECT_NE(0, qm_test::run_in_netns(options, bare + "xdpyinfo >/dev/null 2>&1"));
    }
}

namespace {

// A copy of the source tree owned by the user who runs the demo, with a
// home folder and a folder ahead on PATH for the probe below.
class DemoCopy {
public:
    qm_test::TempDir dir;
    std::string top = dir.file("qm");
    std::string home = dir.file("home");
    std::string bin = dir.file("bin");
    std::string out = dir.file("demo.out");
    std::string probe = dir.file("probe.txt");
    std::string user = as_other_user();

    // What keeps the demo from running here, "" when nothing.
    std::string missing()
    {
        for (const char* tool : {"Xvfb", "xauth", "xdpyinfo", "xdotool", "xwd", "nginx"})
            if (!qm_test::have_tool(tool))
                return std::string(tool) + " is not installed (see scripts/packages.sh)";
        if (qm_test::running_as_root() && !qm_test::have_tool("setpriv"))
            return "setpriv is not installed (Debian package util-linux)";
        if (chmod(dir.path().c_str(), 0755) != 0)
            return "cannot open " + dir.path() + " to another user";
        if (qm_test::run(user + "bash " + shell_quote(qm_test::fixture("qm_netns_run.sh")) + " --check") != 0)
            return "no user namespace for a user other than root here (the demo needs one)";
        return "";
    }

    // Copy the tree's files (those git knows of, when it is a checkout)
    // and hand everything to the demo's user.
    bool make()
    {
        std::string src = shell_quote(qm_test::project_dir());
        std::string files = qm_test::run("git -C " + src + " rev-parse >/dev/null 2>&1") == 0
            ? "git -C " + src + " ls-files -z -co --exclude-standard | tar -C " + src
                + " --null -T - --ignore-failed-read -cf - 2>/dev/null"
            : "tar -C " + src + " --exclude=./build --exclude=./build-* --exclude=./.git -cf - .";
        // The screenshot is taken while the demo's window is up: that is
        // when its display is probed, first without the cookie.
        std::string xwd = qm_test::run_output("command -v xwd");
        while (!xwd.empty() && xwd.back() == '\n')
            xwd.pop_back();
        std::string wrapper
            = "#!/bin/sh\n"
              "for auth in /nonexistent \"$XAUTHORITY\"; do\n"
              "  if XAUTHORITY=$auth xdpyinfo >/dev/null 2>&1; then r=connected; else r=refused; fi\n"
              "  echo \"$auth: $r\"\n"
              "done >>"
            + shell_quote(probe) + "\nexec " + shell_quote(xwd) + " \"$@\"\n";
        std::string owner
            = std::to_string(qm_test::running_as_root() ? (uid_t)qm_test::UNPRIVILEGED_ID : getuid());
        return qm_test::run("mkdir -p " + shell_quote(top) + " " + shell_quote(home) + " " + shell_quote(bin)
                   + " && " + files + " | tar -C " + shell_quote(top) + " -xf -")
            == 0
            && qm_test::write_file(bin + "/xwd", wrapper) && chmod((bin + "/xwd").c_str(), 0755) == 0
            && qm_test::run("chown -R " + owner + ":" + owner + " " + shell_quote(dir.path())
                   + " 2>/dev/null || " + "[ " + owner + " = " + std::to_string(getuid()) + " ]")
            == 0;
    }

    // Run the demo with DISPLAY as given ("" for none); its exit status.
    int run(const std::string& display)
    {
        unlink(probe.c_str());
        std::string env = "env -u DISPLAY -u XAUTHORITY HOME=" + shell_quote(home)
            + " PATH=" + shell_quote(bin) + ":\"$PATH\" CMAKE_BUILD_PARALLEL_LEVEL=4 "
            + (display.empty() ? "" : "DISPLAY=" + display + " ");
        return qm_test::run("cd " + shell_quote(top) + " && " + user + env + "timeout 250 scripts/demo >"
            + shell_quote(out) + " 2>&1");
    }
};

} // namespace

// The demo as the README gives it, by a user other than root: without a
// DISPLAY on its private Xvfb, which lets in only the demo's own clients;
// on a TCP display (ssh -X) that its private network cannot reach, which
// it forwards; and, for a display that refuses it, back on the private
// Xvfb with the reason. Each time it boots the demo client.
TEST(Demo, BootsTheDemoClientAsAUserOtherThanRootOnEachKindOfDisplay)
{
    DemoCopy demo;
    std::string missing = demo.missing();
    if (!missing.empty())
        QM_SKIP_MISSING(missing);
    ASSERT_TRUE(demo.make());
    qm_test::XServer tcp(false, 640, 480, true);
    if (!tcp.ok())
        QM_SKIP_MISSING("no X server on TCP: " << tcp.error());
    const std::string tcp_display = "localhost" + tcp.display() + ".0";
    const std::string cookie = demo.home + "/.Xauthority";

    struct Case {
        const char* name;
        std::string display;
        bool with_cookie;    // the TCP display's cookie in ~/.Xauthority
        const char* line;    // what the demo says of the display
        bool private_server; // the window goes to the demo's Xvfb
    };
    const Case cases[] = {
        {"no DISPLAY", "", false, "== no DISPLAY: the window goes to a private Xvfb", true},
        {"TCP display", tcp_display, true, "is out of the private network's reach: forwarded to it", false},
        {"TCP display refusing", tcp_display, false, "does not answer here", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(cookie.c_str());
        if (c.with_cookie) {
            ASSERT_EQ(0, qm_test::run("cp " + shell_quote(tcp.xauthority()) + " " + shell_quote(cookie)))
                << c.name;
            if (qm_test::running_as_root()) {
                ASSERT_EQ(0, chown(cookie.c_str(), qm_test::UNPRIVILEGED_ID, qm_test::UNPRIVILEGED_ID));
            }
        }
        std::string shot = demo.top + "/build/demo/run/launcher.png";
        unlink(shot.c_str());
        int status = demo.run(c.display);
        std::string out = qm_test::read_file(demo.out);
        EXPECT_EQ(0, status) << out;
        EXPECT_TRUE(contains(out, c.line)) << out;
        EXPECT_TRUE(contains(out, "Started well: removed")) << out;
        EXPECT_TRUE(contains(out, "== exit status 0\n")) << out;
        // The screenshot is the private Xvfb's alone.
        EXPECT_EQ(c.private_server, qm_test::file_exists(shot)) << out;
        if (c.private_server) {
            EXPECT_EQ("/nonexistent: refused\n" + demo.top + "/build/demo/run/xauth/clients: connected\n",
                qm_test::read_file(demo.probe))
                << out;
        }
    }
}
