#include "qm_xserver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <ctype.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qm_test.h"

namespace qm_test {

namespace {

const char* const kSharedSocketDir = "/tmp/.X11-unix";

long long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Stop a child: SIGTERM, up to two seconds, then SIGKILL.
void stop_child(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    long long until = now_ms() + 2000;
    while (now_ms() < until) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Run argv in a child with DISPLAY and XAUTHORITY set (when not empty) and
// its output thrown away; keep_fd stays open in the child.
pid_t spawn(const std::vector<std::string>& args, const std::string& display, const std::string& xauthority,
    int keep_fd)
{
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // In the child: a process group of its own, quiet output, and an end
    // together with the test even when the test dies without cleaning up.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(127);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    for (int fd = 3; fd < 1024; fd++)
        if (fd != keep_fd)
            close(fd);
    if (!display.empty())
        setenv("DISPLAY", display.c_str(), 1);
    if (!xauthority.empty())
        setenv("XAUTHORITY", xauthority.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// A fresh MIT-MAGIC-COOKIE-1: 16 random bytes in hex; "" when
// /dev/urandom cannot be read.
std::string make_cookie()
{
    unsigned char bytes[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    ssize_t got = read(fd, bytes, sizeof bytes);
    close(fd);
    if (got != (ssize_t)sizeof bytes)
        return "";
    std::string hex;
    for (unsigned char b : bytes) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

} // namespace

XServer::XServer(bool window_manager, int width, int height, bool tcp)
{
    // A folder of its own, removed by the destructor after the processes.
    char pattern[] = "/tmp/qmxserver.XXXXXX";
    if (mkdtemp(pattern))
        dir_ = pattern;
    width_ = width;
    height_ = height;
    if (dir_.empty())
        error_ = "cannot make a folder under /tmp";
    else if (!have_tool("Xvfb"))
        error_ = "Xvfb is not installed (Debian package xvfb)";
    else if (window_manager && !have_tool("openbox"))
        error_ = "openbox is not installed (Debian package openbox)";
    else if (window_manager && !have_tool("xprop"))
        error_ = "xprop is not installed (Debian package x11-utils)";
    else if (!have_tool("xauth"))
        error_ = "xauth is not installed (Debian package xauth)";
    else if (!write_server_cookie())
        error_ = "xauth could not write the X server's cookie under " + dir_;
    else if (!start_server(width, height, tcp))
        error_ = "Xvfb did not start";
    else if (!write_client_cookie())
        error_ = "xauth could not write the clients' cookie for " + display_;
    else if (window_manager && !start_window_manager())
        error_ = "openbox did not announce itself on " + display_;
    ok_ = error_.empty();
}

XServer::~XServer()
{
    for (pid_t pid : panel_pids_)
        stop_child(pid);
    stop_child(wm_pid_);
    stop_child(server_pid_);
    if (!dir_.empty())
        run("rm -rf '" + dir_ + "'");
    if (!socket_dir_.empty() && socket_dir_ != kSharedSocketDir)
        run("rm -rf '" + socket_dir_ + "'");
}

// The server's socket file goes into a folder of its own: Xvfb runs in a
// mount namespace where that folder stands at /tmp/.X11-unix, without a lock
// file. Another X server on the machine, even one in another PID namespace
// that takes a lock in /tmp for stale, finds nothing of this one there to
// remove or replace. Clients in this network namespace reach it through its
// abstract socket, which no other server can bind while it runs; a client in
// another network namespace gets the folder mounted at /tmp/.X11-unix
// (qm_netns_run.sh --x11). Where no mount namespace can be made, the server
// uses the shared folder as any X server does.
bool XServer::private_socket_dir()
{
    if (run("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
        return false;
    char pattern[] = "/tmp/qmx11.XXXXXX";
    if (!mkdtemp(pattern))
        return false;
    socket_dir_ = pattern;
    // As /tmp/.X11-unix is: anyone may connect, only the owner removes.
    return chmod(socket_dir_.c_str(), 01777) == 0
        && (is_dir(kSharedSocketDir)
            || (mkdir(kSharedSocketDir, 01777) == 0 && chmod(kSharedSocketDir, 01777) == 0));
}

// Only a client that shows the server's cookie may connect, so no other
// user's program reaches the test's display. The server reads the cookie
// from a file of its own before it knows its display number (it takes the
// cookie whatever display the entry names); the clients' file, which
// XAUTHORITY names, gets the entry for the display once the server runs.
// Both lie in the private folder, which only this user can read; a client
// in another network or mount namespace reads the same file.
bool XServer::write_server_cookie()
{
    cookie_ = make_cookie();
    return !cookie_.empty()
        && run("xauth -q -f '" + dir_ + "/server.xauth' add :0 . " + cookie_ + " >/dev/null 2>&1") == 0;
}

bool XServer::write_client_cookie()
{
    xauthority_ = dir_ + "/Xauthority";
    return run("xauth -q -f '" + xauthority_ + "' add " + display_ + " . " + cookie_ + " >/dev/null 2>&1")
        == 0;
}

bool XServer::start_server(int width, int height, bool tcp)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    char geometry[64];
    snprintf(geometry, sizeof geometry, "%dx%dx24", width, height);
    // -displayfd: the server takes the first free display number itself and
    // writes it to the pipe once it accepts connections.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry,
        tcp ? "-listen" : "-nolisten", "tcp", "-noreset", "-auth", dir_ + "/server.xauth"};
    if (private_socket_dir()) {
        argv.push_back("-nolock");
        argv.insert(argv.begin(),
            {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                "mount --bind \"$0\" /tmp/.X11-unix && exec \"$@\"", socket_dir_});
    } else {
        socket_dir_ = kSharedSocketDir;
    }
    server_pid_ = spawn(argv, "", "", fds[1]);
    close(fds[1]);
    if (server_pid_ < 0) {
        close(fds[0]);
        return false;
    }
    std::string number;
    long long until = now_ms() + 15000;
    while (now_ms() < until) {
        struct pollfd p = {fds[0], POLLIN, 0};
        int left = (int)(until - now_ms());
        if (poll(&p, 1, left > 0 ? left : 0) <= 0)
            break;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty())
        return false;
    display_ = ":" + number;
    return true;
}

bool XServer::start_window_manager()
{
    // Settings of our own: no desktop margins, no decorations forced on
    // undecorated windows, placement under the mouse switched off, and
    // Alt+F4 asks the focused window to close, as on a player's desktop.
    std::string rc = dir_ + "/rc.xml";
    write_file(rc,
        "<?xml version=\"1.0\"?>\n"
        "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
        "  <placement><policy>Smart</policy></placement>\n"
        "  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>\n"
        "  <desktops><number>1</number></desktops>\n"
        "  <keyboard><keybind key=\"A-F4\"><action name=\"Close\"/></keybind></keyboard>\n"
        "</openbox_config>\n");
    wm_pid_ = spawn({"openbox", "--sm-disable", "--config-file", rc}, display_, xauthority_, -1);
    if (wm_pid_ < 0)
        return false;
    // Ready once it has announced itself on the root window.
    long long until = now_ms() + 15000;
    while (now_ms() < until) {
        std::string out = run_output(env() + "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null");
        if (out.find("window id") != std::string::npos)
            return true;
        if (waitpid(wm_pid_, nullptr, WNOHANG) == wm_pid_) {
            wm_pid_ = -1;
            return false;
        }
        usleep(20000);
    }
    return false;
}

void XServer::export_display() const
{
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("XAUTHORITY", xauthority_.c_str(), 1);
}

bool XServer::screenshot(RgbImage* out) const
{
    static int count = 0;
    std::string path = dir_ + "/shot" + std::to_string(count++) + ".ppm";
    if (run(env() + "xwd -root -silent | convert xwd:- '" + path + "' 2>/dev/null") != 0)
        return false;
    bool ok = read_ppm(path, out);
    unlink(path.c_str());
    return ok;
}

bool XServer::screenshot_png(const std::string& path) const
{
    return run(env() + "xwd -root -silent | convert xwd:- 'png:" + path + "' 2>/dev/null") == 0;
}

bool XServer::set_monitors(const std::vector<Monitor>& monitors)
{
    std::string cmd;
    for (size_t i = 0; i < monitors.size(); i++) {
        const Monitor& m = monitors[i];
        char geometry[128];
        // Sizes in millimetres at about 96 dots per inch.
        snprintf(geometry, sizeof geometry, "%d/%dx%d/%d+%d+%d", m.width, m.width * 254 / 960, m.height,
            m.height * 254 / 960, m.x, m.y);
        // Xvfb has one output; the toolkit counts only a monitor that has
        // one, so the primary monitor takes it.
        cmd += env() + "xrandr --setmonitor '" + std::string(m.primary ? "*" : "") + "qm" + std::to_string(i)
            + "' " + geometry + (m.primary ? " screen" : " none") + " >/dev/null && ";
    }
    cmd += "true";
    if (run(cmd) != 0)
        return false;
    std::string list = run_output(env() + "xrandr --listmonitors 2>/dev/null");
    for (size_t i = 0; i < monitors.size(); i++)
        if (list.find("qm" + std::to_string(i) + " ") == std::string::npos)
            return false;
    return true;
}

bool XServer::add_panel(const std::string& edge, int size)
{
    if (wm_pid_ < 0)
        return false;
    // _NET_WM_STRUT_PARTIAL: left, right, top, bottom, then the start and
    // end of each strip along its edge.
    int strut[12] = {0};
    int x = 0, y = 0, w = width_, h = height_;
    if (edge == "left") {
        strut[0] = size, strut[4] = 0, strut[5] = height_ - 1, w = size;
    } else if (edge == "right") {
        strut[1] = size, strut[6] = 0, strut[7] = height_ - 1, x = width_ - size, w = size;
    } else if (edge == "top") {
        strut[2] = size, strut[8] = 0, strut[9] = width_ - 1, h = size;
    } else if (edge == "bottom") {
        strut[3] = size, strut[10] = 0, strut[11] = width_ - 1, y = height_ - size, h = size;
    } else {
        return false;
    }
    std::string name = "qmpanel" + std::to_string(panel_pids_.size());
    char geometry[64];
    snprintf(geometry, sizeof geometry, "%dx%d+%d+%d", w, h, x, y);
    pid_t pid = spawn({"xmessage", "-name", name, "-geometry", geometry, "panel"}, display_, xauthority_, -1);
    if (pid < 0)
        return false;
    panel_pids_.push_back(pid);
    std::string before = run_output(env() + "xprop -root _NET_WORKAREA 2>/dev/null");
    std::string id;
    long long until = now_ms() + 15000;
    while (id.empty() && now_ms() < until) {
        id = run_output(
            env() + "xdotool search --onlyvisible --classname '^" + name + "$' 2>/dev/null | head -n 1");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
            id.pop_back();
        if (id.empty())
            usleep(20000);
    }
    if (id.empty())
        return false;
    std::string values;
    for (int v : strut)
        values += (values.empty() ? "" : ", ") + std::to_string(v);
    if (run(env() + "xprop -id " + id + " -f _NET_WM_STRUT_PARTIAL 32c -set _NET_WM_STRUT_PARTIAL '" + values
            + "'")
        != 0)
        return false;
    while (now_ms() < until) {
        if (run_output(env() + "xprop -root _NET_WORKAREA 2>/dev/null") != before)
            return true;
        usleep(20000);
    }
    return false;
}

bool read_ppm(const std::string& path, RgbImage* out)
{
    std::string data = read_file(path);
    // Header: "P6", width, height, maxval, separated by whitespace and
    // "#" comments, then one whitespace.
    size_t pos = 0;
    auto field = [&](std::string* f) {
        for (;;) {
            while (pos < data.size() && isspace((unsigned char)data[pos]))
                pos++;
            if (pos >= data.size() || data[pos] != '#')
                break;
            while (pos < data.size() && data[pos] != '\n')
                pos++;
        }
        size_t start = pos;
        while (pos < data.size() && !isspace((unsigned char)data[pos]))
            pos++;
        *f = data.substr(start, pos - start);
        return !f->empty();
    };
    std::string magic, w, h, maxval;
    if (!field(&magic) || magic != "P6" || !field(&w) || !field(&h) || !field(&maxval) || maxval != "255")
        return false;
    pos++;
    out->width = atoi(w.c_str());
    out->height = atoi(h.c_str());
    size_t bytes = 3 * (size_t)out->width * out->height;
    if (out->width <= 0 || out->height <= 0 || data.size() - pos < bytes)
        return false;
    out->rgb.assign(data.begin() + pos, data.begin() + pos + bytes);
    return true;
}

} // namespace qm_test

// Leaks of the desktop libraries beneath the toolkit (font configuration,
// the session bus, GLib's type system) live until the process ends and are
// not the program's; LeakSanitizer asks for this list when it starts. Any
// test that uses an X server links this file.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libpango\n"
           "leak:libharfbuzz\n"
           "leak:libcairo\n";
}
