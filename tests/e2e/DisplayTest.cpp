// Starts where a display is named but cannot be used: the program says so and which variable to
// change, serves without a window, and a later start is told that there is no window to show.
#include "GatewardenProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A socket that accepts connections where a Wayland compositor's would be: all that the
// program looks at before it decides on a window.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 8) == 0;
    }
    ~ListeningSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    bool Ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

struct DisplayCase {
    const char* name;
    std::vector<std::string> environment;
    // Every piece must be on standard error; none of them when the list is empty.
    std::vector<std::string> said;
};

TEST(Display, UnusableDisplayIsNamedAndALaterStartHearsThereIsNoWindow)
{
    TempDir displays;
    ListeningSocket wayland(displays.File("wayland-7"));
    ASSERT_TRUE(wayland.Ok());
    const std::string waylandDisplay = "WAYLAND_DISPLAY=" + displays.File("wayland-7");
    // Display 59999 - 6000 is far above any X server a test machine runs.
    const DisplayCase rows[] = {
        {"xcb_asked_wayland_there", {"QT_QPA_PLATFORM=xcb", "DISPLAY", waylandDisplay},
         {"no usable display: QT_QPA_PLATFORM=xcb asks for X11, but DISPLAY is not set; a Wayland display",
          "set QT_QPA_PLATFORM=wayland or unset it; running without a window"}},
        {"x_display_unreachable", {"QT_QPA_PLATFORM", "DISPLAY=:53999", "WAYLAND_DISPLAY"},
         {"no usable display: DISPLAY=:53999 cannot be reached: correct DISPLAY or unset it"}},
        {"wayland_unreachable", {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY=" + displays.File("gone")},
         {"WAYLAND_DISPLAY=" + displays.File("gone") + " cannot be reached"}},
        {"no_display_named", {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}, {}},
    };
    // The daemon never looks at a display: it says nothing of one, whatever the environment.
    const bool desktop = GatewardenProcess::Name() == "gatewarden";
    for (const DisplayCase& row : rows) {
        const std::vector<std::string> said = desktop ? row.said : std::vector<std::string> {};
        GatewardenProcess server;
        server.WriteSettings();
        server.Start({}, row.environment);
        ASSERT_TRUE(server.WaitForLog(" : --- GWD v")) << row.name << ": " << server.Stderr();
        ASSERT_TRUE(TestClient(server.Port()).Ping()) << row.name << ": serves without a window";
        for (const std::string& piece : said)
            EXPECT_NE(server.Stderr().find(piece), std::string::npos) << row.name << ": " << server.Stderr();
        if (said.empty()) {
            EXPECT_EQ(server.Stderr().find("display"), std::string::npos) << row.name << ": " << server.Stderr();
        }

        // A later start meets the running one, which has no window to show.
        GatewardenProcess second;
        second.UseRuntimeDir(server.RuntimeDir());
        second.Start({}, row.environment);
        EXPECT_EQ(second.WaitForExit(), 0) << row.name;
        EXPECT_NE(second.Stderr().find("already running for this user"), std::string::npos) << second.Stderr();
        EXPECT_NE(second.Stderr().find("it runs without a window"), std::string::npos) << row.name << ": " << second.Stderr();
        EXPECT_EQ(second.Stderr().find("asked it to show its window"), std::string::npos) << second.Stderr();
    }
}

} // namespace
