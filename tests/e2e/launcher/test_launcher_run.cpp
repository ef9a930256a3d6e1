// The launcher program end to end: the real quillmoor_launcher on a private
// Xvfb with openbox, talking to a real update server (nginx, or the
// misbehaving Python server) on 127.0.0.1:80 inside a private network and
// mount namespace where the update host maps to 127.0.0.1. The client images
// are the small qm_client_image program, which records its arguments and
// every descriptor it inherited (one case uses the demo's client, which
// removes bootname.txt once it has started well). Keys are typed with xdotool.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qm_servers.h"
#include "qm_test.h"
#include "qm_xserver.h"

using qm_test::shell_quote;

namespace {

const char* const kHost = QM_UPDATE_SERVER_HOST;
const char* const kList = "manifest_linux32_executables.txt.gz";
const char* const kVersion = "1.098-gtk-rc4";

bool wait_for(const std::function<bool()>& done, int ms)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (done())
            return true;
        usleep(50 * 1000);
    }
    return done();
}

std::string launcher_binary()
{
    return qm_test::binary_dir() + "/../launcher/quillmoor_launcher";
}

std::string client_binary()
{
    return qm_test::binary_dir() + "/programs/qm_client_image";
}

// The demo's client, which removes bootname.txt once it has started well.
std::string demo_client_binary()
{
    return qm_test::binary_dir() + "/programs/qm_demo_client";
}

bool contains(const std::string& text, const std::string& piece)
{
    return text.find(piece) != std::string::npos;
}

// One player's machine: a home folder, the server's folder, an X display.
class LauncherWorld {
public:
    qm_test::TempDir dir;
    qm_test::XServer x;
    std::string home = dir.file("home");
    std::string cfg = home + "/.Quillmoor";
    std::string exe_dir = cfg + "/executables";
    std::string www = dir.file("www");
    std::string serve = www + "/downloads/brennet_v3";
    std::string record = dir.file("record.txt");
    std::string status_file = dir.file("status.txt");
    std::string out_file = dir.file("stdout.txt");
    std::vector<std::string> installed;          // images put into exe_dir by install()
    std::string shell_prefix;                    // run by the shell before the launcher starts
    std::string shell_suffix;                    // run by the shell once the launcher has ended
    std::string image_program = client_binary(); // what the client images are made of

    // A screen of width x height, with openbox unless told otherwise.
    explicit LauncherWorld(int width = 1024, int height = 768, bool window_manager = true)
        : x(window_manager, width, height)
    {
        qm_test::run("mkdir -p " + shell_quote(serve) + " " + shell_quote(home));
    }

    // A test that failed shows what the last launcher said: its exit
    // status, its output, the namespace's and server's errors and the end of
    // its debug log.
    ~LauncherWorld()
    {
        if (!::testing::Test::HasFailure())
            return;
        std::string tail = qm_test::run_output(
            "tail -n 40 " + shell_quote(cfg + "/brennet_launcher_log.txt") + " 2>/dev/null");
        printf("---- the launcher's exit status: %s\n", qm_test::read_file(status_file).c_str());
        printf("---- its output (%s):\n%s\n", out_file.c_str(), qm_test::read_file(out_file).c_str());
        printf("---- namespace and server errors:\n%s%s\n", qm_test::read_file(dir.file("netns.err")).c_str(),
            qm_test::read_file(dir.file("server/fault.err")).c_str());
        printf("---- the end of its debug log:\n%s---- end\n", tail.c_str());
        fflush(stdout);
    }

    // An image of the demo client whose bytes are its own.
    bool make_image(const std::string& path, const std::string& name)
    {
        std::string bytes = qm_test::read_file(image_program);
        if (bytes.empty())
            return false;
        return qm_test::write_file(path, bytes + "\nimage " + name + "\n") && chmod(path.c_str(), 0755) == 0;
    }

    // Put images on the server and list them in this order.
    bool publish(const std::vector<std::string>& names)
    {
        for (const std::string& n : names)
            if (!qm_test::file_exists(serve + "/" + n) && !make_image(serve + "/" + n, n))
                return false;
        return qm_test::make_file_list(serve, names, serve + "/" + kList);
    }

    // One line of a list written by hand: the file's name and, where a
    // case wants them wrong, the hash text or size word to list instead of
    // the file's own.
    struct ListLine {
        std::string name;
        std::string hash;
        std::string size;
    };

    // Put the named files on the server (client images for names holding
    // "quillmoor_client", small files otherwise) and list them as given. A
    // line that gives both hash text and size is listed without a file.
    bool publish_lines(const std::vector<ListLine>& lines)
    {
        std::string text;
        for (const ListLine& l : lines) {
            if (!l.hash.empty() && !l.size.empty()) {
                text += l.hash + " " + l.size + " " + l.name + "\n";
                continue;
            }
            std::string p = serve + "/" + l.name;
            qm_test::run("mkdir -p \"$(dirname " + shell_quote(p) + ")\"");
            if (!qm_test::file_exists(p)) {
                bool ok = l.name.find("quillmoor_client") != std::string::npos
                    ? make_image(p, l.name)
                    : qm_test::write_file(p, "x\n");
                if (!ok)
                    return false;
            }
            struct stat st;
            if (stat(p.c_str(), &st) != 0)
                return false;
            char size[32];
            snprintf(size, sizeof size, "%10d", (int)st.st_size);
            text += (l.hash.empty() ? qm_test::sha256_of_file(p) : l.hash) + " "
                + (l.size.empty() ? std::string(size) : l.size) + " " + l.name + "\n";
        }
        std::string plain = dir.file("list.txt");
        return qm_test::write_file(plain, text)
            && qm_test::run("gzip -n -c " + shell_quote(plain) + " >" + shell_quote(serve + "/" + kList))
            == 0;
    }

    // An image already installed by an earlier run: the file and its line in
    // the local manifest.
    // With `bytes`, the file holds them instead of a client image.
    bool install(const std::string& name, const char* bytes = nullptr)
    {
        qm_test::run("mkdir -p " + shell_quote(exe_dir));
        if (bytes ? !qm_test::write_file(exe_dir + "/" + name, bytes)
                  : !make_image(exe_dir + "/" + name, name))
            return false;
        installed.push_back(name);
        std::string text = "# This is an automatically generated file - do not modify\n"
                           "# It contains a list of the files currently managed by the\n"
                           "# updater.  Changing or deleting it may cause your next\n"
                           "# update to download far more things than it needs.\n"
                           "\n";
        for (const std::string& n : installed) {
            struct stat st;
            if (stat((exe_dir + "/" + n).c_str(), &st) != 0)
                return false;
            char line[4096];
            snprintf(line, sizeof line, "%s %10d %s\n", qm_test::sha256_of_file(exe_dir + "/" + n).c_str(),
                (int)st.st_size, n.c_str());
            text += line;
        }
        return qm_test::write_file(exe_dir + "/update_manifest.lst", text);
    }

    // The shell command that runs the launcher and records its exit status.
    std::string command(const std::string& args, bool with_home = true)
    {
        std::string env = x.env() + "QM_RECORD_FILE=" + shell_quote(record)
            + " LSAN_OPTIONS=suppressions=" + shell_quote(qm_test::fixture("qm_lsan_desktop.supp")) + " ";
        std::string cmd = "cd " + shell_quote(dir.path()) + " && " + shell_prefix;
        cmd += with_home ? env + "HOME=" + shell_quote(home) + " " : "env -u HOME " + env;
        cmd += "timeout 90 " + shell_quote(launcher_binary()) + " " + args;
        cmd += " >" + shell_quote(out_file) + " 2>&1; echo $? >" + shell_quote(status_file);
        if (!shell_suffix.empty())
            cmd += "; " + shell_suffix;
        return cmd;
    }

    // Options of qm_netns_run.sh for a server: "nginx", "down" (nothing
    // listens) or a mode of qm_fault_server.py.
    std::vector<std::string> server(const std::string& kind)
    {
        std::vector<std::string> o
            = {"--host", kHost, "--state", dir.file("server"), "--x11", x.socket_dir()};
        if (kind == "nginx") {
            o.push_back("--root");
            o.push_back(www);
        } else if (kind != "down") {
            o.push_back("--fault");
            o.push_back("--root " + www + " --mode " + kind + " --silence 8");
        }
        return o;
    }

    // Run the launcher to its end. Its exit status, or -1.
    int run(const std::string& args, const std::string& kind = "nginx")
    {
        unlink(status_file.c_str());
        unlink(record.c_str());
        qm_test::run_in_netns(server(kind), command(args));
        return status();
    }

    // Start the launcher in the background.
    bool start(qm_test::ChildProcess& child, const std::string& args, const std::string& kind)
    {
        unlink(status_file.c_str());
        unlink(record.c_str());
        std::vector<std::string> argv = {"bash", qm_test::fixture("qm_netns_run.sh")};
        for (const std::string& o : server(kind))
            argv.push_back(o);
        argv.push_back("--");
        argv.push_back("sh");
        argv.push_back("-c");
        argv.push_back(command(args));
        return child.spawn(argv, false, dir.file("netns.err"));
    }

    bool finished() { return qm_test::file_exists(status_file); }

    int status()
    {
        std::string s = qm_test::read_file(status_file);
        return s.empty() ? -1 : atoi(s.c_str());
    }

    // The process id of this world's launcher while it runs, or -1: the
    // process running the launcher's binary with this world's home.
    pid_t launcher_pid()
    {
        char* real = realpath(launcher_binary().c_str(), nullptr);
        if (!real)
            return -1;
        std::string want = real;
        free(real);
        std::string home_entry = "HOME=" + home;
        pid_t found = -1;
        DIR* d = opendir("/proc");
        for (struct dirent* e; d && found < 0 && (e = readdir(d));) {
            pid_t pid = atoi(e->d_name);
            if (pid <= 0)
                continue;
            std::string at = std::string("/proc/") + e->d_name;
            char binary[4096];
            ssize_t len = readlink((at + "/exe").c_str(), binary, sizeof binary - 1);
            if (len <= 0)
                continue;
            binary[len] = 0;
            if (want != binary)
                continue;
            std::string env = qm_test::read_file(at + "/environ");
            for (size_t from = 0, end; from < env.size(); from = end + 1) {
                end = env.find('\0', from);
                if (end == std::string::npos)
                    end = env.size();
                if (env.compare(from, end - from, home_entry) == 0)
                    found = pid;
            }
        }
        if (d)
            closedir(d);
        return found;
    }

    std::string log() { return qm_test::read_file(cfg + "/brennet_launcher_log.txt"); }
    std::string recorded() { return qm_test::read_file(record); }
    std::string bootname() { return qm_test::read_file(cfg + "/bootname.txt"); }
    std::string settings() { return qm_test::read_file(cfg + "/launcher.cfg"); }

    // The arguments the booted client got, "" when none was booted.
    std::string booted_argv()
    {
        std::string r = recorded();
        std::string out;
        size_t at = 0;
        while ((at = r.find("argv[", at)) != std::string::npos) {
            size_t eq = r.find('=', at);
            size_t end = r.find('\n', at);
            out += (out.empty() ? "" : " ") + r.substr(eq + 1, end - eq - 1);
            at = end;
        }
        return out;
    }

    std::string booted_name()
    {
        std::string a = booted_argv();
        return a.substr(0, a.find(' '));
    }

    // The launcher's window, once it is shown.
    std::string window()
    {
        std::string id;
        wait_for(
            [&] {
                id = qm_test::run_output(x.env()
                    + "xdotool search --onlyvisible --name 'Quill Moor Launcher' 2>/dev/null | head -n 1");
                while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
                    id.pop_back();
                return !id.empty() || finished();
            },
            30000);
        return id;
    }

    // Press Q until the launcher ends (at most 20 times, a second apart): a
    // key pressed while the window manager is still handing the new window
    // its focus can be lost on a loaded machine. True when a press went out.
    bool quit()
    {
        bool pressed = false;
        for (int i = 0; i < 20 && !finished(); i++) {
            pressed = key("q") || pressed;
            wait_for([&] { return finished(); }, 1000);
        }
        return pressed;
    }

    // Type a key into the launcher's window. The key goes to whichever
    // window has the focus, so wait until the window manager has handed it
    // to the launcher; a key sent before that is lost.
    bool key(const std::string& name)
    {
        std::string id = window();
        if (id.empty())
            return false;
        qm_test::run(x.env() + "timeout 10 xdotool windowactivate --sync " + id + " >/dev/null 2>&1");
        wait_for(
            [&] {
                std::string focus = qm_test::run_output(x.env() + "xdotool getwindowfocus 2>/dev/null");
                return atol(focus.c_str()) == atol(id.c_str()) || finished();
            },
            10000);
        return qm_test::run(x.env() + "timeout 10 xdotool key --clearmodifiers " + name) == 0;
    }
};

// What the machine lacks for a player's world; "" when nothing.
std::string world_missing(LauncherWorld& w)
{
    if (!w.x.ok())
        return "no X server: " + w.x.error();
    if (!qm_test::have_tool("xdotool"))
        return "xdotool is not installed (Debian package xdotool)";
    if (!qm_test::netns_available())
        return "no private network namespace here";
    if (!qm_test::file_exists(launcher_binary()) || !qm_test::file_exists(client_binary()))
        return "the launcher or the client image is not built";
    return "";
}

#define REQUIRE_WORLD(w)                                                                                     \
    do {                                                                                                     \
        std::string missing_ = world_missing(w);                                                             \
        if (!missing_.empty())                                                                               \
            QM_SKIP_MISSING(missing_);                                                                       \
    } while (0)

std::string expected_argv(const std::string& name)
{
    return name + " -l " + kVersion;
}

} // namespace

TEST(LauncherRun, FirstRunDownloadsAndBootsTheNewestImage)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.publish({"quillmoor_client_1.02_beta", "quillmoor_client_1.01", "quillmoor_client_1.00"}));

    EXPECT_EQ(0, w.run(""));
    EXPECT_EQ(expected_argv("quillmoor_client_1.01"), w.booted_argv()) << w.log();
    EXPECT_TRUE(contains(w.recorded(), "argc=3\n"));
    EXPECT_EQ("quillmoor_client_1.01\n", w.bootname());

    // Only the first non-beta image of the list was fetched and recorded,
    // byte for byte what the server holds.
    std::string manifest = qm_test::read_file(w.exe_dir + "/update_manifest.lst");
    std::string serve_image = w.serve + "/quillmoor_client_1.01";
    EXPECT_TRUE(contains(manifest, qm_test::sha256_of_file(serve_image) + " "));
    EXPECT_TRUE(contains(manifest, " quillmoor_client_1.01\n"));
    EXPECT_FALSE(contains(manifest, "quillmoor_client_1.00"));
    EXPECT_FALSE(contains(manifest, "beta"));
    EXPECT_EQ(qm_test::read_file(serve_image), qm_test::read_file(w.exe_dir + "/quillmoor_client_1.01"));
    EXPECT_FALSE(qm_test::file_exists(w.exe_dir + "/quillmoor_client_1.02_beta"));
    EXPECT_TRUE(contains(w.settings(), "<beta_test_enable>0</beta_test_enable>"));
}

TEST(LauncherRun, BootedClientInheritsNoDescriptor)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
    // The launcher itself starts with a descriptor open that is not marked
    // close-on-exec; the client must not get it either.
    w.shell_prefix = "exec 7<>" + shell_quote(w.dir.file("inherited")) + "; ";

    EXPECT_EQ(0, w.run("-v"));
    ASSERT_EQ("quillmoor_client_1.01", w.booted_name()) << w.log();
    EXPECT_FALSE(contains(w.recorded(), "fd=")) << w.recorded();
}

// bootname.txt still names the image the last run booted: that boot counts
// as failed while another image exists, and is retried when it is alone.
TEST(LauncherRun, ImageNamedInBootnameIsSkippedUnlessAlone)
{
    struct Case {
        std::vector<std::string> installed_before;
        std::string first_boot, second_boot, second_log;
    } cases[] = {
        {{"quillmoor_client_1.00"}, "quillmoor_client_1.01", "quillmoor_client_1.00",
            "Skipping, will try older images.\n"},
        {{}, "quillmoor_client_1.01", "quillmoor_client_1.01", "No other images, retrying.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second_log);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        for (const std::string& n : c.installed_before)
            ASSERT_TRUE(w.install(n));
        ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));

        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(c.first_boot, w.booted_name()) << w.log();
        EXPECT_EQ(c.first_boot + "\n", w.bootname());

        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv(c.second_boot), w.booted_argv()) << w.log();
        EXPECT_EQ(c.second_boot + "\n", w.bootname());
        EXPECT_TRUE(contains(w.log(), "Previous boot of image '" + c.first_boot + "' failed.\n"));
        EXPECT_TRUE(contains(w.log(), c.second_log));
    }
}

// A client that keeps the crash detection's contract (the demo's client
// removes bootname.txt once it has started well) is booted again at the next
// start: two starts in a row in beta-test mode, as `scripts/demo -b` twice,
// boot the newest image both times and count no boot as failed.
TEST(LauncherRun, ClientThatStartedWellIsBootedAgainAtTheNextStart)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    w.image_program = demo_client_binary();
    ASSERT_TRUE(qm_test::file_exists(w.image_program));
    ASSERT_TRUE(w.publish({"quillmoor_client_1.02_beta", "quillmoor_client_1.01"}));

    for (int start = 1; start <= 2; start++) {
        SCOPED_TRACE("start " + std::to_string(start));
        size_t log_from = w.log().size();
        EXPECT_EQ(0, w.run("-b"));
        std::string out = qm_test::read_file(w.out_file);
        std::string log = w.log().substr(log_from);
        EXPECT_TRUE(contains(out, "argv[0] = 'quillmoor_client_1.02_beta'\n")) << out << log;
        EXPECT_TRUE(contains(out, "Started well: removed " + w.cfg + "/bootname.txt.\n")) << out;
        EXPECT_FALSE(contains(log, "failed")) << log;
        EXPECT_FALSE(qm_test::file_exists(w.cfg + "/bootname.txt"));
    }
}

TEST(LauncherRun, BetaOptionFetchesAndBootsBetaImagesAndUnbetaLeavesThem)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.publish({"quillmoor_client_1.02_beta", "quillmoor_client_1.01"}));

    EXPECT_EQ(0, w.run("-b"));
    EXPECT_EQ(expected_argv("quillmoor_client_1.02_beta"), w.booted_argv()) << w.log();
    EXPECT_TRUE(qm_test::file_exists(w.exe_dir + "/quillmoor_client_1.02_beta"));
    EXPECT_TRUE(qm_test::file_exists(w.exe_dir + "/quillmoor_client_1.01"));
    EXPECT_TRUE(contains(w.settings(), "<beta_test_enable>1</beta_test_enable>"));

    // The flag is kept: a plain second run is still in beta-test mode (and
    // passes over the beta image it booted last).
    EXPECT_EQ(0, w.run(""));
    EXPECT_EQ("quillmoor_client_1.01", w.booted_name());
    EXPECT_TRUE(contains(w.settings(), "<beta_test_enable>1</beta_test_enable>"));
    EXPECT_TRUE(contains(w.log(), "Previous boot of image 'quillmoor_client_1.02_beta' failed.\n"));

    EXPECT_EQ(0, w.run("--UNBETA"));
    EXPECT_EQ("quillmoor_client_1.01", w.booted_name()) << w.log();
    EXPECT_TRUE(contains(w.settings(), "<beta_test_enable>0</beta_test_enable>"));
}

// With a silent server the update run lasts until the list fetch times out,
// so the keys arrive while the launcher still waits. Esc holds the boot back
// while the options view is open; B after the run has ended flips the flag,
// saves it and starts a fresh run; B during a run only flips the flag.
TEST(LauncherRun, EscapeHoldsTheBootAndBTogglesBetaMode)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.install("quillmoor_client_1.01"));
    ASSERT_TRUE(w.install("quillmoor_client_1.02_beta"));
    ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
    const std::string fetch_error
        = std::string("Error fetching update file '") + kList + "' from remote server, aborting update.\n";
    auto fetch_errors = [&] {
        int n = 0;
        std::string log = w.log();
        for (size_t at = log.find(fetch_error); at != std::string::npos; at = log.find(fetch_error, at + 1))
            n++;
        return n;
    };

    {
        qm_test::ChildProcess child;
        ASSERT_TRUE(w.start(child, "", "silent"));
        ASSERT_TRUE(w.key("Escape"));
        ASSERT_TRUE(wait_for([&] { return fetch_errors() == 1; }, 60000)) << w.log();
        // The run is over and more than a second has passed: only the open
        // options view keeps the launcher from booting.
        usleep(1500 * 1000);
        EXPECT_FALSE(w.finished());
        EXPECT_TRUE(w.recorded().empty());

        ASSERT_TRUE(w.key("b"));
        EXPECT_TRUE(wait_for([&] { return contains(w.settings(), "<beta_test_enable>1<"); }, 20000));
        ASSERT_TRUE(w.key("Escape"));
        // The fresh run has to end before the boot.
        ASSERT_TRUE(wait_for([&] { return w.finished(); }, 60000)) << w.log();
        EXPECT_EQ(2, fetch_errors());
        EXPECT_EQ(expected_argv("quillmoor_client_1.02_beta"), w.booted_argv()) << w.log();
    }
    {
        qm_test::ChildProcess child;
        ASSERT_TRUE(w.start(child, "", "silent"));
        ASSERT_TRUE(w.key("b"));
        ASSERT_TRUE(wait_for([&] { return w.finished(); }, 60000)) << w.log();
        EXPECT_EQ("quillmoor_client_1.01", w.booted_name()) << w.log();
        EXPECT_TRUE(contains(w.settings(), "<beta_test_enable>0</beta_test_enable>"));
    }
}

// The second status line reads "(press 'escape' for options)" in the normal
// view and the launcher version in the options view.
TEST(LauncherRun, EscapeShowsAndHidesTheOptionsView)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.install("quillmoor_client_1.01"));
    qm_test::ChildProcess child;
    ASSERT_TRUE(w.start(child, "", "silent"));
    std::string id = w.window();
    ASSERT_FALSE(id.empty());
    std::string geometry = qm_test::run_output(w.x.env() + "xdotool getwindowgeometry --shell " + id);
    int wx = atoi(geometry.substr(geometry.find("X=") + 2).c_str());
    int wy = atoi(geometry.substr(geometry.find("Y=") + 2).c_str());
    auto second_line = [&] {
        qm_test::RgbImage shot;
        std::vector<int> px;
        if (!w.x.screenshot(&shot))
            return px;
        for (int y = wy + 245; y < wy + 260; y++)
            for (int x = wx + 10; x < wx + 470; x++) {
                qm_test::RgbImage::Px p = shot.at(x, y);
                px.push_back(p.r + p.g + p.b > 384 ? 1 : 0);
            }
        return px;
    };
    auto lit = [](const std::vector<int>& px) {
        int n = 0;
        for (int v : px)
            n += v;
        return n;
    };
    std::vector<int> normal;
    ASSERT_TRUE(wait_for(
        [&] {
            normal = second_line();
            return lit(normal) > 0;
        },
        20000));

    ASSERT_TRUE(w.key("Escape"));
    std::vector<int> options;
    EXPECT_TRUE(wait_for(
        [&] {
            options = second_line();
            return lit(options) > 0 && options != normal;
        },
        20000));
    ASSERT_TRUE(w.key("Escape"));
    EXPECT_TRUE(wait_for([&] { return second_line() == normal; }, 20000));
    ASSERT_TRUE(w.key("q"));
    EXPECT_TRUE(wait_for([&] { return w.finished(); }, 30000));
}

// The window is centred on the client area of the primary monitor, wherever
// that area lies: a monitor to the right of another, a panel along an edge. On a
// screen smaller than the window its top-left corner (where the status
// texts begin) is at the area's top-left, never off the screen (openbox
// would push such a window back, so those screens have no window manager).
TEST(LauncherRun, WindowIsCentredOnTheClientAreaAndStartsOnIt)
{
    using Monitor = qm_test::XServer::Monitor;
    struct Case {
        const char* what;
        int width, height;
        std::vector<Monitor> monitors;
        std::string panel_edge;
        int panel_size;
        int x, y;
        bool window_manager;
    } cases[] = {
        {"primary monitor on the right", 1824, 768, {{0, 0, 800, 768, false}, {800, 0, 1024, 768, true}}, "",
            0, 800 + 272, 234, true},
        {"panel on the left", 1024, 768, {}, "left", 300, 300 + 122, 234, true},
        {"panel at the top", 1024, 768, {}, "top", 60, 272, 60 + 204, true},
        {"screen of 320 x 240", 320, 240, {}, "", 0, 0, 0, false},
        {"screen of 400 x 600", 400, 600, {}, "", 0, 0, 150, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LauncherWorld w(c.width, c.height, c.window_manager);
        REQUIRE_WORLD(w);
        if (!c.monitors.empty()) {
            ASSERT_TRUE(w.x.set_monitors(c.monitors));
        }
        if (!c.panel_edge.empty()) {
            ASSERT_TRUE(w.x.add_panel(c.panel_edge, c.panel_size));
        }
        ASSERT_TRUE(w.install("quillmoor_client_1.01"));
        qm_test::ChildProcess child;
        ASSERT_TRUE(w.start(child, "", "silent"));
        std::string id = w.window();
        ASSERT_FALSE(id.empty()) << w.log();
        std::string want = "X=" + std::to_string(c.x) + "\nY=" + std::to_string(c.y) + "\n";
        std::string geometry;
        // The window manager may move the window once after mapping it.
        EXPECT_TRUE(wait_for(
            [&] {
                geometry = qm_test::run_output(w.x.env() + "xdotool getwindowgeometry --shell " + id);
                return contains(geometry, want);
            },
            5000))
            << geometry;
        if (c.window_manager) {
            EXPECT_TRUE(w.quit());
        }
        // Without a window manager no key reaches the window: the launcher
        // ends once the silent server's list times out, booting the image.
        EXPECT_TRUE(wait_for([&] { return w.finished(); }, 90000));
    }
}

TEST(LauncherRun, QuitKeyExitsWithZero)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.install("quillmoor_client_1.01"));
    qm_test::ChildProcess child;
    ASSERT_TRUE(w.start(child, "", "silent"));
    // A key pressed while the window manager is still handing the new window
    // its focus can be lost on a loaded machine: press again until it ends.
    ASSERT_TRUE(w.quit());
    ASSERT_TRUE(wait_for([&] { return w.finished(); }, 30000));
    EXPECT_EQ(0, w.status());
    EXPECT_TRUE(w.recorded().empty());
}

// An update under way (the server trickles the image) while the player
// presses keys, then closes the window through the window manager (Alt+F4):
// the launcher ends as Q ends it, with status 0, nothing booted and the
// installed image as it was, and no thread touches the gone window (a
// sanitizer build of the launcher would report it in its output).
TEST(LauncherRun, ClosingTheWindowDuringAnUpdateEndsTheLauncherLikeQ)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.install("quillmoor_client_1.00"));
    const std::string installed = qm_test::read_file(w.exe_dir + "/quillmoor_client_1.00");
    ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
    qm_test::ChildProcess child;
    ASSERT_TRUE(w.start(child, "", "trickle"));
    // The temporary file is written in large pieces, so a trickled image
    // shows no bytes there until its end: the file's being there is enough.
    auto downloading = [&] { return qm_test::file_exists(w.exe_dir + "/download.tmp"); };
    ASSERT_TRUE(wait_for([&] { return downloading() || w.finished(); }, 60000)) << w.log();
    ASSERT_FALSE(w.finished()) << w.log();
    for (const char* key : {"Escape", "b", "Escape", "b"})
        ASSERT_TRUE(w.key(key));
    ASSERT_FALSE(w.finished()) << "the update ended before the window was closed:\n" << w.log();
    ASSERT_TRUE(w.key("alt+F4"));
    ASSERT_TRUE(wait_for([&] { return w.finished(); }, 30000));
    std::string out = qm_test::read_file(w.out_file);
    EXPECT_EQ(0, w.status()) << out;
    EXPECT_FALSE(contains(out, "Sanitizer")) << out;
    EXPECT_TRUE(w.recorded().empty());
    EXPECT_EQ(installed, qm_test::read_file(w.exe_dir + "/quillmoor_client_1.00"));
    EXPECT_FALSE(qm_test::file_exists(w.exe_dir + "/quillmoor_client_1.01"));
}

// A click on the progress bar does not take the keys away from the window.
TEST(LauncherRun, QuitKeyWorksAfterAClickOnTheProgressBar)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.install("quillmoor_client_1.01"));
    qm_test::ChildProcess child;
    ASSERT_TRUE(w.start(child, "", "silent"));
    std::string id = w.window();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(w.key("Escape")); // the options view holds the boot back
    qm_test::run(w.x.env() + "timeout 10 xdotool mousemove --window " + id + " 240 285 click 1");
    ASSERT_TRUE(w.quit());
    ASSERT_TRUE(wait_for([&] { return w.finished(); }, 30000));
    EXPECT_EQ(0, w.status());
    EXPECT_TRUE(w.recorded().empty());
}

TEST(LauncherRun, CommandLineAndStartUpExits)
{
    struct Case {
        const char* args;
        bool with_home;
        int status;
        const char* where; // "log" or "stdout"
        std::vector<std::string> texts;
    } cases[] = {
        {"-h", true, 0, "log",
            {"Syntax:\n", " [-h] [-b] [-u] [-v]\n\nOptions are:\n", "  -h   - this help screen\n",
                "  -b   - switch to beta test mode\n", "  -u   - switch out of beta test mode\n",
                "  -v   - more verbose debug printing\n"}},
        {"-b --help", true, 0, "log", {"Forcing beta test mode.\n", "Syntax:\n"}},
        {"-x", true, 1, "log", {"Sorry, unknown command line option '-x'.  Use '-h' for a list.\n"}},
        {"", false, 1, "stdout", {"Boot failed, unable to get at system config directory.\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        LauncherWorld w;
        if (!w.x.ok())
            QM_SKIP_MISSING("no X server: " + w.x.error());
        if (!qm_test::file_exists(launcher_binary()))
            QM_SKIP_MISSING("the launcher is not built");
        qm_test::run(w.command(c.args, c.with_home));
        EXPECT_EQ(c.status, w.status());
        std::string text = std::string(c.where) == "log" ? w.log() : qm_test::read_file(w.out_file);
        for (const std::string& t : c.texts)
            EXPECT_TRUE(contains(text, t)) << t << " in:\n" << text;
        EXPECT_TRUE(w.recorded().empty());
        EXPECT_FALSE(qm_test::file_exists(w.exe_dir + "/lock.tmp")) << "no window, no updater";
    }
}

// Another process holds the updater lock while the server offers a newer
// image: this launcher fetches nothing, not even the list, leaves the
// manifest as it was, boots nothing and closes.
TEST(LauncherRun, AnotherLauncherHoldingTheLockClosesThisOne)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.install("quillmoor_client_1.01"));
    ASSERT_TRUE(w.publish({"quillmoor_client_1.02", "quillmoor_client_1.01"}));
    std::string manifest = w.exe_dir + "/update_manifest.lst";
    std::string listed = qm_test::read_file(manifest);
    struct stat before;
    ASSERT_EQ(stat(manifest.c_str(), &before), 0);
    // A second process keeps a lockf lock on the updater's lock file.
    std::string ready = w.dir.file("locked");
    qm_test::ChildProcess holder;
    ASSERT_TRUE(holder.spawn({"python3", "-c",
                                 "import fcntl, os, sys, time\n"
                                 "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
                                 "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
                                 "open(sys.argv[2], 'w').close()\n"
                                 "time.sleep(120)\n",
                                 w.exe_dir + "/lock.tmp", ready},
        false));
    ASSERT_TRUE(wait_for([&] { return qm_test::file_exists(ready); }, 10000));

    EXPECT_EQ(0, w.run(""));
    EXPECT_TRUE(w.recorded().empty());
    EXPECT_TRUE(contains(w.log(),
        "Sorry, it looks like there's another version of the launcher downloading\n"
        "updates right now.  Please try again when it's finished.\n"));
    EXPECT_FALSE(contains(w.log(), "Trying executable"));
    // nginx has ended (the namespace's script waits for it): its log is whole.
    std::string requests = qm_test::read_file(w.dir.file("server/nginx/access.log"));
    EXPECT_TRUE(qm_test::file_exists(w.dir.file("server/nginx/nginx.conf")));
    EXPECT_EQ(requests, "");
    EXPECT_FALSE(qm_test::file_exists(w.exe_dir + "/quillmoor_client_1.02"));
    struct stat after;
    ASSERT_EQ(stat(manifest.c_str(), &after), 0);
    EXPECT_EQ(qm_test::read_file(manifest), listed);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(LauncherRun, UnreachableOrSilentServerStillBootsTheInstalledImage)
{
    for (const char* kind : {"down", "silent", "404", "close-early"}) {
        SCOPED_TRACE(kind);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        ASSERT_TRUE(w.install("quillmoor_client_1.00"));
        ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
        EXPECT_EQ(0, w.run("", kind));
        EXPECT_EQ(expected_argv("quillmoor_client_1.00"), w.booted_argv()) << w.log();
        EXPECT_TRUE(contains(w.log(),
            std::string("Error fetching update file '") + kList
                + "' from remote server, aborting update.\n"));
    }
}

// A server that answers with "100 Continue" without end, before the list or
// before the image: the download gives up and the installed image boots.
TEST(LauncherRun, EndlessInterimResponsesStillBootTheInstalledImage)
{
    struct Case {
        std::string kind, log;
    } cases[] = {
        {"continue-forever",
            std::string("Error fetching update file '") + kList + "' from remote server, aborting update.\n"},
        {"ok --rule /downloads/brennet_v3/quillmoor_client_1.01=continue-forever",
            "too many interim responses from the server."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        ASSERT_TRUE(w.install("quillmoor_client_1.00"));
        ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
        EXPECT_EQ(0, w.run("", c.kind));
        EXPECT_EQ(expected_argv("quillmoor_client_1.00"), w.booted_argv()) << w.log();
        EXPECT_TRUE(contains(w.log(), c.log)) << w.log();
        EXPECT_FALSE(qm_test::file_exists(w.exe_dir + "/quillmoor_client_1.01"));
    }
}

// No image at all, or only images that cannot be exec'ed: the launcher says
// so, tries each image once, and closes by itself (the toolkit's normal
// exit) instead of retrying every tick.
TEST(LauncherRun, LauncherClosesWhenNothingCanBeBooted)
{
    struct Case {
        std::vector<std::string> broken;
        std::string message;
    } cases[] = {
        {{}, "Sorry, no executables found - cannot start game.\n"},
        {{"quillmoor_client_1.00", "quillmoor_client_1.01"},
            "Sorry, no valid executables found - cannot start game.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        for (const std::string& n : c.broken)
            ASSERT_TRUE(w.install(n, "not a program\n"));
        EXPECT_EQ(0, w.run("", "down"));
        EXPECT_TRUE(w.recorded().empty());
        std::string log = w.log();
        EXPECT_TRUE(contains(log, c.message)) << log;
        for (const std::string& n : c.broken) {
            std::string failed = "Boot exec for filename '" + w.exe_dir + "/" + n + "' failed.\n";
            size_t first = log.find(failed);
            EXPECT_NE(std::string::npos, first) << log;
            EXPECT_EQ(std::string::npos, log.find(failed, first + 1)) << "tried twice:\n" << log;
        }
    }
}

TEST(LauncherRun, ListNamingFilesOutsideTheExecutablesFolderChangesNothingThere)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    // Files the list would reach with "../": the settings file, and a file
    // whose size differs from the listed one (the case that forces a fetch).
    ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
    qm_test::run("mkdir -p " + shell_quote(w.exe_dir));
    ASSERT_TRUE(qm_test::write_file(w.cfg + "/keep.txt", "mine\n"));
    ASSERT_TRUE(qm_test::write_file(w.www + "/downloads/keep.txt", "the server's much longer text\n"));
    ASSERT_TRUE(qm_test::write_file(w.www + "/downloads/launcher.cfg", "not settings\n"));
    ASSERT_TRUE(qm_test::write_file(w.www + "/escaped", "out\n"));
    ASSERT_TRUE(qm_test::make_file_list(w.serve,
        {"../keep.txt", "../launcher.cfg", "../../escaped", "quillmoor_client_1.01"}, w.serve + "/" + kList));

    EXPECT_EQ(0, w.run("-b"));
    EXPECT_EQ("quillmoor_client_1.01", w.booted_name()) << w.log();
    EXPECT_EQ("mine\n", qm_test::read_file(w.cfg + "/keep.txt"));
    EXPECT_TRUE(contains(w.settings(), "<launcher_version>1.098-gtk-rc4</launcher_version>"));
    EXPECT_FALSE(qm_test::file_exists(w.home + "/escaped"));
    std::string manifest = qm_test::read_file(w.exe_dir + "/update_manifest.lst");
    EXPECT_FALSE(contains(manifest, ".."));
}

namespace {

// A list entry the launcher must pass over: its name, and the hash text and
// size word to list instead of the file's own ("" for the file's own).
struct HostileEntry {
    const char* what;
    std::string name, hash, size;
};

// Each entry listed before the first image: the entry is passed over before
// anything is made for it (no folder on its way, none of the launcher's own
// files made a folder, nothing listed for it), the image is fetched and
// booted, and the next start against a good server installs and boots the
// newest image.
void expect_entries_skipped(const std::vector<HostileEntry>& entries)
{
    const std::string first = "quillmoor_client_1.01";
    for (const HostileEntry& c : entries) {
        SCOPED_TRACE(c.what);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        ASSERT_TRUE(w.publish_lines({{c.name, c.hash, c.size}, {first, "", ""}}));

        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv(first), w.booted_argv()) << w.log();
        EXPECT_TRUE(qm_test::is_dir(w.exe_dir));
        for (const char* own : {"update_manifest.lst.tmp", "update_manifest.lst", "lock.tmp", "download.tmp"})
            EXPECT_FALSE(qm_test::is_dir(w.exe_dir + "/" + own)) << own;
        EXPECT_FALSE(contains(qm_test::read_file(w.exe_dir + "/update_manifest.lst"), "1.02"));
        bool record_fault = !c.hash.empty() || !c.size.empty() || c.name.size() > 900;
        std::string skipped = record_fault ? "Record for file '" + c.name + "' skipped, its "
                                           : "unsafe file name '" + c.name + "' skipped.\n";
        EXPECT_TRUE(contains(w.log(), skipped)) << w.log();
        std::string top = c.name.substr(0, c.name.find_first_of("/\\"));
        if (!top.empty() && top != "." && top != c.name) {
            EXPECT_FALSE(qm_test::is_dir(w.exe_dir + "/" + top)) << top;
        }

        ASSERT_TRUE(w.publish({"quillmoor_client_1.03", first}));
        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv("quillmoor_client_1.03"), w.booted_argv()) << w.log();
    }
}

std::string name_in_parts(const std::string& top, int count, int length)
{
    std::string name = top;
    for (int i = 0; i < count; i++)
        name += "/" + std::string(length, 'p');
    return name;
}

} // namespace

// A list entry that would make one of the launcher's own files a folder, or
// names one of them, or whose record could never be installed (a hash text
// that is no digest, a negative size), is passed over: it neither bricks
// later starts nor keeps the real image listed after it from being fetched.
TEST(LauncherRun, HostileListEntriesAreSkippedAndTheNextStartStillUpdates)
{
    expect_entries_skipped({
        {"manifest's temporary file as a folder", "update_manifest.lst.tmp/x", "", ""},
        {"manifest as a folder", "update_manifest.lst/x", "", ""},
        {"lock file as a folder", "lock.tmp/x", "", ""},
        {"lock file as a folder, other separator", "lock.tmp\\x", "", ""},
        {"the manifest itself", "update_manifest.lst", "", ""},
        {"hash text too short", "quillmoor_client_1.02", "0123456789abcdef0123456789abcdef01234567", ""},
        {"hash text in upper case", "quillmoor_client_1.02",
            "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", ""},
        {"negative size", "quillmoor_client_1.02", "", "-5"},
        {"size beyond 32 bits", "quillmoor_client_1.02", "", "99999999999"},
    });
}

// The same for the launcher's own files reached through '\\' and "."
// components (the folder maker splits at '\\' too), for second spellings of
// a name (an empty or "." component), and for names the manifest could not
// read back whole or that are longer than the system takes: nothing is made
// for them, and none counts as the first image of its kind.
TEST(LauncherRun, OtherSpellingsAndOverlongNamesAreSkippedBeforeAnythingIsMade)
{
    const std::string digest(64, 'a');
    expect_entries_skipped({
        {"manifest as a folder, through '.' and '\\'", ".\\update_manifest.lst\\x", "", ""},
        {"manifest as a folder, after a leading '\\'", "\\update_manifest.lst\\x", "", ""},
        {"temporary file as a folder, through '.'", ".\\download.tmp\\x", "", ""},
        {"manifest's temporary file as a folder, through '.'", ".\\update_manifest.lst.tmp\\x", "", ""},
        {"second spelling of the image, through '.'", "./quillmoor_client_1.01", "", ""},
        {"second spelling, doubled '/'", "sub//quillmoor_client_1.02", "", ""},
        {"second spelling, '.' folder", "sub/./quillmoor_client_1.02", "", ""},
        {"manifest line the manifest cannot read back", name_in_parts("quillmoor_client_1.02", 4, 240), "",
            ""},
        {"path longer than the system takes", name_in_parts("quillmoor_client_1.02", 20, 240), digest, "10"},
        {"last part longer than the system takes", "quillmoor_client_1.02_" + std::string(250, 'p'), digest,
            "10"},
    });
}

// An older launcher may have left a folder where the manifest's temporary
// file goes: saves go through another name, and the start still updates and
// boots.
TEST(LauncherRun, FolderLeftWhereTheManifestIsWrittenFirstDoesNotStopTheStart)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.install("quillmoor_client_1.00"));
    ASSERT_EQ(0, qm_test::run("mkdir -p " + shell_quote(w.exe_dir + "/update_manifest.lst.tmp")));
    ASSERT_TRUE(qm_test::write_file(w.exe_dir + "/update_manifest.lst.tmp/x", "x\n"));
    ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));

    EXPECT_EQ(0, w.run(""));
    EXPECT_EQ(expected_argv("quillmoor_client_1.01"), w.booted_argv()) << w.log();
    std::string manifest = qm_test::read_file(w.exe_dir + "/update_manifest.lst");
    EXPECT_TRUE(contains(manifest, " quillmoor_client_1.01\n")) << manifest;
    EXPECT_TRUE(contains(manifest, " quillmoor_client_1.00\n")) << manifest;
}

// A folder (with a file in it) that an older launcher left at one of the
// updater's own file names, or a named pipe at the manifest (which would
// block the updater for good), stops nothing: the start moves it
// aside under a fresh name, keeping what it holds, takes the lock, updates,
// saves the manifest and boots the newest image. The next start moves
// nothing more and updates again.
TEST(LauncherRun, FoldersAndPipesLeftAtTheUpdatersFilesAreMovedAsideAndTheStartGoesOn)
{
    struct Case {
        const char* name;
        bool pipe;
    } cases[] = {
        {"update_manifest.lst", false},
        {"update_manifest.lst.tmp", false},
        {"lock.tmp", false},
        {"download.tmp", false},
        {"update_manifest.lst", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.pipe ? " as a pipe" : " as a folder"));
        LauncherWorld w;
        REQUIRE_WORLD(w);
        ASSERT_TRUE(w.install("quillmoor_client_1.00"));
        std::string at = w.exe_dir + "/" + c.name;
        if (std::string(c.name) == "update_manifest.lst") {
            ASSERT_EQ(0, unlink(at.c_str()));
        }
        if (c.pipe) {
            ASSERT_EQ(0, mkfifo(at.c_str(), 0600));
        } else {
            ASSERT_EQ(0, mkdir(at.c_str(), 0700));
            ASSERT_TRUE(qm_test::write_file(at + "/x", "kept\n"));
        }
        ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));

        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv("quillmoor_client_1.01"), w.booted_argv()) << w.log();
        EXPECT_TRUE(
            contains(qm_test::read_file(w.exe_dir + "/update_manifest.lst"), " quillmoor_client_1.01\n"));
        struct stat st;
        EXPECT_TRUE(lstat(at.c_str(), &st) != 0 || S_ISREG(st.st_mode)) << at << " is still no regular file";
        std::string moved
            = qm_test::run_output("cd " + shell_quote(w.exe_dir) + " && ls -d " + c.name + ".moved.*");
        std::vector<std::string> names;
        for (size_t from = 0, end; (end = moved.find('\n', from)) != std::string::npos; from = end + 1)
            names.push_back(moved.substr(from, end - from));
        if (names.size() != 1) {
            ADD_FAILURE() << "not one folder moved aside: " << moved;
            continue;
        }
        std::string aside = w.exe_dir + "/" + names[0];
        EXPECT_TRUE(contains(w.log(), "'" + at + "' is no regular file and was moved aside to '")) << w.log();
        if (c.pipe) {
            EXPECT_TRUE(lstat((aside + "/" + c.name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << aside;
        } else {
            EXPECT_EQ("kept\n", qm_test::read_file(aside + "/x"));
        }

        ASSERT_TRUE(w.publish({"quillmoor_client_1.02"}));
        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv("quillmoor_client_1.02"), w.booted_argv()) << w.log();
        EXPECT_EQ(
            moved, qm_test::run_output("cd " + shell_quote(w.exe_dir) + " && ls -d " + c.name + ".moved.*"));
    }
}

// A folder at launcher.cfg would keep the beta choice from ever being saved;
// a link at the lock (to a folder, or dangling) would stop every update and
// boot, or have the lock file made where it points. Each is moved aside
// with a log line, the start goes on, and the next start is as usual.
TEST(LauncherRun, FolderAtTheSettingsFileAndLinksAtTheLockAreMovedAside)
{
    struct Case {
        const char* what;
        std::string make; // shell command; CFG and EXE stand for the folders, HOME for the home
        std::string at;   // what is moved aside, under CFG
    } cases[] = {
        {"a folder at launcher.cfg", "mkdir CFG/launcher.cfg && echo kept >CFG/launcher.cfg/x",
            "launcher.cfg"},
        {"a link to a folder at the lock", "mkdir HOME/d && ln -s HOME/d EXE/lock.tmp",
            "executables/lock.tmp"},
        {"a dangling link at the lock", "ln -s HOME/planted EXE/lock.tmp", "executables/lock.tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        ASSERT_TRUE(w.install("quillmoor_client_1.00"));
        ASSERT_TRUE(w.publish({"quillmoor_client_1.02_beta", "quillmoor_client_1.01"}));
        std::string cmd = c.make;
        for (const char* key : {"CFG", "EXE", "HOME"}) {
            std::string value = std::string(key) == "CFG" ? w.cfg
                : std::string(key) == "EXE"               ? w.exe_dir
                                                          : w.home;
            for (size_t at = cmd.find(key); at != std::string::npos; at = cmd.find(key, at + value.size()))
                cmd.replace(at, strlen(key), shell_quote(value));
        }
        ASSERT_EQ(0, qm_test::run(cmd));
        std::string at = w.cfg + "/" + c.at;

        EXPECT_EQ(0, w.run("-b"));
        EXPECT_EQ(expected_argv("quillmoor_client_1.02_beta"), w.booted_argv()) << w.log();
        EXPECT_TRUE(contains(w.settings(), "<beta_test_enable>1</beta_test_enable>")) << w.log();
        EXPECT_TRUE(
            contains(w.log(), "'" + at + "' is no regular file and was moved aside to '" + at + ".moved."))
            << w.log();
        EXPECT_FALSE(qm_test::file_exists(w.home + "/planted"));
        EXPECT_EQ(0,
            qm_test::run(
                "test -e " + shell_quote(at) + ".moved.*/x -o -L " + shell_quote(at) + ".moved.*/lock.tmp"));

        ASSERT_TRUE(w.publish({"quillmoor_client_1.03"}));
        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv("quillmoor_client_1.03"), w.booted_argv()) << w.log();
        EXPECT_TRUE(contains(w.settings(), "<beta_test_enable>1</beta_test_enable>"));
    }
}

// A home folder the launcher refuses: the debug log of the folder it takes
// instead says which candidate was refused, why, and which folder it took,
// and the start goes on from there.
TEST(LauncherRun, RefusedHomeFolderIsNamedInTheLogWithItsReason)
{
    struct Case {
        const char* what;
        std::string make; // shell command; HOME stands for the home folder
        std::string home_var;
        std::string reason;
    } cases[] = {
        {"writable by the group", "mkdir -m 0770 HOME/.Quillmoor", "", "others can write it"},
        {"a link", "mkdir HOME/real && ln -s real HOME/.Quillmoor", "", "it is a symbolic link"},
        {"HOME naming a file", "echo x >HOME/file", "/file", "it cannot be created (Not a directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
        std::string cmd = c.make;
        for (size_t at = cmd.find("HOME"); at != std::string::npos; at = cmd.find("HOME", at + w.home.size()))
            cmd.replace(at, 4, shell_quote(w.home));
        ASSERT_EQ(0, qm_test::run(cmd));
        w.home += c.home_var;

        EXPECT_EQ(0, w.run(""));
        std::string log = qm_test::read_file(w.dir.file(".Quillmoor/brennet_launcher_log.txt"));
        EXPECT_EQ(expected_argv("quillmoor_client_1.01"), w.booted_argv()) << log;
        EXPECT_TRUE(contains(log,
            "Config directory '" + w.home + "/.Quillmoor' refused: " + c.reason
                + "; using '.Quillmoor' instead.\n"))
            << log;
    }
}

// Every folder from the root down to the home's .Quillmoor counts: above the
// home, a folder another user owns or can write without the sticky bit (or
// a link he planted) would let him swap the home for his own while the
// launcher starts, and give the player his settings. Such a home is refused:
// the log of the folder taken instead names the folder and why, and the
// start goes on there with the defaults. A sticky folder, as /tmp is, passes.
TEST(LauncherRun, HomeBelowAFolderAnotherUserCanChangeIsRefused)
{
    struct Case {
        const char* what;
        std::string make;   // shell command; SHARED stands for the folder above the home
        std::string home;   // HOME, below SHARED
        bool needs_root;    // gives something away to another user
        std::string reason; // "" when the home is taken
    } cases[] = {
        {"the control: root's folder", "chmod 0755 SHARED", "SHARED/home", false, ""},
        {"writable by all without the sticky bit", "chmod 0777 SHARED", "SHARED/home", false,
            "its folder 'SHARED' can be written by others and has no sticky bit"},
        {"writable by all with the sticky bit", "chmod 01777 SHARED", "SHARED/home", false, ""},
        {"owned by another user", "chown 65534 SHARED", "SHARED/home", true,
            "its folder 'SHARED' belongs to another user"},
        {"a link another user planted in a sticky folder",
            "chmod 01777 SHARED && mv SHARED/home SHARED/real && ln -s real SHARED/home && chown -h 65534 "
            "SHARED/home",
            "SHARED/home", true, "'SHARED/home' on its path is a link of another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0)
            continue; // only root can give a folder or link away
        LauncherWorld w;
        REQUIRE_WORLD(w);
        ASSERT_TRUE(w.publish({"quillmoor_client_1.02_beta", "quillmoor_client_1.01"}));
        std::string shared = w.dir.file("shared");
        auto put = [&](std::string text) {
            for (size_t at = text.find("SHARED"); at != std::string::npos;
                 at = text.find("SHARED", at + shared.size()))
                text.replace(at, 6, shared);
            return text;
        };
        // The player's own settings in the home: beta-test mode on.
        std::string home = put(c.home);
        ASSERT_EQ(0, qm_test::run("mkdir -p " + shell_quote(home + "/.Quillmoor")));
        ASSERT_TRUE(qm_test::write_file(home + "/.Quillmoor/launcher.cfg",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<launcher_config>\n"
            "  <launcher_version>1.098-gtk-rc4</launcher_version>\n"
            "  <beta_test_enable>1</beta_test_enable>\n</launcher_config>\n"));
        ASSERT_EQ(0, qm_test::run(put(c.make)));
        ASSERT_EQ(0, chmod(w.dir.path().c_str(), 0755));
        w.home = home;

        EXPECT_EQ(0, w.run(""));
        if (c.reason.empty()) {
            std::string log = qm_test::read_file(home + "/.Quillmoor/brennet_launcher_log.txt");
            EXPECT_EQ(expected_argv("quillmoor_client_1.02_beta"), w.booted_argv()) << log;
            EXPECT_FALSE(qm_test::file_exists(w.dir.file(".Quillmoor")));
            continue;
        }
        std::string log = qm_test::read_file(w.dir.file(".Quillmoor/brennet_launcher_log.txt"));
        EXPECT_EQ(expected_argv("quillmoor_client_1.01"), w.booted_argv()) << log;
        EXPECT_TRUE(contains(log,
            "Config directory '" + home + "/.Quillmoor' refused: " + put(c.reason)
                + "; using '.Quillmoor' instead.\n"))
            << log;
        EXPECT_TRUE(contains(qm_test::read_file(w.dir.file(".Quillmoor/launcher.cfg")),
            "<beta_test_enable>0</beta_test_enable>"));
    }
}

// A small compressed list that inflates to two million records is refused
// with a log line and the installed image boots; a list naming one image
// 3000 times (its local copy of the wrong size forces each record) fetches
// it once. The next start against a good server installs and boots the
// newest image.
TEST(LauncherRun, HugeOrRepetitiveListsNeitherExhaustTheLauncherNorRepeatDownloads)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.install("quillmoor_client_1.00"));
    ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
    const char* script = "import sys, zlib\n"
                         "line = sys.argv[2].encode() + b'\\n'\n"
                         "n = int(sys.argv[3])\n"
                         "c = zlib.compressobj(9, zlib.DEFLATED, 31)\n"
                         "out = open(sys.argv[1], 'wb')\n"
                         "for _ in range(n // 1000):\n"
                         "    out.write(c.compress(line * 1000))\n"
                         "out.write(c.flush())\n";
    auto repeated_list = [&](const std::string& one_line, long copies) {
        return qm_test::run("python3 -c " + shell_quote(script) + " " + shell_quote(w.serve + "/" + kList)
                   + " " + shell_quote(one_line) + " " + std::to_string(copies))
            == 0;
    };
    std::string image = w.serve + "/quillmoor_client_1.01";
    char size[32];
    snprintf(size, sizeof size, "%10d", (int)qm_test::read_file(image).size());
    std::string record = qm_test::sha256_of_file(image) + " " + size + " quillmoor_client_1.01";

    ASSERT_TRUE(repeated_list(record, 2000000));
    EXPECT_EQ(0, w.run(""));
    EXPECT_EQ(expected_argv("quillmoor_client_1.00"), w.booted_argv()) << w.log();
    EXPECT_TRUE(contains(w.log(), "the list holds more than 200000 records, refused.")) << w.log();

    // The image is there with other bytes than listed: every copy of its
    // record would force a download.
    ASSERT_TRUE(qm_test::write_file(w.exe_dir + "/quillmoor_client_1.01", "old bytes"));
    ASSERT_TRUE(repeated_list(record, 3000));
    EXPECT_EQ(0, w.run(""));
    EXPECT_EQ(expected_argv("quillmoor_client_1.01"), w.booted_argv()) << w.log();
    std::string access = qm_test::read_file(w.dir.file("server") + "/nginx/access.log");
    size_t gets = 0;
    for (size_t at = access.find("/quillmoor_client_1.01 "); at != std::string::npos;
         at = access.find("/quillmoor_client_1.01 ", at + 1))
        gets++;
    EXPECT_EQ(1u, gets) << access.substr(0, 2000);

    ASSERT_TRUE(w.publish({"quillmoor_client_1.02"}));
    EXPECT_EQ(0, w.run(""));
    EXPECT_EQ(expected_argv("quillmoor_client_1.02"), w.booted_argv()) << w.log();
}

// A list made of several gzip members (`cat a.gz b.gz`, read whole by
// gzip -dc): the image listed in the second member is fetched and booted.
TEST(LauncherRun, ListOfSeveralGzipMembersIsReadWhole)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    ASSERT_TRUE(w.install("quillmoor_client_1.00"));
    ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
    std::string list = w.serve + "/" + kList;
    ASSERT_EQ(0,
        qm_test::run("{ printf '# client images\\n' | gzip -n; cat " + shell_quote(list) + "; } >"
            + shell_quote(list + ".new") + " && mv " + shell_quote(list + ".new") + " " + shell_quote(list)));

    EXPECT_EQ(0, w.run(""));
    EXPECT_EQ(expected_argv("quillmoor_client_1.01"), w.booted_argv()) << w.log();
}

// An executables folder that another account could write (or that is no
// folder of this user): nothing is downloaded into it, a link planted at
// download.tmp is never written through, and nothing is booted from it.
// Once the player mends the folder, the next start installs and boots the
// newest image.
TEST(LauncherRun, ExecutablesFolderOthersCanChangeIsNeitherUpdatedNorBooted)
{
    struct Case {
        const char* what;
        std::string spoil, mend; // shell commands; EXE stands for the folder
    } cases[] = {
        {"writable by all", "chmod 0777 EXE", "chmod 0700 EXE"},
        {"writable by its group", "chmod 0770 EXE", "chmod 0700 EXE"},
        {"writable by others", "chmod 0703 EXE", "chmod 0700 EXE"},
        {"owned by another user", "chown 65534 EXE", "chown 0 EXE"},
        {"a link to a folder", "mv EXE EXE.real && ln -s EXE.real EXE", "rm EXE && mv EXE.real EXE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        if (std::string(c.what) == "owned by another user" && geteuid() != 0)
            continue;
        auto shell = [&](std::string cmd) {
            for (size_t at = cmd.find("EXE"); at != std::string::npos; at = cmd.find("EXE", at))
                cmd.replace(at, 3, shell_quote(w.exe_dir));
            return qm_test::run(cmd);
        };
        ASSERT_TRUE(w.install("quillmoor_client_1.00"));
        ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
        std::string victim = w.home + "/notes.txt";
        ASSERT_TRUE(qm_test::write_file(victim, "the player's own notes\n"));
        ASSERT_EQ(0, symlink(victim.c_str(), (w.exe_dir + "/download.tmp").c_str()));
        // Nor is the lock opened there: a link planted at its name makes
        // nothing where it points.
        ASSERT_EQ(0, symlink((w.home + "/planted").c_str(), (w.exe_dir + "/lock.tmp").c_str()));
        ASSERT_EQ(0, shell(c.spoil));

        EXPECT_EQ(0, w.run(""));
        EXPECT_TRUE(w.recorded().empty()) << w.log();
        EXPECT_EQ("the player's own notes\n", qm_test::read_file(victim));
        EXPECT_FALSE(qm_test::file_exists(w.exe_dir + "/quillmoor_client_1.01"));
        EXPECT_TRUE(
            contains(w.log(), "must be a folder of this user that no one else can write, aborting update."))
            << w.log();
        EXPECT_TRUE(contains(w.log(), "Sorry, no executables found - cannot start game.\n")) << w.log();
        EXPECT_FALSE(qm_test::file_exists(w.home + "/planted"));

        ASSERT_EQ(0, shell(c.mend));
        ASSERT_EQ(0, unlink((w.exe_dir + "/download.tmp").c_str()));
        ASSERT_EQ(0, unlink((w.exe_dir + "/lock.tmp").c_str()));
        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv("quillmoor_client_1.01"), w.booted_argv()) << w.log();
        EXPECT_EQ("the player's own notes\n", qm_test::read_file(victim));
    }
}

// A named pipe at launcher.cfg or bootname.txt blocks nothing: it is refused
// with a log line and replaced by a regular file; a link at bootname.txt is
// replaced, never written through. The next start boots the newest image.
TEST(LauncherRun, PipesAndLinksAtPrivateFilesNeitherBlockNorRedirect)
{
    struct Case {
        const char* file;
        bool link;
        const char* log;
    } cases[] = {
        {"launcher.cfg", false, "Unable to load system config - config file '"},
        {"bootname.txt", false, "read_crash_detect_file(), '"},
        {"bootname.txt", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.link ? " as a link" : " as a pipe"));
        LauncherWorld w;
        REQUIRE_WORLD(w);
        ASSERT_TRUE(w.install("quillmoor_client_1.00"));
        ASSERT_TRUE(w.publish({"quillmoor_client_1.01"}));
        std::string at = w.cfg + "/" + c.file;
        std::string victim = w.home + "/notes.txt";
        ASSERT_TRUE(qm_test::write_file(victim, "the player's own notes\n"));
        if (c.link) {
            ASSERT_EQ(0, symlink(victim.c_str(), at.c_str()));
        } else {
            ASSERT_EQ(0, mkfifo(at.c_str(), 0600));
        }

        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv("quillmoor_client_1.01"), w.booted_argv()) << w.log();
        EXPECT_TRUE(contains(w.log(), c.log)) << w.log();
        // Checked before anything reads it: a pipe left there would block
        // the test itself.
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            ADD_FAILURE() << at << " is no regular file after the run";
            continue;
        }
        EXPECT_EQ("the player's own notes\n", qm_test::read_file(victim));
        EXPECT_EQ("quillmoor_client_1.01\n", w.bootname());
        EXPECT_TRUE(contains(w.settings(), "<launcher_version>1.098-gtk-rc4</launcher_version>"));

        ASSERT_TRUE(w.publish({"quillmoor_client_1.02"}));
        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv("quillmoor_client_1.02"), w.booted_argv()) << w.log();
    }
}

namespace {

const char* const kSettingsHeader = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
const char* const kSettingsBody = "<launcher_config>\n"
                                  "  <launcher_version>1.098-gtk-rc4</launcher_version>\n"
                                  "  <beta_test_enable>1</beta_test_enable>\n";

std::string repeated(const std::string& piece, size_t bytes)
{
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes)
        out += piece;
    return out;
}

} // namespace

// A hostile launcher.cfg neither exhausts the launcher nor floods its debug
// log: 10 MB of nested elements after the settings are given up with one
// message within a 1.5 GB address space (the defaults are used and the file
// written anew), and 7 MB of mismatched tags around valid settings add a
// few lines to the log and keep the beta choice.
TEST(LauncherRun, HostileSettingsFilesAreReadWithinBoundedMemoryAndLog)
{
    struct Case {
        const char* what;
        std::string content;
        std::string booted;
        std::vector<std::string> log_has;
        bool rewritten;
    } cases[] = {
        {"deep nesting",
            std::string(kSettingsHeader) + kSettingsBody + "</launcher_config>\n<x>"
                + repeated("<a>", 10 << 20),
            "quillmoor_client_1.01",
            {"elements nested too deep, giving up.\n", "file refused, using the defaults.\n"}, true},
        {"mismatched tags",
            std::string(kSettingsHeader) + kSettingsBody + repeated("<a></b>", 3 << 20)
                + "</launcher_config>\n" + repeated("<a></b>", 4 << 20),
            "quillmoor_client_1.02_beta", {"more warnings about this document not logged.\n"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        ASSERT_TRUE(w.publish({"quillmoor_client_1.02_beta", "quillmoor_client_1.01"}));
        qm_test::run("mkdir -p " + shell_quote(w.cfg));
        ASSERT_TRUE(qm_test::write_file(w.cfg + "/launcher.cfg", c.content));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A sanitizer's shadow memory needs more address space than any limit.
        w.shell_prefix = "ulimit -v 1500000 && ";
#endif
        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv(c.booted), w.booted_argv()) << w.log().substr(0, 4000);
        std::string log = w.log();
        for (const std::string& t : c.log_has)
            EXPECT_TRUE(contains(log, t)) << t << " in:\n" << log.substr(0, 4000);
        EXPECT_LT(log.size(), 16384u) << log.substr(0, 4000);
        if (c.rewritten) {
            EXPECT_TRUE(contains(w.settings(), "<beta_test_enable>0</beta_test_enable>")) << w.settings();
        } else {
            EXPECT_TRUE(w.settings() == c.content) << "the settings file was rewritten";
        }
    }
}

// Forms of launcher.cfg the reader takes keep the beta choice they hold:
// comments and a declaration, the whole document on the declaration's
// line, a file cut just before the end of its root (written anew), and a
// version refused for its line ends (only the version takes its default,
// and the file is written anew).
TEST(LauncherRun, SettingsFormsTheReaderTakesKeepTheBetaChoice)
{
    const std::string version = "<launcher_version>1.098-gtk-rc4</launcher_version>";
    const std::string beta = "<beta_test_enable>1</beta_test_enable>";
    struct Case {
        const char* what;
        std::string content;
        bool rewritten;
    } cases[] = {
        {"comments and a declaration",
            std::string(kSettingsHeader)
                + "<!DOCTYPE launcher_config>\n<!-- the player's -->\n<launcher_config>" + "<!-- version -->"
                + version + beta + "</launcher_config>\n",
            false},
        {"one line",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><launcher_config>" + version + beta
                + "</launcher_config>",
            false},
        {"cut before the root's end", std::string(kSettingsHeader) + kSettingsBody, true},
        {"version over lines",
            std::string(kSettingsHeader) + "<launcher_config>\n<launcher_version>\n1.098-gtk-rc4\n"
                + "</launcher_version>\n" + beta + "\n</launcher_config>\n",
            true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        ASSERT_TRUE(w.publish({"quillmoor_client_1.02_beta", "quillmoor_client_1.01"}));
        qm_test::run("mkdir -p " + shell_quote(w.cfg));
        ASSERT_TRUE(qm_test::write_file(w.cfg + "/launcher.cfg", c.content));
        EXPECT_EQ(0, w.run(""));
        EXPECT_EQ(expected_argv("quillmoor_client_1.02_beta"), w.booted_argv()) << w.log();
        if (c.rewritten) {
            EXPECT_TRUE(contains(w.settings(), "<beta_test_enable>1</beta_test_enable>")) << w.settings();
            EXPECT_TRUE(contains(w.settings(), version)) << w.settings();
        } else {
            EXPECT_EQ(c.content, w.settings());
        }
    }
}

namespace {

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Listed {
    long long size;
    std::string hash;
};

// The records of the manifest file at `path` ("hash size name" lines after
// comment and blank lines), by name. False when a line is no record.
bool read_manifest(const std::string& path, std::map<std::string, Listed>* out)
{
    std::string text = qm_test::read_file(path);
    for (size_t from = 0, end; from < text.size(); from = end + 1) {
        end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(from, end - from);
        if (line.empty() || line[0] == '#')
            continue;
        size_t blank = line.find(' ');
        if (blank == std::string::npos)
            return false;
        size_t digits = line.find_first_not_of(' ', blank);
        size_t after = digits == std::string::npos ? digits : line.find(' ', digits);
        if (after == std::string::npos)
            return false;
        (*out)[line.substr(after + 1)] = {atoll(line.c_str() + digits), line.substr(0, blank)};
    }
    return true;
}

} // namespace

// The launcher is killed at 20 moments spread over a two-file update in
// which both files replace listed images (the newest by a larger version,
// then an older one, each body arriving over a second): however it stops,
// every file the manifest lists is there with its size and digest, and an
// offline start boots the newest image the manifest lists. The moments are
// spread over the length of one whole run, measured first.
TEST(LauncherRun, StopAtAnyMomentOfAnUpdateLeavesWhatIsListedBootable)
{
    LauncherWorld w;
    REQUIRE_WORLD(w);
    const std::string newest = "quillmoor_client_1.01", older = "quillmoor_client_1.00";
    ASSERT_TRUE(w.install(older));
    ASSERT_TRUE(w.install(newest));
    for (const std::string& n : {newest, older}) {
        std::string p = w.serve + "/" + n;
        ASSERT_TRUE(w.make_image(p, n));
        ASSERT_TRUE(qm_test::write_file(p, qm_test::read_file(p) + std::string(3000, 'n')));
    }
    ASSERT_TRUE(w.publish_lines({{newest, "", ""}, {older, "", ""}}));
    std::string pristine = w.dir.file("pristine");
    ASSERT_EQ(0, qm_test::run("cp -a " + shell_quote(w.exe_dir) + " " + shell_quote(pristine)));
    const std::string rule = " --rule /downloads/brennet_v3/";
    const std::string slow = "ok" + rule + newest + "=slow-body" + rule + older + "=slow-body";
    auto reset = [&] {
        return qm_test::run("rm -rf " + shell_quote(w.exe_dir) + " " + shell_quote(w.cfg + "/bootname.txt")
                   + " && cp -a " + shell_quote(pristine) + " " + shell_quote(w.exe_dir))
            == 0;
    };
    // Starts the launcher and waits until its process is there.
    auto start = [&](qm_test::ChildProcess& child) {
        if (!w.start(child, "", slow))
            return -1;
        pid_t pid = -1;
        wait_for([&] { return (pid = w.launcher_pid()) > 0 || w.finished(); }, 30000);
        return (int)pid;
    };

    // One whole run: both files replaced and listed, the newest booted.
    double whole;
    {
        qm_test::ChildProcess child;
        ASSERT_GT(start(child), 0);
        double began = now_s();
        ASSERT_TRUE(wait_for([&] { return w.finished(); }, 60000));
        whole = now_s() - began;
        ASSERT_EQ(expected_argv(newest), w.booted_argv()) << w.log();
        std::map<std::string, Listed> listed;
        ASSERT_TRUE(read_manifest(w.exe_dir + "/update_manifest.lst", &listed));
        EXPECT_EQ(qm_test::sha256_of_file(w.serve + "/" + newest), listed[newest].hash);
        EXPECT_EQ(qm_test::sha256_of_file(w.serve + "/" + older), listed[older].hash);
    }

    unsigned seed = (unsigned)time(nullptr);
    std::set<std::string> booted_from; // manifests an offline start has been seen to boot from
    for (int i = 0; i < 20; i++) {
        double at = whole * (i + rand_r(&seed) / (RAND_MAX + 1.0)) / 20;
        SCOPED_TRACE(
            "stopped " + std::to_string(at) + " s after the start of a " + std::to_string(whole) + " s run");
        ASSERT_TRUE(reset());
        {
            qm_test::ChildProcess child;
            int pid = start(child);
            ASSERT_GT(pid, 0);
            // Through a descriptor of the process itself: once the launcher
            // has ended its number may already belong to another process
            // (of another test), which a kill by number would hit.
            int process = (int)syscall(SYS_pidfd_open, pid, 0);
            ASSERT_GE(process, 0) << strerror(errno);
            bool ours = w.launcher_pid() == pid;
            usleep((useconds_t)(at * 1e6));
            if (ours)
                syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
            close(process);
            ASSERT_TRUE(wait_for([&] { return w.finished(); }, 60000));
        }
        std::string manifest = qm_test::read_file(w.exe_dir + "/update_manifest.lst");
        std::map<std::string, Listed> listed;
        ASSERT_TRUE(read_manifest(w.exe_dir + "/update_manifest.lst", &listed)) << manifest;
        bool as_listed = true;
        for (const auto& e : listed) {
            std::string p = w.exe_dir + "/" + e.first;
            struct stat st;
            bool same = stat(p.c_str(), &st) == 0 && st.st_size == e.second.size
                && qm_test::sha256_of_file(p) == e.second.hash;
            EXPECT_TRUE(same) << e.first << " is not as listed in:\n" << manifest;
            as_listed = as_listed && same;
        }
        std::string expected = listed.count(newest) ? newest : listed.count(older) ? older : "";
        ASSERT_NE("", expected) << "no image listed:\n" << manifest;
        // What an offline start boots follows from the manifest alone (the
        // files being as listed and bootname.txt gone): each one once.
        if (as_listed && !booted_from.insert(manifest).second)
            continue;
        unlink((w.cfg + "/bootname.txt").c_str());
        EXPECT_EQ(0, w.run("", "down"));
        EXPECT_EQ(expected_argv(expected), w.booted_argv()) << manifest << w.log();
    }
}

// The executables folder is a small tmpfs that the new image just fills:
// the manifest cannot be saved. The update run ends as failed with its
// message and the launcher boots what the manifest on disk lists: the
// installed image, beside a new one left unlisted, or the old version of
// the image that was to be replaced.
TEST(LauncherRun, FullDiskAtTheManifestSaveStillBootsWhatIsListed)
{
    struct Case {
        const char* what;
        std::vector<std::string> installed;
        std::string booted;
    } cases[] = {
        {"a new image", {"quillmoor_client_1.00"}, "quillmoor_client_1.00"},
        {"a replaced image", {"quillmoor_client_1.00", "quillmoor_client_1.01"}, "quillmoor_client_1.01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LauncherWorld w;
        REQUIRE_WORLD(w);
        for (const std::string& n : c.installed)
            ASSERT_TRUE(w.install(n));
        std::string served = w.serve + "/quillmoor_client_1.01";
        ASSERT_TRUE(w.make_image(served, "quillmoor_client_1.01"));
        ASSERT_TRUE(qm_test::write_file(served, qm_test::read_file(served) + std::string(5000, 'n')));
        ASSERT_TRUE(w.publish_lines({{"quillmoor_client_1.01", "", ""}}));
        long size = (long)qm_test::read_file(served).size();
        std::string exe = shell_quote(w.exe_dir), stage = shell_quote(w.dir.file("stage"));
        std::string after = w.dir.file("after");
        // Inside the launcher's private mount namespace: the folder moves
        // onto a tmpfs, filled so that only the new image fits.
        w.shell_prefix = "cp -a " + exe + " " + stage + " && mount -t tmpfs -o size=1m tmpfs " + exe
            + " && cp -a " + stage + "/. " + exe + " && free=$(($(stat -f -c '%a*%S' " + exe
            + "))) && dd if=/dev/zero of=" + exe + "/filler bs=4096 count=$(((free - (" + std::to_string(size)
            + " + 4095) / 4096 * 4096) / 4096)) 2>/dev/null && ";
        w.shell_suffix = "mkdir -p " + shell_quote(after) + " && cp -a " + exe + "/. " + shell_quote(after);

        EXPECT_EQ(0, w.run(""));
        if (!qm_test::file_exists(after + "/filler"))
            QM_SKIP_MISSING("a tmpfs in the launcher's private mount namespace");
        EXPECT_EQ(expected_argv(c.booted), w.booted_argv()) << w.log();
        EXPECT_TRUE(contains(w.log(), "Error - unable to save manifest file.  Bailing out.\n")) << w.log();
        std::map<std::string, Listed> listed;
        ASSERT_TRUE(read_manifest(after + "/update_manifest.lst", &listed));
        EXPECT_EQ(c.installed.size(), listed.size());
        for (const std::string& n : c.installed) {
            EXPECT_EQ(listed[n].hash, qm_test::sha256_of_file(after + "/" + n)) << n;
            EXPECT_EQ(qm_test::read_file(w.exe_dir + "/" + n), qm_test::read_file(after + "/" + n)) << n;
        }
    }
}
