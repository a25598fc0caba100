// Clipboard, Ctrl+V through XTest, the tray icon and whether anything can show it.
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <string>

#include "platform/linux/desktop_identity.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/linux_internal.h"
#include "platform/linux/x11.h"

namespace dictella::linux_platform {

// ---------------------------------------------------------------------------------------------
// Clipboard: the process owns the CLIPBOARD selection and serves it until something else
// takes it.

Status GtkClipboardService::write_text(const std::string &text) {
    if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
        return Status::fail("the text for the clipboard is not valid UTF-8");
    }
    return run_on_gtk<Status>([&] {
        GtkClipboard *clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (!clipboard) return Status::fail("no clipboard");
        gtk_clipboard_set_text(clipboard, text.data(), gint(text.size()));
        return Status::ok();
    });
}

// ---------------------------------------------------------------------------------------------
// Keystrokes

XTestKeyboard::~XTestKeyboard() {
    if (display_) XCloseDisplay(display_);
}

void XTestKeyboard::send_key(VirtualKey key, bool down) {
    std::lock_guard lock(mutex_);
    if (!display_) display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    KeyCode code = XKeysymToKeycode(display_, key == VirtualKey::Control ? XK_Control_L : XK_v);
    if (code == 0) return;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XFlush(display_);
}

// ---------------------------------------------------------------------------------------------
// Tray: an indicator with a menu. The indicator protocol gives the host the clicks, and hosts
// open the menu on any click; the icon handler therefore never sees one.

bool tray_host_present() {
    bool watcher = false;
    if (GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        GVariant *reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            watcher = owned;
            g_variant_unref(reply);
        }
        g_object_unref(bus);
    }
    if (watcher) return true;
    GdkDisplay *display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display *x = GDK_DISPLAY_XDISPLAY(display);
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

Tray::~Tray() {
    if (indicator_) g_object_unref(indicator_);
    if (!icon_file_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(icon_file_, ignored);
    }
}

void Tray::on_item(GtkMenuItem *item, gpointer data) {
    auto *self = static_cast<Tray *>(data);
    const char *id = static_cast<const char *>(g_object_get_data(G_OBJECT(item), "dictella-id"));
    if (id && self->options_.on_menu) self->options_.on_menu(id);
}

Status Tray::build(const TrayOptions &options, const std::filesystem::path &icon_folder) {
    GdkPixbuf *pixbuf = icon_pixbuf(options.icon);
    if (!pixbuf) return Status::fail("the tray icon has no valid image");
    options_ = options;
    // Indicators take their image from a file.
    std::error_code ignored;
    std::filesystem::create_directories(icon_folder, ignored);
    icon_file_ = icon_folder / ("dictella-tray-" + std::to_string(getpid()) + ".png");
    GError *error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, icon_file_.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = "cannot write the tray icon: ";
        text += error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return Status::fail(text);
    }

    // The item has no title. The indicator library reads an empty title as none and offers
    // the application's name instead, which falls back to the program's name: so that name is
    // empty too. Nothing else in this process shows it, since every window has a title.
    static const bool unnamed = [] {
        g_set_application_name("");
        return true;
    }();
    (void)unnamed;
    AppIndicator *indicator = app_indicator_new(posix::kAppIdentifier, icon_file_.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator, "");
    app_indicator_set_icon_full(indicator, icon_file_.c_str(), "");
    menu_ = gtk_menu_new();
    for (const auto &item : options_.menu) {
        GtkWidget *widget = gtk_menu_item_new_with_label(item.text.c_str());
        g_object_set_data_full(G_OBJECT(widget), "dictella-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(on_item), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        gtk_widget_show(widget);
    }
    app_indicator_set_menu(indicator, GTK_MENU(menu_));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = G_OBJECT(indicator);
    return Status::ok();
}

}  // namespace dictella::linux_platform
