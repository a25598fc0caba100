// Global shortcuts: a key grab on the root window for each combination, once per state of the
// lock keys, so that CapsLock or NumLock being on does not hide the shortcut.
#include <chrono>
#include <system_error>

#include "platform/linux/gtk_thread.h"
#include "platform/linux/linux_internal.h"
#include "platform/linux/x11.h"

namespace dictella::linux_platform {

struct X11Shortcuts::Binding {
    std::string text;  // as registered; handed to the handler
    std::string canonical;
    unsigned keycode = 0;
    unsigned modifiers = 0;
    ShortcutHandler handler;
    std::atomic<bool> held{false};
    std::atomic<bool> active{true};
};

namespace {

constexpr unsigned kRelevantModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
constexpr auto kReleasePoll = std::chrono::milliseconds(50);

unsigned find_numlock_mask(Display *display) {
    unsigned mask = 0;
    XModifierKeymap *map = XGetModifierMapping(display);
    if (!map) return Mod2Mask;
    KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (numlock && map->modifiermap[modifier * map->max_keypermod + k] == numlock) {
                mask = 1u << modifier;
            }
        }
    }
    XFreeModifiermap(map);
    return mask;
}

std::string quoted(const std::string &text) {
    return "\"" + text + "\"";
}

}  // namespace

X11Shortcuts::X11Shortcuts() {
    GdkDisplay *display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        display_ = gdk_x11_display_get_xdisplay(display);
        numlock_mask_ = find_numlock_mask(display_);
        // Held keys then repeat as presses only, which the held flag swallows.
        XkbSetDetectableAutoRepeat(display_, True, nullptr);
        gdk_window_add_filter(nullptr, filter, this);
        filtering_ = true;
    }
}

X11Shortcuts::~X11Shortcuts() {
    if (filtering_) gdk_window_remove_filter(nullptr, filter, this);
    for (auto &[canonical, binding] : bindings_) binding->active = false;
}

Status X11Shortcuts::register_shortcut(const std::string &shortcut, ShortcutHandler handler) {
    return run_on_gtk<Status>([&] { return grab(shortcut, std::move(handler)); });
}

Status X11Shortcuts::unregister(const std::string &shortcut) {
    return run_on_gtk<Status>([&] {
        auto keys = posix::parse_shortcut(shortcut);
        if (!keys) return keys.status();
        return ungrab(keys->canonical());
    });
}

Status X11Shortcuts::unregister_all() {
    return run_on_gtk<Status>([&] {
        for (auto &[canonical, binding] : bindings_) {
            binding->active = false;
            ungrab_keys(*binding);
        }
        bindings_.clear();
        return Status::ok();
    });
}

Status X11Shortcuts::grab(const std::string &shortcut, ShortcutHandler handler) {
    auto keys = posix::parse_shortcut(shortcut);
    if (!keys) return keys.status();
    if (!display_) return Status::fail("global shortcuts need an X11 display");
    std::string canonical = keys->canonical();
    if (bindings_.count(canonical)) {
        return Status::fail("the shortcut " + quoted(shortcut) + " is already registered");
    }
    KeySym keysym = XStringToKeysym(keys->keysym.c_str());
    KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display_, keysym);
    if (keycode == 0) return Status::fail("the key " + keys->key + " is not on this keyboard");

    auto binding = std::make_shared<Binding>();
    binding->text = shortcut;
    binding->canonical = canonical;
    binding->keycode = keycode;
    binding->modifiers = (keys->control ? ControlMask : 0) | (keys->shift ? ShiftMask : 0) |
                         (keys->alt ? Mod1Mask : 0) | (keys->super ? Mod4Mask : 0);
    binding->handler = std::move(handler);

    GdkDisplay *gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    ::Window root = DefaultRootWindow(display_);
    for (unsigned locks : {0u, unsigned(LockMask), numlock_mask_, LockMask | numlock_mask_}) {
        XGrabKey(display_, keycode, binding->modifiers | locks, root, False, GrabModeAsync,
                 GrabModeAsync);
    }
    XSync(display_, False);
    int error = gdk_x11_display_error_trap_pop(gdk_display);
    if (error) {
        ungrab_keys(*binding);
        if (error == BadAccess) {
            return Status::fail("the key combination " + quoted(shortcut) +
                                " is held by another program");
        }
        return Status::fail("the system refused the shortcut " + quoted(shortcut) + " (X error " +
                            std::to_string(error) + ")");
    }
    bindings_[canonical] = std::move(binding);
    return Status::ok();
}

void X11Shortcuts::ungrab_keys(const Binding &binding) {
    GdkDisplay *gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    ::Window root = DefaultRootWindow(display_);
    for (unsigned locks : {0u, unsigned(LockMask), numlock_mask_, LockMask | numlock_mask_}) {
        XUngrabKey(display_, binding.keycode, binding.modifiers | locks, root);
    }
    XSync(display_, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

Status X11Shortcuts::ungrab(const std::string &canonical) {
    auto it = bindings_.find(canonical);
    if (it == bindings_.end())
        return Status::fail("the shortcut " + quoted(canonical) + " is not registered");
    it->second->active = false;
    ungrab_keys(*it->second);
    bindings_.erase(it);
    return Status::ok();
}

GdkFilterReturn X11Shortcuts::filter(GdkXEvent *xevent, GdkEvent *, gpointer data) {
    auto *self = static_cast<X11Shortcuts *>(data);
    auto *event = static_cast<XEvent *>(xevent);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (event->xkey.window != DefaultRootWindow(self->display_)) return GDK_FILTER_CONTINUE;
    if (event->type == KeyPress) self->on_key_press(event->xkey.keycode, event->xkey.state);
    return GDK_FILTER_REMOVE;
}

void X11Shortcuts::on_key_press(unsigned keycode, unsigned state) {
    std::shared_ptr<Binding> binding;
    for (const auto &[canonical, b] : bindings_) {
        if (b->keycode == keycode && b->modifiers == (state & kRelevantModifiers)) binding = b;
    }
    // A key held down repeats; one press is reported until it is released.
    if (!binding || binding->held.exchange(true)) return;
    binding->handler(binding->text, ShortcutState::Pressed);
    watch_release(binding);
}

// Runs on a thread of its own, with a connection of its own: GDK's is the GTK thread's.
void X11Shortcuts::watch_release(std::shared_ptr<Binding> binding) {
    std::string display_name = DisplayString(display_);
    auto watch = [binding, display_name] {
        Display *display = XOpenDisplay(display_name.c_str());
        if (display) {
            for (;;) {
                char keys[32];
                XQueryKeymap(display, keys);
                if (!(keys[binding->keycode / 8] & (1 << (binding->keycode % 8)))) break;
                std::this_thread::sleep_for(kReleasePoll);
            }
            XCloseDisplay(display);
        }
        binding->held = false;
        if (binding->active) binding->handler(binding->text, ShortcutState::Released);
    };
    try {
        std::thread(watch).detach();
    } catch (const std::system_error &) {
        binding->held = false;
    }
}

}  // namespace dictella::linux_platform
