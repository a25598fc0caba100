/*
 * Ties the program to its installed desktop entry by using one identifier as program name, window
 * class and icon name. The window icon comes from the theme when it has one, otherwise from raw
 * RGBA pixels.
 */
#include "platform/linux/desktop_identity.h"

#include "platform/posix/folders.h"

namespace dictella::linux_platform {

void name_program_before_gtk() {
    g_set_prgname(posix::kAppIdentifier);
}

void name_window_class_after_gtk() {
    // GTK's own default would capitalise the first letter and miss the desktop entry's
    // StartupWMClass.
    gdk_set_program_class(posix::kAppIdentifier);
}

GdkPixbuf *icon_pixbuf(const Icon &icon) {
    // A 32 by 32 icon must hold exactly 32 * 32 * 4 = 4096 bytes, as the pixbuf reads rows of
    // width * 4 bytes without checking.
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != size_t(icon.width) * icon.height * 4) {
        return nullptr;
    }
    // Copies the pixels, so the pixbuf may outlive `icon`.
    GBytes *bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height), int(icon.width) * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

void set_window_icon(GtkWindow *window, const std::optional<Icon> &fallback) {
    GtkIconTheme *theme = gtk_icon_theme_get_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)));
    if (theme && gtk_icon_theme_has_icon(theme, posix::kAppIdentifier)) {
        gtk_window_set_icon_name(window, posix::kAppIdentifier);
        return;
    }
    GdkPixbuf *pixbuf = fallback ? icon_pixbuf(*fallback) : nullptr;
    if (!pixbuf) return;
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
}

}  // namespace dictella::linux_platform
