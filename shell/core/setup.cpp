#include "core/setup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/hotkeys.h"
#include "core/hud_failure.h"
#include "core/hud_state.h"
#include "core/preferences.h"
#include "core/test_hooks.h"
#include "framework/window_address.h"
#include "manifest/app_context.h"
#include "manifest/settings.h"

namespace dictella {
namespace {

// Truncated toward zero into 32 bits, saturating at the limits; NaN is 0.
int32_t saturating_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

void place_hud(Window &hud) {
    Result<std::optional<Monitor>> monitor = hud.primary_monitor();
    if (!monitor || !*monitor) return;
    auto [x, y] = hud_position((*monitor)->width, (*monitor)->scale);
    (void)hud.set_position(x, y);
}

Status build_tray(const AppHandle &app) {
    const std::optional<Icon> &icon = app->context().default_window_icon;
    if (!icon) return Status::fail("no default window icon for the tray");
    std::weak_ptr<App> weak = app;
    TrayOptions tray;
    tray.icon = *icon;
    tray.menu = {{"open", "Открыть заметки"}, {"rec", "Записать голос"}, {"quit", "Выйти"}};
    tray.menu_on_left_click = false;
    tray.on_menu = [weak](const std::string &id) {
        if (auto app = weak.lock()) on_tray_menu_event(app, id);
    };
    tray.on_icon = [weak](const TrayIconEvent &event) {
        if (auto app = weak.lock()) on_tray_icon_click(app, event);
    };
    return app->build_tray(tray);
}

Status start_test_hooks(const AppHandle &app) {
    if (app->env("DICTELLA_TEST_PROMPT_AX")) {
        if (!app->spawn_thread([app] { test_prompt_thread(app); }))
            return Status::fail("failed to spawn thread");
    }
    if (auto pid = parse_process_id(app->env("DICTELLA_TEST_RECORD_PID").value_or(""))) {
        if (!app->spawn_thread([app, pid = *pid] { test_record_thread(app, pid); })) {
            return Status::fail("failed to spawn thread");
        }
    }
    if (auto pid = parse_process_id(app->env("DICTELLA_TEST_PASTE_PID").value_or(""))) {
        if (!app->spawn_thread([app, pid = *pid] { test_paste_thread(app, pid); })) {
            return Status::fail("failed to spawn thread");
        }
    }
    return Status::ok();
}

}  // namespace

std::string service_address(App &app) {
    if (auto url = app.env("DICTELLA_URL")) return *url;
    return std::string(settings::web_origin) + "/audionotes/";
}

std::string main_init_script(const std::string &service_address) {
    return "window.__dctDesktopApp = true; window.__dctUrl = " +
           Json(service_address).dump(-1, ' ', false, Json::error_handler_t::replace) + ";";
}

WindowOptions main_window_options(const std::string &service_address) {
    WindowOptions main;
    main.label = kMainWindow;
    main.url = "splash.html";
    main.own_page = true;
    main.init_script = main_init_script(service_address);
    main.service_address = service_address;
    main.title = "Dictella";
    main.width = 1280;
    main.height = 820;
    main.min_width = 960;
    main.min_height = 640;
    main.visible = true;
    main.centered = true;
    return main;
}

WindowOptions hud_window_options(const std::string &hud_address) {
    WindowOptions hud;
    hud.label = kHudWindow;
    hud.url = hud_address;
    hud.service_address = hud_address;
    hud.title = "Dictella HUD";
    hud.width = 204;
    hud.height = 56;
    hud.resizable = false;
    hud.visible = false;
    hud.transparent = true;
    hud.decorations = false;
    hud.always_on_top = true;
    hud.all_workspaces = true;
    hud.skip_taskbar = true;
    hud.accept_first_mouse = true;
    // Shown without the focus, so that the paste at the end reaches the window the user was
    // typing in.
    hud.focus = false;
    return hud;
}

std::pair<int32_t, int32_t> hud_position(int64_t width, double scale) {
    int64_t monitor_width = std::clamp<int64_t>(width, std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max());
    int32_t w = saturating_i32(204.0 * scale);
    int32_t g = saturating_i32(24.0 * scale);
    int64_t x = monitor_width - w - g;
    x = std::clamp<int64_t>(x, 0, std::numeric_limits<int32_t>::max());
    return {static_cast<int32_t>(x), g};
}

Status setup_app(const AppHandle &app) {
    HotkeyConfig hotkey = load_hotkey_config(app);
    auto managed = std::make_shared<ManagedHotkeyConfig>();
    managed->config = hotkey;
    app->manage(managed);
    app->manage(std::make_shared<HudState>());

    std::string address = service_address(*app);
    if (auto main = app->build_window(main_window_options(address)); !main) return main.status();

    std::string hud_address = address + kHudQuery;
    if (Status parsed = framework::check_absolute_url(hud_address); !parsed) {
        return Status::fail("hud url: " + parsed.error());
    }
    WindowOptions hud_options = hud_window_options(hud_address);
    watch_hud_page(app, hud_options);
    auto hud = app->build_window(hud_options);
    if (!hud) return hud.status();
    place_hud(**hud);

    if (Status tray = build_tray(app); !tray) return tray;

    if (Status bound = register_hotkey(app, hotkey.shortcut, hotkey.mode); !bound) {
        std::fprintf(stderr, "hotkey: %s\n", bound.error().c_str());
    }
    return start_test_hooks(app);
}

}  // namespace dictella
