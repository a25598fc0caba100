/*
 * Prepares what a web view needs before it shows anything, and answers for a page that failed to
 * load. Storage is settled when the manager is made: a data folder and a cache folder must both be
 * obtained, or the session leaves nothing behind. The failure path looks at the kind of error
 * first and at the window's options second.
 */
#include "platform/linux/web_engine.h"

#include "platform/posix/folders.h"
#include "platform/posix/private_files.h"

namespace dictella::linux_platform {

WebKitWebsiteDataManager *private_website_data_manager() {
    posix::XdgFolders folders;
    const std::filesystem::path temp = folders.temp_dir();
    // An earlier run may have left the application's folders readable by others.
    if (auto config = folders.app_config_dir()) (void)posix::create_app_folder(config, temp);
    // Gives the folder for web data inside an application folder, or nothing once either the
    // parent or the child cannot be made.
    auto store = [&](std::optional<std::filesystem::path> app_folder)
        -> std::optional<std::filesystem::path> {
        if (!app_folder || !posix::create_app_folder(app_folder, temp)) return std::nullopt;
        auto web = posix::create_app_folder(*app_folder / "webview", temp);
        if (!web) return std::nullopt;
        return *web;
    };
    auto data = store(folders.app_data_dir()), cache = store(folders.app_cache_dir());
    if (!data || !cache) return webkit_website_data_manager_new_ephemeral();
    WebKitWebsiteDataManager *manager = webkit_website_data_manager_new(
        "base-data-directory", data->c_str(), "base-cache-directory", cache->c_str(), nullptr);
    // WebKit keeps cookies in memory unless told otherwise, even with a base directory set, so
    // without this a sign-in would end with the process.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), (*data / "cookies.sqlite").c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    return manager;
}

void draw_in_software(WebKitSettings *settings) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

bool replace_error_page(WebKitWebView *view, const char *uri, const GError *error,
                        const WindowOptions &options) {
    bool failed = error &&
                  !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
                  error->domain != WEBKIT_POLICY_ERROR;
    if (!failed || (options.load_failure_page.empty() && !options.on_load_failed)) return false;
    if (!options.load_failure_page.empty()) {
        webkit_web_view_load_alternate_html(view, options.load_failure_page.c_str(),
                                            uri ? uri : "about:blank", nullptr);
    }
    // A window with both a page and a call gets both.
    if (options.on_load_failed) options.on_load_failed();
    return true;
}

}  // namespace dictella::linux_platform
