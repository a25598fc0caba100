// A container of one child that asks for exactly the size it was given and hands its whole
// allocation to the child, so the child's own wishes never reach the toplevel. A size request
// on the web view would only be a minimum: its natural size follows the page's layout.
#pragma once

#include <gtk/gtk.h>

namespace dictella::linux_platform {

// GTK thread. A floating reference, like every new widget.
GtkWidget *fixed_size_bin_new(int width, int height);

}  // namespace dictella::linux_platform
