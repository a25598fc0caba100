// The HUD window's hints under a real window manager and compositor, global shortcuts pressed
// through the X server, and Ctrl+V pasting the clipboard into another window.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/setup.h"
#include "gui_harness.h"
#include "platform/linux/x11.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::gui_test {
namespace {

namespace fs = std::filesystem;

// The output is returned as the tool prints it, with its line end. Comparisons with a window
// number must add "\n".
std::string active_window() {
    return run_tool("xdotool", {"getactivewindow"}).out;
}

// The colour of one pixel of the screen as the compositor shows it, as "#RRGGBB".
std::string screen_pixel(int x, int y) {
    auto shot = run_tool(
        "import", {"-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                   "-depth", "8", "txt:-"});
    auto hash = shot.out.rfind('#');  // after the header comment
    // Seven characters are the "#" and six hex digits. Without a "#" the tool's whole output is
    // returned, which matches no colour and shows up in the failure message.
    return hash == std::string::npos ? shot.out : shot.out.substr(hash, 7);
}

fs::path write_page(const std::string &name, const std::string &html) {
    // Made on the first call and shared by later ones, so a page written again under the same name
    // replaces the earlier one.
    static const testing::ScratchDir pages("dictella-gui");
    fs::path page = pages / name;
    std::ofstream(page) << html;
    return page;
}

// A plain GTK window with a text entry, standing for the program the user types in.
struct EntryWindow {
    GtkWidget *window;
    GtkWidget *entry;
    unsigned long xid = 0;

    EntryWindow() {
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), "Dictella test editor");
        gtk_window_set_default_size(GTK_WINDOW(window), 500, 120);
        gtk_window_move(GTK_WINDOW(window), 100, 600);
        entry = gtk_entry_new();
        gtk_container_add(GTK_CONTAINER(window), entry);
        gtk_widget_show_all(window);
        // The X window exists only after the widgets are shown, so the lookup by title comes after
        // gtk_widget_show_all().
        xid = find_x_window("Dictella test editor");
        // A window manager may ignore a request for focus that carries an old time. Asking the X
        // server for its current time makes this one count as fresh, and that needs the window to
        // be realised already.
        gtk_window_present_with_time(GTK_WINDOW(window),
                                     gdk_x11_get_server_time(gtk_widget_get_window(window)));
    }
    // The entry is a child of the window and is destroyed with it.
    ~EntryWindow() { gtk_widget_destroy(window); }
    // Both are needed: the window must be the active one, and the entry must be the widget inside
    // it that gets the keys.
    bool focused() {
        return gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_has_focus(entry);
    }
    std::string text() { return gtk_entry_get_text(GTK_ENTRY(entry)); }
};

class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override { gui(); }  // GTK is initialised with the application
    // Runs even when an ASSERT has ended the test early. Shortcut handlers refer to locals of the
    // test that registered them, so none may stay bound for the next test.
    void TearDown() override {
        for (const char *label : {"main", "hud"}) close_window(label);
        for (const auto &page : pages_) fs::remove(page);
        EXPECT_TRUE(gui().app->shortcuts().unregister_all());
    }

    std::shared_ptr<Window> build(WindowOptions options) {
        auto window = gui().app->build_window(options);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. Callers check the null pointer instead.
        EXPECT_TRUE(window.is_ok()) << window.error();
        return window ? *window : nullptr;
    }

    // The HUD as the application builds it, so that the window manager is tested with the
    // options the user gets.
    WindowOptions hud_options(const fs::path &page) {
        return hud_window_options("file://" + page.string());
    }

    std::vector<fs::path> pages_;
};

TEST_F(DesktopTest, HudWindowMapsWithItsHintsWithoutTakingTheFocus) {
    // Beneath the HUD: a window whose page is solid red. The HUD page is transparent except
    // for a blue square in its top-left corner.
    pages_.push_back(
        write_page("red.html", "<html style='background:#ff0000'><body></body></html>"));
    pages_.push_back(
        write_page("hud.html",
                   "<html style='background:transparent'><body style='margin:0'>"
                   "<div style='width:20px;height:20px;background:#0000ff'></div></body></html>"));
    WindowOptions under;
    under.label = "main";
    under.url = "file://" + pages_[0].string();
    under.title = "Dictella test under";
    under.width = 600;
    under.height = 300;
    ASSERT_TRUE(build(under));
    unsigned long under_xid = find_x_window("Dictella test under");
    ASSERT_NE(under_xid, 0u);

    EntryWindow editor;
    ASSERT_TRUE(pump_until([&] { return editor.focused(); }));
    // Taken once the editor really has the focus; this is what the active window is compared with
    // after the HUD is shown.
    const std::string typing_in = active_window();

    auto hud = build(hud_options(pages_[1]));
    ASSERT_TRUE(hud);
    auto monitor = hud->primary_monitor();
    ASSERT_TRUE(monitor.is_ok()) << monitor.error();
    ASSERT_TRUE(monitor->has_value());
    // The test needs a screen of exactly this size, without scaling.
    EXPECT_EQ((*monitor)->width, 1920);
    EXPECT_EQ((*monitor)->height, 1080);
    EXPECT_EQ((*monitor)->scale, 1.0);

    // Over the red window, whose page starts below its title bar.
    auto geometry = run_tool("xdotool", {"getwindowgeometry", std::to_string(under_xid)}).out;
    int ux = 0, uy = 0;
    // The 10 skips the label "Position: " itself. With "Position: 110,220" the HUD goes to
    // 210,320.
    ASSERT_EQ(std::sscanf(geometry.c_str() + geometry.find("Position: ") + 10, "%d,%d", &ux, &uy),
              2)
        << geometry;
    // The HUD is 204x56, so from this corner it reaches 304,156 within the lower window: inside
    // its 600x300 and clear of the title bar. Behind the transparent part there is then nothing
    // but red.
    const int hx = ux + 100, hy = uy + 100;
    ASSERT_TRUE(hud->set_position(hx, hy).is_ok());
    ASSERT_TRUE(hud->show().is_ok());
    unsigned long hud_xid = find_x_window("Dictella HUD");
    ASSERT_NE(hud_xid, 0u);

    std::string state;
    // The window manager sets these states some time after the window is mapped, so they are
    // polled for. The text last read is kept for the checks below and for the failure message.
    ASSERT_TRUE(pump_until([&] {
        state = xprop(hud_xid, "_NET_WM_STATE");
        return state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
    })) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_PAGER"), std::string::npos) << state;
    // On every workspace: openbox says so with the desktop number "all", not a sticky state.
    EXPECT_NE(xprop(hud_xid, "_NET_WM_DESKTOP").find("4294967295"), std::string::npos)
        << xprop(hud_xid, "_NET_WM_DESKTOP");
    // Four zeros mean that the window manager has put no border or title bar around the HUD.
    EXPECT_NE(xprop(hud_xid, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos)
        << xprop(hud_xid, "_NET_FRAME_EXTENTS");
    // A depth of 32 bits leaves room for an alpha channel, without which the page's transparency
    // could not reach the compositor.
    EXPECT_NE(run_tool("xwininfo", {"-id", std::to_string(hud_xid)}).out.find("Depth: 32"),
              std::string::npos);

    // Shown, yet the keyboard stays with the editor.
    pump_for(300);
    // A focus change could arrive late, which is why this is read after a pause and not right
    // after show().
    EXPECT_EQ(active_window(), typing_in);
    EXPECT_TRUE(editor.focused());

    // Where the HUD's page is transparent the red window shows through; its square is blue.
    ASSERT_TRUE(pump_until([&] { return screen_pixel(hx + 10, hy + 10) == "#0000FF"; }))
        << screen_pixel(hx + 10, hy + 10);
    // 100,30 lies outside the 20x20 square but inside the HUD. The blue pixel has been seen by
    // now, so the page is painted and one reading is enough.
    EXPECT_EQ(screen_pixel(hx + 100, hy + 30), "#FF0000");

    ASSERT_TRUE(hud->hide().is_ok());
    // Hiding is confirmed from the server's side: the WM_STATE property either says Withdrawn or
    // has been removed.
    ASSERT_TRUE(pump_until([&] {
        return xprop(hud_xid, "WM_STATE").find("Withdrawn") != std::string::npos ||
               xprop(hud_xid, "WM_STATE").find("not found") != std::string::npos;
    })) << xprop(hud_xid, "WM_STATE");
}

TEST_F(DesktopTest, RequestsFromOtherThreadsReachTheWindow) {
    pages_.push_back(write_page("hud.html", "<html><body>hud</body></html>"));
    auto hud = build(hud_options(pages_[0]));
    ASSERT_TRUE(hud);
    // The join blocks the loop thread, so both requests must return without waiting for the loop.
    // They are carried out once pump_until() lets it run.
    std::thread([hud] {
        EXPECT_TRUE(hud->set_position(300, 200));
        EXPECT_TRUE(hud->show());
    }).join();
    unsigned long xid = find_x_window("Dictella HUD");
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(pump_until([&] {
        auto geometry = run_tool("xdotool", {"getwindowgeometry", std::to_string(xid)}).out;
        return geometry.find("Position: 300,200") != std::string::npos;
    })) << run_tool("xdotool", {"getwindowgeometry", std::to_string(xid)}).out;
}

// The HUD's X window as the server has it: "WxH+X+Y".
std::string x_geometry(unsigned long xid) {
    auto info = run_tool("xwininfo", {"-id", std::to_string(xid)}).out;
    // Returns the number after a label; atoi() skips the blanks in between. A missing label gives
    // "?", so the text for a window that is gone cannot equal a real geometry.
    auto number = [&](const std::string &label) {
        auto at = info.find(label);
        return at == std::string::npos
                   ? std::string("?")
                   : std::to_string(std::atoi(info.c_str() + at + label.size()));
    };
    return number("Width: ") + "x" + number("Height: ") + "+" + number("Absolute upper-left X: ") +
           "+" + number("Absolute upper-left Y: ");
}

// A port on 127.0.0.1 where nothing listens: loads from it fail with WebKit's error page.
TEST_F(DesktopTest, HudKeepsItsSizeWhateverItsPageLaysOut) {
    pages_.push_back(write_page("huge.html",
                                "<html><body style='margin:0'><div style='width:2400px;"
                                "height:4047px;background:#00ff00'></div></body></html>"));
    const std::pair<const char *, std::string> pages[] = {
        {"a page larger than the screen", "file://" + pages_.back().string()},
        {"the web engine's error page", "http://127.0.0.1:" + std::to_string(closed_port()) + "/"},
    };
    // Both pages would pull the window out of shape if it followed its content. First the right
    // geometry is waited for; then a wait for any other geometry must run its full 3000 and fail,
    // which shows that the size held.
    for (const auto &[what, url] : pages) {
        SCOPED_TRACE(what);
        // The empty path is a placeholder: the address is replaced on the next line, and the other
        // options stay those of the real HUD.
        WindowOptions options = hud_options({});
        options.url = url;
        auto hud = build(options);
        ASSERT_TRUE(hud);
        pump_for(1500);  // built hidden, as the shell's HUD is: the page loads before it shows
        ASSERT_TRUE(hud->set_position(300, 200).is_ok());
        ASSERT_TRUE(hud->show().is_ok());
        unsigned long xid = find_x_window("Dictella HUD");
        ASSERT_NE(xid, 0u);
        ASSERT_TRUE(pump_until([&] { return x_geometry(xid) == "204x56+300+200"; }))
            << x_geometry(xid);
        // The page lays itself out after the window is mapped; the window must not follow.
        EXPECT_FALSE(pump_until([&] { return x_geometry(xid) != "204x56+300+200"; }, 3000))
            << x_geometry(xid);
        // The next round builds a window with the same label and finds it by the same title, so
        // this one has to go first.
        close_window("hud");
    }
}

struct Seen {
    std::string shortcut;
    ShortcutState state;
    // Recorded inside the handler, because the press and the release arrive on different threads.
    bool on_loop_thread;
};

TEST_F(DesktopTest, GlobalShortcutReportsOnePressAndItsRelease) {
    // The test runs on the loop thread: pump_until() and pump_for() turn the loop from here.
    const auto loop_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<Seen> seen;
    auto status = gui().app->shortcuts().register_shortcut(
        "CommandOrControl+Shift+F7", [&](const std::string &shortcut, ShortcutState state) {
            // The release is reported from another thread while the test may be reading the list,
            // hence the lock.
            std::lock_guard lock(mutex);
            seen.push_back({shortcut, state, std::this_thread::get_id() == loop_thread});
        });
    ASSERT_TRUE(status.is_ok()) << status.error();
    // Locks for a single reading. Holding the mutex while the loop is pumped would block the press
    // handler, which runs on this same thread.
    auto count = [&] {
        std::lock_guard lock(mutex);
        return seen.size();
    };

    // Held for a while: the X server repeats the key, the handler hears one press.
    ASSERT_TRUE(run_tool("xdotool", {"keydown", "ctrl+shift+F7"}).ok);
    ASSERT_TRUE(pump_until([&] { return count() == 1; }));
    // Long enough for the X server's key repeat to set in; the repeats must not be reported as
    // further presses.
    pump_for(800);
    EXPECT_EQ(count(), 1u);
    ASSERT_TRUE(run_tool("xdotool", {"keyup", "ctrl+shift+F7"}).ok);
    ASSERT_TRUE(pump_until([&] { return count() == 2; }));
    {
        // The braces end the lock before the loop is pumped again below.
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen[0].shortcut, "CommandOrControl+Shift+F7");
        EXPECT_EQ(seen[0].state, ShortcutState::Pressed);
        EXPECT_TRUE(seen[0].on_loop_thread);
        EXPECT_EQ(seen[1].state, ShortcutState::Released);
        // The release does not wait for the loop, so a handler must be ready to be called from
        // outside the loop thread.
        EXPECT_FALSE(seen[1].on_loop_thread);
    }

    // With CapsLock on the combination still counts; without Shift it does not.
    ASSERT_TRUE(run_tool("xdotool", {"key", "Caps_Lock"}).ok);
    // One full stroke adds a press and a release, so the count goes from 2 to 4.
    ASSERT_TRUE(run_tool("xdotool", {"key", "ctrl+shift+F7"}).ok);
    ASSERT_TRUE(pump_until([&] { return count() == 4; }));
    // CapsLock is a state of the X server and would outlast this test, so it is switched back
    // before going on.
    ASSERT_TRUE(run_tool("xdotool", {"key", "Caps_Lock"}).ok);
    ASSERT_TRUE(run_tool("xdotool", {"key", "ctrl+F7"}).ok);
    pump_for(300);
    EXPECT_EQ(count(), 4u);

    // Once unregistered, nothing reaches the handler.
    ASSERT_TRUE(gui().app->shortcuts().unregister("Ctrl+Shift+F7").is_ok());
    // The shortcut was removed under a different spelling from the one it was registered with, and
    // that must be enough to silence it.
    ASSERT_TRUE(run_tool("xdotool", {"key", "ctrl+shift+F7"}).ok);
    pump_for(300);
    EXPECT_EQ(count(), 4u);
    EXPECT_FALSE(gui().app->shortcuts().unregister("Ctrl+Shift+F7").is_ok());
}

TEST_F(DesktopTest, ShortcutRegistrationFailuresAreReported) {
    auto &shortcuts = gui().app->shortcuts();
    auto nothing = [](const std::string &, ShortcutState) {};
    // Modifiers alone are not a shortcut, and the message repeats the text as it was given.
    EXPECT_EQ(shortcuts.register_shortcut("Ctrl+Shift", nothing).error(),
              "the shortcut \"Ctrl+Shift\" names no key");
    ASSERT_TRUE(shortcuts.register_shortcut("Alt+F8", nothing).is_ok());
    // Letter case makes no difference, so this is the combination bound on the line above.
    EXPECT_FALSE(shortcuts.register_shortcut("alt+f8", nothing).is_ok());

    // Another program holds Ctrl+Alt+F9.
    Display *other = XOpenDisplay(nullptr);
    // Key grabs conflict between clients of the X server. A second connection counts as another
    // client, even from the same process.
    ASSERT_TRUE(other);
    KeyCode f9 = XKeysymToKeycode(other, XK_F9);
    // Control together with Mod1, which is Alt here, on the root window: the same combination that
    // is then asked for as "Ctrl+Alt+F9".
    XGrabKey(other, f9, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    // Xlib buffers requests. Without the sync our own registration could reach the server before
    // this grab and succeed.
    XSync(other, False);
    auto refused = shortcuts.register_shortcut("Ctrl+Alt+F9", nothing);
    // Closing the connection releases the grab. It comes before the ASSERT so that a failure there
    // does not leave the key held.
    XCloseDisplay(other);
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error(), "the key combination \"Ctrl+Alt+F9\" is held by another program");
    // Once the other program is gone the combination is free again.
    pump_for(100);
    EXPECT_TRUE(shortcuts.register_shortcut("Ctrl+Alt+F9", nothing).is_ok());
}

TEST_F(DesktopTest, CtrlVPastesTheClipboardIntoTheFocusedWindow) {
    EntryWindow editor;
    // The key strokes go to whichever window has the focus, so the editor must have it before they
    // are sent.
    ASSERT_TRUE(pump_until([&] { return editor.focused(); }));
    const std::string text = "Привет, мир 42";
    ASSERT_TRUE(gui().app->clipboard().write_text(text).is_ok());
    // From a thread of its own, as the paste thread does.
    std::thread([] {
        Keyboard &keys = gui().app->keyboard();
        // Control goes down before V and comes up after it; in any other order the editor would
        // not see Ctrl+V.
        keys.send_key(VirtualKey::Control, true);
        keys.send_key(VirtualKey::V, true);
        keys.send_key(VirtualKey::V, false);
        keys.send_key(VirtualKey::Control, false);
    }).join();
    // The keys and the clipboard's answer reach the entry through the loop, which stood still
    // during the join, so the text is waited for.
    ASSERT_TRUE(pump_until([&] { return editor.text() == text; })) << editor.text();

    // Another program reads the same text from the CLIPBOARD selection.
    auto read = run_tool("xclip", {"-selection", "clipboard", "-o"});
    EXPECT_TRUE(read.ok) << read.err;
    EXPECT_EQ(read.out, text);
    // These two bytes are not valid UTF-8, and such text is refused.
    EXPECT_FALSE(gui().app->clipboard().write_text(std::string("\xff\xfe", 2)).is_ok());
}

}  // namespace
}  // namespace dictella::gui_test

namespace dictella::gui_test {
namespace {

TEST_F(DesktopTest, TrayNeedsAValidIcon) {
    TrayOptions tray;
    tray.menu = {{"open", "Открыть заметки"}, {"quit", "Выйти"}};
    tray.on_menu = [](const std::string &) {};
    // One row short: 32 * 31 * 4 = 3968 bytes where 32x32 pixels of four bytes need 4096.
    tray.icon = {32, 32, std::vector<uint8_t>(32 * 31 * 4, 0)};
    EXPECT_EQ(gui().app->build_tray(tray).error(), "the tray icon has no valid image");
    // The empty pixel list does fit a size of 0x0, so the size has to be checked as well as the
    // length.
    tray.icon = {0, 0, {}};
    EXPECT_FALSE(gui().app->build_tray(tray).is_ok());
    tray.icon = {32, 32, std::vector<uint8_t>(32 * 32 * 4, 200)};
    EXPECT_TRUE(gui().app->build_tray(tray).is_ok());
    // A second tray replaces the first.
    EXPECT_TRUE(gui().app->build_tray(tray).is_ok());
}

// The menu's items as GTK holds them, by their text.
GtkMenuItem *tray_item(const std::string &text) {
    GtkMenuItem *found = nullptr;
    // GTK puts a menu into a popup window of its own, so the tray's menu is found as the child of
    // one of the toplevels. The list belongs to the caller, the windows in it do not.
    GList *toplevels = gtk_window_list_toplevels();
    for (GList *l = toplevels; l && !found; l = l->next) {
        GtkWidget *child = gtk_bin_get_child(GTK_BIN(l->data));
        // Other windows of the test program are in the list too, with no child or with one that is
        // not a menu.
        if (!child || !GTK_IS_MENU(child)) continue;
        GList *items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList *i = items; i; i = i->next) {
            if (GTK_IS_MENU_ITEM(i->data) &&
                text == gtk_menu_item_get_label(GTK_MENU_ITEM(i->data))) {
                found = GTK_MENU_ITEM(i->data);
            }
        }
        // Frees the list alone; the items still belong to the menu, so the pointer found stays
        // valid for as long as the menu does.
        g_list_free(items);
    }
    g_list_free(toplevels);
    return found;
}

// A property of the tray's item as a tray host reads it over the session bus.
ToolOutput tray_item_property(const std::string &property) {
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return {false, "", "no session bus"};
    // GIO shares one session connection within a process, so this unique name leads to the item of
    // this very program and not to another program's tray. It is copied before the reference is
    // given up.
    std::string name = g_dbus_connection_get_unique_name(bus);
    g_object_unref(bus);
    const std::string prefix = "node /org/ayatana/NotificationItem/";
    ToolOutput tree;
    size_t at = std::string::npos;
    // The library puts its item on the bus once its own connection is up.
    pump_until([&] {
        tree = run_tool("gdbus", {"introspect", "--session", "--dest", name, "--object-path", "/",
                                  "--recurse"});
        at = tree.out.find(prefix);
        return at != std::string::npos;
    });
    if (at == std::string::npos) return {false, "", "no item on the bus: " + tree.out + tree.err};
    // Skips "node " (5 characters) and reads up to the next blank: "node
    // /org/ayatana/NotificationItem/x {" gives "/org/ayatana/NotificationItem/x".
    std::string path = tree.out.substr(at + 5, tree.out.find(' ', at + 5) - at - 5);
    return run_tool(
        "gdbus", {"call", "--session", "--dest", name, "--object-path", path, "--method",
                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", property});
}

TEST_F(DesktopTest, TrayItemHasNeitherTitleNorTooltip) {
    TrayOptions tray;
    tray.icon = {32, 32, std::vector<uint8_t>(32 * 32 * 4, 90)};
    tray.menu = {{"quit", "Выйти"}};
    tray.on_menu = [](const std::string &) {};
    ASSERT_TRUE(gui().app->build_tray(tray).is_ok());
    auto title = tray_item_property("Title");
    ASSERT_TRUE(title.ok) << title.err;
    // The property exists and is empty; this is how gdbus prints an empty string inside its reply.
    EXPECT_EQ(title.out, "(<''>,)\n");
    auto tooltip = tray_item_property("ToolTip");
    // Here the property itself must be missing, so the call has to fail, and for that reason and
    // no other.
    EXPECT_FALSE(tooltip.ok) << tooltip.out;
    EXPECT_NE(tooltip.err.find("No such property"), std::string::npos) << tooltip.err;
}

TEST_F(DesktopTest, TrayMenuItemsReportTheirIds) {
    std::vector<std::string> chosen;
    TrayOptions tray;
    tray.icon = {32, 32, std::vector<uint8_t>(32 * 32 * 4, 120)};
    tray.menu = {{"open", "Открыть заметки"}, {"rec", "Записать голос"}, {"quit", "Выйти"}};
    tray.on_menu = [&](const std::string &id) { chosen.push_back(id); };
    ASSERT_TRUE(gui().app->build_tray(tray).is_ok());
    // Chosen in another order than the menu has, so that an id taken from the wrong item would
    // show.
    for (const char *text : {"Выйти", "Открыть заметки", "Записать голос"}) {
        GtkMenuItem *item = tray_item(text);
        ASSERT_TRUE(item) << text;
        // Activation calls the handler before it returns, so the list can be compared without
        // pumping the loop.
        gtk_menu_item_activate(item);
    }
    EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "open", "rec"}));
}

}  // namespace
}  // namespace dictella::gui_test

namespace dictella::gui_test {
namespace {

std::string window_position(unsigned long xid) {
    auto geometry = run_tool("xdotool", {"getwindowgeometry", std::to_string(xid)}).out;
    auto at = geometry.find("Position: ");
    // "Position: " is 10 characters long and the value ends at the next blank: "Position: 400,100
    // (screen: 0)" gives "400,100". Without the label the result is empty.
    return at == std::string::npos
               ? ""
               : geometry.substr(at + 10, geometry.find(' ', at + 10) - at - 10);
}

TEST_F(DesktopTest, FirstClickReachesTheInactiveHudAndStartsADrag) {
    // The HUD starts a drag on mouse down through "hud_drag", as the service's HUD page does.
    CallLog log;
    // Declared ahead of the handler, which captures it by reference, and filled in when the window
    // is built further down.
    std::shared_ptr<Window> hud;
    gui().on_call = [&](const AppHandle &, Call call) {
        log.add(call);
        if (call.key == "hud_drag") {
            auto status = hud->start_dragging();
            // The comma rejects the call first and then returns true, the same answer as after a
            // resolve. The return also keeps the call from being settled twice.
            if (!status) return call.responder->reject(status.error()), true;
        }
        call.responder->resolve(nullptr);
        return true;
    };
    EntryWindow editor;
    ASSERT_TRUE(pump_until([&] { return editor.focused(); }));
    WindowOptions options = hud_options({});
    options.url = "index.html";
    options.own_page = true;
    // The script makes a mouse press in the page arrive here as a "hud_drag" call.
    options.init_script =
        "addEventListener('mousedown', function () { __dctApi.invoke('hud_drag', {}); });";
    hud = build(options);
    ASSERT_TRUE(hud);
    ASSERT_TRUE(hud->set_position(400, 100).is_ok());
    ASSERT_TRUE(hud->show().is_ok());
    unsigned long xid = find_x_window("Dictella HUD");
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(pump_until([&] { return window_position(xid) == "400,100"; }));
    // The page's listener has to be in place before the button goes down.
    pump_for(500);

    // One press on the inactive window: the page hears it, though the HUD was not focused.
    ASSERT_TRUE(run_tool("xdotool", {"mousemove", "450", "120", "mousedown", "1"}).ok);
    // The button stays down while the call makes its way from the page to start_dragging(). Moving
    // the pointer before that would not move the window.
    ASSERT_TRUE(pump_until([&] { return !log.named("hud_drag").empty(); }));
    pump_for(200);
    ASSERT_TRUE(run_tool("xdotool", {"mousemove", "650", "320"}).ok);
    pump_for(200);
    ASSERT_TRUE(run_tool("xdotool", {"mouseup", "1"}).ok);
    // The pointer went from 450,120 to 650,320, which is 200 in both directions, so the window
    // must go from 400,100 to 600,300.
    EXPECT_TRUE(pump_until([&] { return window_position(xid) == "600,300"; }))
        << window_position(xid);
    // The handler refers to log and hud, locals of this test, and must not be called once they are
    // gone.
    gui().on_call = nullptr;
}

TEST_F(DesktopTest, FocusAndUnminimiseRequestsReachTheWindowManager) {
    WindowOptions options;
    options.label = "main";
    options.url = "about:blank";
    options.title = "Dictella test main";
    auto main_window = build(options);
    ASSERT_TRUE(main_window);
    unsigned long xid = find_x_window("Dictella test main");
    ASSERT_NE(xid, 0u);
    EntryWindow editor;
    // The editor has to hold the focus first, or set_focus() would have nothing to prove.
    ASSERT_TRUE(pump_until([&] { return editor.focused(); }));

    ASSERT_TRUE(main_window->set_focus().is_ok());
    ASSERT_TRUE(pump_until([&] { return active_window() == std::to_string(xid) + "\n"; }))
        << active_window();

    ASSERT_TRUE(run_tool("xdotool", {"windowminimize", std::to_string(xid)}).ok);
    // The hidden state must be seen before unminimize() is called. Otherwise its absence, checked
    // afterwards, could simply mean that the window had not been minimised yet.
    ASSERT_TRUE(pump_until([&] {
        return xprop(xid, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
    }));
    ASSERT_TRUE(main_window->unminimize().is_ok());
    ASSERT_TRUE(pump_until([&] {
        return xprop(xid, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") == std::string::npos;
    })) << xprop(xid, "_NET_WM_STATE");
}

}  // namespace
}  // namespace dictella::gui_test

namespace dictella::gui_test {
namespace {

// Run with GDK_SCALE=2 (its own ctest entry): GTK then counts in units of two pixels, while
// the platform still speaks physical pixels.
TEST_F(DesktopTest, ScaledDisplayReportsPhysicalPixels) {
    const char *scale = std::getenv("GDK_SCALE");
    // GTK reads the variable when it starts, so setting it here would be too late; the test is
    // skipped in a normal run.
    if (!scale || std::string(scale) != "2") GTEST_SKIP() << "needs GDK_SCALE=2";
    pages_.push_back(write_page("hud.html", "<html><body>hud</body></html>"));
    auto hud = build(hud_options(pages_[0]));
    ASSERT_TRUE(hud);
    auto monitor = hud->primary_monitor();
    ASSERT_TRUE(monitor.is_ok() && monitor->has_value());
    // GTK itself sees 960x540 units here, and the platform has to multiply by the scale.
    EXPECT_EQ((*monitor)->width, 1920);
    EXPECT_EQ((*monitor)->height, 1080);
    EXPECT_EQ((*monitor)->scale, 2.0);
    // Both numbers are even, so they are whole GTK units (750 and 24) and come back without
    // rounding.
    ASSERT_TRUE(hud->set_position(1500, 48).is_ok());
    ASSERT_TRUE(hud->show().is_ok());
    unsigned long xid = find_x_window("Dictella HUD");
    ASSERT_NE(xid, 0u);
    EXPECT_TRUE(pump_until([&] { return window_position(xid) == "1500,48"; }))
        << window_position(xid);
    auto info = run_tool("xwininfo", {"-id", std::to_string(xid)}).out;
    EXPECT_NE(info.find("Width: 408"), std::string::npos) << info;  // 204 logical pixels
}

}  // namespace
}  // namespace dictella::gui_test

namespace dictella::gui_test {
namespace {

TEST_F(DesktopTest, PostedTasksRunOnTheLoopThreadInOrder) {
    const auto loop_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<int> order;
    bool all_on_loop = true;
    std::thread poster([&] {
        for (int i = 0; i < 50; ++i) {
            // The number is captured by value because the loop variable moves on before the task
            // runs; the rest is shared by reference.
            gui().app->post([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
                all_on_loop = all_on_loop && std::this_thread::get_id() == loop_thread;
            });
        }
    });
    // The loop does not turn during the join, so posting must not wait for a task to run. All 50
    // are queued before the first one starts.
    poster.join();
    ASSERT_TRUE(pump_until([&] {
        // Released after each check, since the posted tasks need the same mutex to add their
        // numbers.
        std::lock_guard lock(mutex);
        return order.size() == 50;
    }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(all_on_loop);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(DesktopTest, EnvironmentValuesThatAreNotUtf8CountAsAbsent) {
    setenv("DICTELLA_GUI_TEST_VALUE", "адрес", 1);
    EXPECT_EQ(gui().app->env("DICTELLA_GUI_TEST_VALUE"), "адрес");
    setenv("DICTELLA_GUI_TEST_VALUE", "", 1);
    // Set but empty is not the same as absent: the result is an empty string, not nullopt.
    EXPECT_EQ(gui().app->env("DICTELLA_GUI_TEST_VALUE"), "");
    setenv("DICTELLA_GUI_TEST_VALUE", "\xff\xfe", 1);
    // The bytes FF FE cannot occur in UTF-8. The variable is set, yet the answer is the same as
    // for one that is not.
    EXPECT_EQ(gui().app->env("DICTELLA_GUI_TEST_VALUE"), std::nullopt);
    unsetenv("DICTELLA_GUI_TEST_VALUE");
    EXPECT_EQ(gui().app->env("DICTELLA_GUI_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace dictella::gui_test
