// How the desktop recognises the shell: the program class its windows carry, which links
// them to the installed desktop entry, and the themed application icon.
#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "platform/platform.h"

namespace dictella::linux_platform {

// Names the program and its window class after the application identifier. The name must be
// set before GTK starts, the class after it, so it is called on both sides of gtk_init.
void name_program_before_gtk();
void name_window_class_after_gtk();

// The icon's pixels as an image; null when they do not fill its width and height. The caller
// releases it.
GdkPixbuf *icon_pixbuf(const Icon &icon);

// The themed application icon at every size the theme has; the built-in `fallback` when the
// theme has none (a run from the build tree).
void set_window_icon(GtkWindow *window, const std::optional<Icon> &fallback);

}  // namespace dictella::linux_platform
