// The main window's close button under a real window manager, with the shell's own handler:
// where a tray host can bring the window back it is hidden; where none is, it is minimised,
// so that it stays in the window list and can be activated again.
#include <gio/gio.h>

#include "app/startup.h"
#include "gui_harness.h"
#include "platform/linux/x11.h"

namespace dictella::gui_test {
namespace {

// What a taskbar or a title bar's close button asks of the window manager.
void request_close(unsigned long window) {
    Display *display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // from a pager or taskbar
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XCloseDisplay(display);
}

bool listed_by_the_window_manager(unsigned long window) {
    auto list = run_tool("xprop", {"-root", "_NET_CLIENT_LIST"}).out;
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    return list.find(id) != std::string::npos;
}

class MainWindowCloseTest : public ::testing::Test {
  protected:
    void SetUp() override { gui().on_window_event = on_window_event; }
    void TearDown() override {
        gui().on_window_event = nullptr;
        close_window("main");
    }

    unsigned long open_main() {
        EXPECT_TRUE(
            gui()
                .app->build_window(own_page_window("main", "index.html", "Dictella test main"))
                .is_ok());
        unsigned long xid = find_x_window("Dictella test main");
        EXPECT_TRUE(
            pump_until([&] { return xprop(xid, "WM_STATE").find("Normal") != std::string::npos; }));
        return xid;
    }
};

TEST_F(MainWindowCloseTest, WithoutATrayHostTheWindowIsMinimisedAndComesBack) {
    unsigned long xid = open_main();
    ASSERT_NE(xid, 0u);
    request_close(xid);
    ASSERT_TRUE(pump_until([&] {
        return xprop(xid, "WM_STATE").find("Iconic") != std::string::npos;
    })) << xprop(xid, "WM_STATE");
    EXPECT_TRUE(listed_by_the_window_manager(xid));
    EXPECT_TRUE(gui().app->window("main"));

    ASSERT_TRUE(run_tool("xdotool", {"windowactivate", std::to_string(xid)}).ok);
    EXPECT_TRUE(pump_until([&] {
        return xprop(xid, "WM_STATE").find("Normal") != std::string::npos;
    })) << xprop(xid, "WM_STATE");
}

TEST_F(MainWindowCloseTest, WithATrayHostTheWindowIsHidden) {
    // A tray host announces itself by owning the watcher's name on the session bus.
    guint owner =
        g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                       G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(pump_until([] {
        return run_tool("gdbus",
                        {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                         "org.kde.StatusNotifierWatcher"})
                   .out.find("true") != std::string::npos;
    }));
    unsigned long xid = open_main();
    ASSERT_NE(xid, 0u);
    request_close(xid);
    EXPECT_TRUE(pump_until([&] { return !listed_by_the_window_manager(xid); }))
        << xprop(xid, "WM_STATE");
    EXPECT_EQ(xprop(xid, "WM_STATE").find("Iconic"), std::string::npos);
    EXPECT_TRUE(gui().app->window("main"));
    g_bus_unown_name(owner);
}

}  // namespace
}  // namespace dictella::gui_test
