/*
 * Turns global shortcuts, Escape and tray input into calls on the recording and window functions.
 * register_hotkey binds a callback that carries the mode and passes presses and releases to
 * on_hotkey_event while the application is alive. The handlers keep no state of their own.
 */
#include "core/hotkeys.h"

#include "core/hud_state.h"

namespace dictella {

Status register_hotkey(const AppHandle &app, const std::string &shortcut, const std::string &mode) {
    (void)app->shortcuts().unregister_all();
    // The handler lives inside the application's shortcut service, so it must not keep the
    // application alive itself.
    std::weak_ptr<App> weak = app;
    Status bound = app->shortcuts().register_shortcut(
        shortcut, [weak, mode](const std::string &pressed_shortcut, ShortcutState state) {
            if (auto app = weak.lock()) on_hotkey_event(mode, app, pressed_shortcut, state);
        });
    // The earlier shortcuts were released before this attempt and are not restored when it fails.
    if (!bound) return Status::fail("Не удалось назначить комбинацию: " + bound.error());
    return Status::ok();
}

void on_hotkey_event(const std::string &mode, const AppHandle &app, const std::string &,
                     ShortcutState state) {
    // Holding records from press to release. Any other mode string toggles on the press alone;
    // acting on the release too would undo it within one tap.
    if (mode == kHoldMode) {
        if (state == ShortcutState::Pressed) {
            start_recording(app);
        } else {
            stop_recording(app);
        }
    } else if (state == ShortcutState::Pressed) {
        toggle_recording(app);
    }
}

void on_escape_event(const AppHandle &app, const std::string &, ShortcutState state) {
    if (state == ShortcutState::Pressed) cancel_recording(app);
}

void on_tray_menu_event(const AppHandle &app, const std::string &item_id) {
    if (item_id == "rec") {
        toggle_recording(app);
    } else if (item_id == "open") {
        show_main_window(app);
    } else if (item_id == "quit") {
        app->exit(0);
    }
}

void on_tray_icon_click(const AppHandle &app, const TrayIconEvent &event) {
    // Reacting only to the button's release opens the window once per click.
    if (event.kind == TrayIconEventKind::Click && event.button == MouseButton::Left &&
        event.state == ButtonState::Up) {
        show_main_window(app);
    }
}

}  // namespace dictella
