// Xlib for the platform's files. Xlib defines `Status` as a macro, which would rename the
// shell's own Status type in every header that follows; it is undone here.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#undef Status
