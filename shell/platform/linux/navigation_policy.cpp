#include "platform/linux/navigation_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "framework/navigation_policy.h"
#include "manifest/settings.h"
#include "platform/linux/linux_internal.h"

namespace dictella::linux_platform {
namespace {

namespace fs = std::filesystem;

constexpr const char *kGuardKey = "dictella-navigation-guard";
// How long a click's navigation may take to reach the top page's load.
constexpr gint64 kClickMicroseconds = 10 * G_USEC_PER_SEC;

struct NavigationGuard {
    std::weak_ptr<LinuxApp> app;
    framework::NavigationTargets targets;
    // The last navigation toward elsewhere that a user's click started, and when. WebKit does
    // not say which frame a navigation is for; the top page's load, when it starts, does.
    std::string clicked_url;
    gint64 clicked_at = 0;
};

std::string request_uri(WebKitURIRequest *request) {
    const char *uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// A click, or a script the click ran; a form is not resent as a plain address.
bool by_click(WebKitNavigationAction *action) {
    auto type = webkit_navigation_action_get_navigation_type(action);
    return webkit_navigation_action_is_user_gesture(action) &&
           type != WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED &&
           type != WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
}

void open_in_browser(const NavigationGuard &guard, const std::string &url) {
    auto app = guard.app.lock();
    if (!app) return;
    if (auto opened = app->open_in_default_handler(url); !opened) {
        std::fprintf(stderr, "cannot open %s in the browser: %s\n", url.c_str(),
                     opened.error().c_str());
    }
}

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto *guard = static_cast<NavigationGuard *>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The last word on the top page: whatever led there, it commits only where it may.
        auto *response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        WebKitURIResponse *answer = webkit_response_policy_decision_get_response(response);
        const char *uri = answer ? webkit_uri_response_get_uri(answer) : nullptr;
        if (uri && guard->targets.allows(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string url = request_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        if (framework::judge_new_window(url, by_click(action)) ==
            framework::NavigationVerdict::OpenInBrowser) {
            open_in_browser(*guard, url);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (by_click(action) && !guard->targets.allows(url)) {
        guard->clicked_url = url;
        guard->clicked_at = g_get_monotonic_time();
    }
    return FALSE;  // frames inside the page go where they go
}

// window.open asks for the window itself, without a policy decision first.
GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *action, gpointer data) {
    std::string url = request_uri(webkit_navigation_action_get_request(action));
    if (framework::judge_new_window(url, by_click(action)) ==
        framework::NavigationVerdict::OpenInBrowser) {
        open_in_browser(*static_cast<NavigationGuard *>(data), url);
    }
    return nullptr;
}

// Whether the top page may go to `url`; a place elsewhere that a user's click asked for is
// opened in the browser instead, once.
bool top_may_go(NavigationGuard &guard, const std::string &url) {
    bool clicked = !guard.clicked_url.empty() && guard.clicked_url == url &&
                   g_get_monotonic_time() - guard.clicked_at < kClickMicroseconds;
    if (clicked) guard.clicked_url.clear();
    auto verdict = framework::judge_top_navigation(guard.targets, url, clicked);
    if (verdict == framework::NavigationVerdict::OpenInBrowser) open_in_browser(guard, url);
    return verdict == framework::NavigationVerdict::Go;
}

// The top page starts to load, or is redirected: judged before anything of it commits.
void on_top_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED) return;
    const char *uri = webkit_web_view_get_uri(view);
    if (!top_may_go(*static_cast<NavigationGuard *>(data), uri ? uri : "")) {
        webkit_web_view_stop_loading(view);
    }
}

// A load elsewhere can fail before it is seen to start (an address that does not resolve):
// it is judged all the same, and leaves the page in place, not the web engine's error page
// for an address the window was never let go to.
gboolean on_top_load_failed(WebKitWebView *, WebKitLoadEvent event, gchar *uri, GError *,
                            gpointer data) {
    if (event != WEBKIT_LOAD_STARTED) return FALSE;
    return top_may_go(*static_cast<NavigationGuard *>(data), uri ? uri : "") ? FALSE : TRUE;
}

// Creates a file of this name in `folder` that did not exist before, or the first free
// numbered alternative; never opens one that is there.
std::optional<fs::path> claim_new_file(const fs::path &folder, const std::string &name) {
    for (unsigned n = 0; n < 10000; ++n) {
        fs::path candidate = folder / framework::numbered_file_name(name, n);
        int fd =
            open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return candidate;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

gboolean on_decide_destination(WebKitDownload *download, gchar *suggested, gpointer) {
    std::error_code error;
    auto folder = posix::XdgFolders().download_dir();
    std::optional<fs::path> file;
    if (folder && fs::is_directory(*folder, error)) {
        file = claim_new_file(*folder, framework::visible_file_name(suggested ? suggested : ""));
    }
    if (!file) {
        std::fprintf(stderr, "download cancelled: no new file in the download folder for %s\n",
                     suggested ? suggested : "it");
        webkit_download_cancel(download);
        return TRUE;
    }
    // The file was made empty just now for this download, so writing it replaces nothing.
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, file->c_str());
    return TRUE;
}

void on_download_started(WebKitWebContext *, WebKitDownload *download, gpointer) {
    WebKitWebView *view = webkit_download_get_web_view(download);
    auto *guard = view
                      ? static_cast<NavigationGuard *>(g_object_get_data(G_OBJECT(view), kGuardKey))
                      : nullptr;
    std::string url = request_uri(webkit_download_get_request(download));
    if (!guard || !framework::allows_download(guard->targets, url)) {
        webkit_download_cancel(download);
        return;
    }
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

void keep_to_service(WebKitWebView *view, std::weak_ptr<LinuxApp> app, const WindowOptions &options,
                     const std::string &first_address) {
    auto *guard = new NavigationGuard{
        std::move(app),
        framework::NavigationTargets({settings::web_origin, settings::second_origin},
                                     {first_address, options.service_address}),
        {},
        0};
    g_object_set_data_full(G_OBJECT(view), kGuardKey, guard,
                           [](gpointer p) { delete static_cast<NavigationGuard *>(p); });
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), guard);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_top_load), guard);
    g_signal_connect(view, "create", G_CALLBACK(on_create), guard);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_top_load_failed), guard);
    WebKitWebContext *context = webkit_web_view_get_context(view);
    if (!g_object_get_data(G_OBJECT(context), kGuardKey)) {
        g_object_set_data(G_OBJECT(context), kGuardKey, GINT_TO_POINTER(1));
        g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
    }
}

}  // namespace dictella::linux_platform
