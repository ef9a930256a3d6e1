// A private X server for a test: Xvfb on a display number it picks itself
// (so parallel tests never collide), open only to clients that show its
// cookie (the file env() and export_display() name in XAUTHORITY), optionally with the openbox window
// manager where focus and placement matter, and screenshots of its root
// window. Everything it starts is stopped by the destructor; every wait is
// bounded.
#ifndef QM_XSERVER_H
#define QM_XSERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace qm_test {

// RGB pixels, row by row.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    struct Px {
        int r, g, b;
        bool operator==(const Px& o) const { return r == o.r && g == o.g && b == o.b; }
        bool operator!=(const Px& o) const { return !(*this == o); }
    };
    // A pixel; (-1, -1, -1) outside the image.
    Px at(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return {-1, -1, -1};
        size_t i = 3 * ((size_t)y * width + x);
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

class XServer {
public:
    // Start Xvfb with one screen of width x height x 24 and, when asked,
    // openbox on it; with `tcp` it also listens on TCP port 6000 + N, as a
    // display forwarded over ssh does. ok() tells whether both came up,
    // error() why not.
    explicit XServer(bool window_manager = false, int width = 1024, int height = 768, bool tcp = false);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return ok_; }
    // What is missing or failed when not ok().
    const std::string& error() const { return error_; }
    // ":N", to put into DISPLAY.
    const std::string& display() const { return display_; }
    // The file of the server's cookie for clients, to put into XAUTHORITY:
    // a client without it is refused.
    const std::string& xauthority() const { return xauthority_; }
    // A shell prefix that runs a command on this display with the cookie:
    // "DISPLAY=:N XAUTHORITY='FILE' ".
    std::string env() const { return "DISPLAY=" + display_ + " XAUTHORITY='" + xauthority_ + "' "; }
    // Point this process's DISPLAY and XAUTHORITY at the server.
    void export_display() const;
    // The folder that holds the server's socket file, for a client in
    // another network namespace to mount at /tmp/.X11-unix (clients in this
    // one use the server's abstract socket).
    const std::string& socket_dir() const { return socket_dir_; }

    // The whole root window as it is on screen now (xwd, converted by
    // ImageMagick). False when the capture failed.
    bool screenshot(RgbImage* out) const;
    // The same, written as a PNG file.
    bool screenshot_png(const std::string& path) const;

    // Monitors in place of the screen's one (RandR monitors made with
    // xrandr --setmonitor); the one marked primary is the primary monitor
    // and takes the screen's only output, so it is the one the toolkit
    // reports (it leaves out monitors without an output).
    struct Monitor {
        int x, y, width, height;
        bool primary;
    };
    bool set_monitors(const std::vector<Monitor>& monitors);
    // Map a window that reserves `size` pixels along one edge of the screen
    // ("left", "right", "top" or "bottom"), as a panel does
    // (_NET_WM_STRUT_PARTIAL), and wait until the window manager's work
    // area leaves that strip out. Needs the window manager; the panel lives
    // until the server stops.
    bool add_panel(const std::string& edge, int size);

private:
    bool write_server_cookie();
    bool start_server(int width, int height, bool tcp);
    bool write_client_cookie();
    bool private_socket_dir();
    bool start_window_manager();

    bool ok_ = false;
    std::string display_;
    std::string dir_; // a private folder for captures and the openbox settings
    std::string socket_dir_;
    std::string cookie_;     // in hex
    std::string xauthority_; // the clients' cookie file
    std::string error_;
    pid_t server_pid_ = -1;
    pid_t wm_pid_ = -1;
    std::vector<pid_t> panel_pids_;
    int width_ = 0, height_ = 0; // the screen's size
};

// Read a binary PPM (P6, maxval 255) file.
bool read_ppm(const std::string& path, RgbImage* out);

} // namespace qm_test

#endif
