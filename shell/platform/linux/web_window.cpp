// Web-view windows: the own origin, the page API, the command channel and the window requests.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "framework/own_origin.h"
#include "framework/page_api.h"
#include "framework/router.h"
#include "framework/window_address.h"
#include "manifest/access_table.h"
#include "manifest/app_context.h"
#include "manifest/settings.h"
#include "platform/linux/desktop_identity.h"
#include "platform/linux/fixed_size_bin.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/linux_internal.h"
#include "platform/linux/navigation_policy.h"
#include "platform/linux/web_engine.h"
#include "platform/linux/x11.h"

namespace dictella::linux_platform {
namespace {

// The signal detail in build() repeats this name as a literal. The two must agree, or the bridge's
// messages reach no handler.
constexpr const char *kIpcHandler = "dctIpc";
// The script world of the bridge: the only one given the message handler. WebKit hands a
// handler to every frame of its world, so in the pages' own world any frame could post with
// the rights of the view's top page.
constexpr const char *kBridgeWorld = "dictella-bridge";

// ---------------------------------------------------------------------------------------------
// The own origin

// The context whose pages the scheme serves: the application's.
std::mutex served_mutex;
// Replaced at each web_context() call, while the WebKit context is built once. The scheme handler
// therefore looks here at each request instead of being given a context when it is registered.
std::shared_ptr<const AppContext> served_context;

// Answers a request for the own scheme. The shared pointer is copied under the lock and used
// outside it, so the context stays alive while the page is made, even if another replaces it
// meanwhile.
void serve_own_request(WebKitURISchemeRequest *request, gpointer) {
    std::shared_ptr<const AppContext> context;
    {
        std::lock_guard lock(served_mutex);
        context = served_context;
    }
    // With the encoded flag the path keeps its percent escapes: a %2F reaches the page lookup as
    // written, not as a slash.
    GUri *uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    // GLib reports port -1 when the address names none, so localhost with an explicit port, such
    // as 80, is turned away.
    bool own_host =
        uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && g_uri_get_port(uri) == -1;
    std::string path = uri ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);
    std::optional<framework::ServedPage> page;
    if (own_host && context) page = framework::serve_own_origin(*context, path);
    // An address that does not parse, another host, an absent context and an unknown path all end
    // in the same error.
    if (!page) {
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body moves to the heap because WebKit may read the stream after this function has
    // returned. The bytes own the string and delete it with their last reference.
    auto *body = new std::string(std::move(page->body));
    GBytes *bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string *>(p); }, body);
    GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse *response =
        webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    // The built-in pages are UTF-8, whether or not they say so themselves.
    std::string type = page->mime;
    // For example, text/html becomes text/html; charset=utf-8, while image/png or a type that
    // already names a charset stays as it is.
    if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos)
        type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---------------------------------------------------------------------------------------------
// Replies to the page

// Settles a page's promise through WebKit's reply. May be settled from any thread; the reply
// itself is touched on the GTK thread only.
class WebKitResponder : public Responder {
  public:
    // Takes a reference on both objects, so the answer may come long after the message handler has
    // returned. settle() hands the two references to its closure, which gives them back.
    WebKitResponder(WebKitScriptMessageReply *reply, JSCContext *context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~WebKitResponder() override {
        // The last holder let go without answering: the promise is rejected here, otherwise the
        // page would wait for ever. The exchange returns the previous value, so when several
        // threads answer, the first one wins and the later ones do nothing.
        if (!settled_.exchange(true)) {
            settle(false, "the command ended without an answer");
            return;
        }
    }
    void resolve(const Json &value) override {
        if (settled_.exchange(true)) return;
        // Bytes that are not valid UTF-8 are replaced; the strict default would throw here, after
        // the responder was already marked as settled.
        settle(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    void reject(const std::string &error) override {
        if (settled_.exchange(true)) return;
        settle(false, error);
    }

  private:
    // Reached once per responder, because each caller first wins the exchange on settled_. A
    // second run would release the references twice.
    void settle(bool ok, std::string text) {
        // Copied into locals so that the closure does not need this object: when posted, it may
        // run after the responder is destroyed, as it can when the destructor itself settles.
        auto *reply = reply_;
        auto *context = context_;
        auto send = [reply, context, ok, text = std::move(text)] {
            if (ok) {
                // The page receives the JSON as one text and has to parse it itself.
                JSCValue *value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        if (on_gtk_thread()) {
            send();
        } else {
            post_to_gtk(std::move(send));
        }
    }

    WebKitScriptMessageReply *reply_;
    JSCContext *context_;
    std::atomic<bool> settled_{false};
};

// Only the end-to-end test program names a certificate; the product keeps WebKit's checks.
void trust_test_certificate(WebKitWebContext *web) {
    // No certificate named means no exception is made. A file that cannot be read is reported and
    // likewise leaves the usual checks in force.
    if (settings::trusted_certificate.empty()) return;
    std::string file(settings::trusted_certificate);
    GError *error = nullptr;
    GTlsCertificate *certificate = g_tls_certificate_new_from_file(file.c_str(), &error);
    if (!certificate) {
        std::fprintf(stderr, "test certificate %s: %s\n", file.c_str(),
                     error ? error->message : "unreadable");
        g_clear_error(&error);
        return;
    }
    // The exception covers this certificate on this one host; other hosts are checked as usual.
    webkit_web_context_allow_tls_certificate_for_host(
        web, certificate, std::string(settings::trusted_certificate_host).c_str());
    g_object_unref(certificate);
}

// What the bridge script says of the frame it runs in, with the page's message. on_message()
// derives the call's origin from the first two.
struct BridgePost {
    std::string origin, url, message;
};

// The bridge posts [frame origin, frame address, message], three texts.
std::optional<BridgePost> bridge_post(JSCValue *value) {
    // A shorter array fails as well: its absent items read as undefined, which is not a string.
    // Items after the third are not looked at.
    if (!jsc_value_is_array(value)) return std::nullopt;
    std::string texts[3];
    for (unsigned i = 0; i < 3; ++i) {
        JSCValue *item = jsc_value_object_get_property_at_index(value, i);
        bool is_text = item && jsc_value_is_string(item);
        if (is_text) {
            // As bytes: a text with a NUL inside is kept whole, not cut there.
            GBytes *bytes = jsc_value_to_string_as_bytes(item);
            gsize size = 0;
            const char *data =
                bytes ? static_cast<const char *>(g_bytes_get_data(bytes, &size)) : nullptr;
            // GLib may give a null pointer for zero bytes; the text then stays empty, which is
            // still a valid text.
            if (data) texts[i].assign(data, size);
            if (bytes) g_bytes_unref(bytes);
        }
        // Released before the type is judged, so the early return leaks nothing.
        if (item) g_object_unref(item);
        if (!is_text) return std::nullopt;
    }
    return BridgePost{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

}  // namespace

// Gives the one WebKit context that the windows share, and makes the given application context the
// one being served. The WebKit context is built at the first call and kept for the life of the
// process; callers borrow it and must not release it.
WebKitWebContext *web_context(const std::shared_ptr<const AppContext> &context) {
    {
        std::lock_guard lock(served_mutex);
        served_context = context;
    }
    static WebKitWebContext *shared = [] {
        WebKitWebsiteDataManager *manager = private_website_data_manager();
        WebKitWebContext *web = webkit_web_context_new_with_website_data_manager(manager);
        // The web context holds its own reference to the manager, so the one received from
        // private_website_data_manager() is given back.
        g_object_unref(manager);
        webkit_web_context_register_uri_scheme(web, kOwnScheme, serve_own_request, nullptr,
                                               nullptr);
        WebKitSecurityManager *security = webkit_web_context_get_security_manager(web);
        // Without this, WebKit would treat own-scheme content inside an https page as mixed
        // content.
        webkit_security_manager_register_uri_scheme_as_secure(security, kOwnScheme);
        trust_test_certificate(web);
        return web;
    }();
    return shared;
}

// A page counts as hosted when the access table lets this label use at least one key from that
// address. The label stands for both the window and its view. An empty table hosts nothing.
bool hosts_page(const AppContext &context, const std::string &label, const std::string &url) {
    const AccessTable &access = context.authority.access;
    for (const auto &[key, grants] : access.allowed) {
        if (access.check(key, label, label, url)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Building

WebWindow::WebWindow(std::weak_ptr<LinuxApp> app, WindowOptions options)
    : app_(std::move(app)), options_(std::move(options)) {}

// window_ is already null if the user closed the window. Otherwise destroying it calls
// on_destroy() with this object, whose members still exist while the destructor's body runs.
WebWindow::~WebWindow() {
    // The last handle may go on another thread as the process ends; GTK is left alone then.
    if (window_ && on_gtk_thread()) gtk_widget_destroy(GTK_WIDGET(window_));
}

// Builds the window on the GTK thread. An address that cannot be worked out fails before any
// widget exists. The order matters from there on: scripts and handlers first, then the navigation
// policy, and the load near the end.
Result<std::shared_ptr<WebWindow>> WebWindow::build(const std::shared_ptr<LinuxApp> &app,
                                                    const WindowOptions &options) {
    auto address = framework::window_address(options);
    if (!address) return address.status();
    const std::string url = *address;

    std::shared_ptr<WebWindow> self(new WebWindow(app, options));
    const AppContext &context = app->context();

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    // Adds a script to the pages' own world, in the top frame and before the page's scripts run.
    // The null lists leave the addresses unrestricted. The content manager keeps its own
    // reference, so the local one is dropped.
    auto add_script = [content](const std::string &source) {
        WebKitUserScript *script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    // WebKit injects scripts in the order they were added, so the window's init script finds the
    // page API already in place.
    for (const auto &script : context.page_api_scripts) add_script(script);
    if (!options.init_script.empty()) add_script(options.init_script);
    // Unlike the scripts above, the bridge goes into every frame, and each copy reports its own
    // frame's origin and address.
    WebKitUserScript *bridge = webkit_user_script_new_for_world(
        framework::page_bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler,
                                                                           kBridgeWorld);
    g_signal_connect(content, "script-message-with-reply-received::dctIpc", G_CALLBACK(on_message),
                     self.get());

    // Media streams must be on for a page to ask for the microphone at all; on_permission() then
    // decides on each request.
    WebKitSettings *settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "enable-media-stream", TRUE,
        "javascript-can-open-windows-automatically", FALSE, nullptr);
    draw_in_software(settings);
    // WebKit accepts the web context and the content manager only at construction, hence
    // g_object_new with properties instead of later setters.
    self->view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(app->context_ptr()),
                     "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    // The handlers get a bare pointer. A shared one would let the widgets keep alive the very
    // object whose destructor destroys them.
    g_signal_connect(self->view_, "load-changed", G_CALLBACK(on_load_changed), self.get());
    g_signal_connect(self->view_, "notify::uri", G_CALLBACK(on_uri_changed), self.get());
    g_signal_connect(self->view_, "load-failed", G_CALLBACK(on_load_failed), self.get());
    g_signal_connect(self->view_, "permission-request", G_CALLBACK(on_permission), self.get());
    keep_to_service(self->view_, app, options, url);

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    self->window_ = GTK_WINDOW(window);
    // The widget owns this copy of the label and frees it when it is itself freed.
    g_object_set_data_full(G_OBJECT(window), "dictella-label", g_strdup(options.label.c_str()),
                           g_free);
    gtk_window_set_title(self->window_, options.title.c_str());
    gtk_window_set_default_size(self->window_, options.width, options.height);
    // One given minimum is enough to set the hint; the other then stays 0 and does not restrict
    // its side.
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(self->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (!options.resizable) gtk_window_set_resizable(self->window_, FALSE);
    gtk_window_set_decorated(self->window_, options.decorations);
    gtk_window_set_keep_above(self->window_, options.always_on_top);
    if (options.all_workspaces) gtk_window_stick(self->window_);
    gtk_window_set_skip_taskbar_hint(self->window_, options.skip_taskbar);
    gtk_window_set_skip_pager_hint(self->window_, options.skip_taskbar);
    gtk_window_set_focus_on_map(self->window_, options.focus);
    if (options.centered) gtk_window_set_position(self->window_, GTK_WIN_POS_CENTER);
    // A click on an inactive X11 window always reaches it, so accept_first_mouse needs nothing.
    if (options.transparent) {
        // Transparency takes three steps: a visual with an alpha channel, no background painted by
        // the theme, and a view cleared to alpha 0. The visual has to be chosen before the window
        // is realised. A screen without such a visual keeps the default one.
        GdkVisual *rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
        if (rgba) gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(self->view_, &clear);
    }
    set_window_icon(self->window_, context.default_window_icon);
    if (options.resizable) {
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->view_));
    } else {
        // A fixed window keeps the size asked for, whatever the page lays out.
        GtkWidget *bin = fixed_size_bin_new(options.width, options.height);
        gtk_container_add(GTK_CONTAINER(bin), GTK_WIDGET(self->view_));
        gtk_container_add(GTK_CONTAINER(window), bin);
        gtk_widget_show(bin);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), self.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), self.get());

    // Started once the scripts, handlers and navigation policy are connected; a load begun earlier
    // could get past them.
    webkit_web_view_load_uri(self->view_, url.c_str());
    // The view is shown even when the window stays hidden, so a later show() has only the window
    // itself to map.
    gtk_widget_show(GTK_WIDGET(self->view_));
    if (options.visible) {
        gtk_widget_show(window);
        if (options.focus) gtk_window_present(self->window_);
    }
    return self;
}

// ---------------------------------------------------------------------------------------------
// Page events

gboolean WebWindow::on_message(WebKitUserContentManager *, JSCValue *value,
                               WebKitScriptMessageReply *reply, gpointer data) {
    // Turns a message from the bridge into a call for the router. Returning TRUE tells WebKit that
    // the reply is taken care of, though it may be sent much later.
    auto *self = static_cast<WebWindow *>(data);
    auto app = self->app_.lock();
    // Made before any check, so each way out of this function can answer. If the router drops the
    // call, the responder's destructor rejects it.
    auto responder = std::make_shared<WebKitResponder>(reply, jsc_value_get_context(value));
    if (!app) {
        responder->reject("the application is shutting down");
        return TRUE;
    }
    auto frame = bridge_post(value);
    if (!frame) {
        responder->reject("invalid command message: not from the shell's bridge");
        return TRUE;
    }
    auto message = framework::parse_page_message(frame->message);
    if (!message) {
        responder->reject(message.error());
        return TRUE;
    }
    Call call;
    call.key = std::move(message->key);
    call.args = std::move(message->args);
    call.binary_payload = message->binary_payload;
    // A window holds exactly one view, so both carry the same label.
    call.window_label = self->options_.label;
    call.webview_label = self->options_.label;
    // Judged by the frame that posted, not by the page in the top frame: an embedded frame does
    // not gain the rights of the page around it.
    call.origin = frame_call_origin(frame->origin, frame->url);
    call.responder = responder;
    framework::route_call(app, std::move(call), app->spec().invoke_handler);
    return TRUE;
}

// Keeps committed_url_ at the document really shown. Going from page A to page B, the start raises
// the flag, B's address is ignored while it is pending, and the commit records B. If B fails
// before that, the finish lowers the flag and A stays recorded.
void WebWindow::on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    auto *self = static_cast<WebWindow *>(data);
    if (event == WEBKIT_LOAD_STARTED) self->provisional_load_ = true;
    if (event == WEBKIT_LOAD_COMMITTED) {
        self->provisional_load_ = false;
        const char *uri = webkit_web_view_get_uri(view);
        std::lock_guard lock(self->url_mutex_);
        self->committed_url_ = uri ? uri : "";
    }
    if (event == WEBKIT_LOAD_FINISHED) self->provisional_load_ = false;
}

gboolean WebWindow::on_load_failed(WebKitWebView *view, WebKitLoadEvent event, gchar *uri,
                                   GError *error, gpointer data) {
    auto *self = static_cast<WebWindow *>(data);
    // The built-in pages wait for the service themselves and offer their own retry; WebKit's
    // error page in their place would take both away. Elsewhere the window's own failure
    // page, or else WebKit's.
    const std::string own_page_prefix = std::string(kOwnOrigin) + "/";
    // The slash ends the host part, so a host that merely begins like the own one does not match.
    bool leaving_own_page = self->current_url().rfind(own_page_prefix, 0) == 0;
    // A failure in the started state comes before any commit, so the old page is still in place
    // and current_url() still names it. TRUE keeps WebKit from putting its error page there.
    if (event == WEBKIT_LOAD_STARTED && leaving_own_page) return TRUE;
    return replace_error_page(view, uri, error, self->options_) ? TRUE : FALSE;
}

namespace {

// A move within one document keeps its origin: a new fragment, or the history API's same-origin
// address. Anything else is a new document, whose address counts once it is committed.
bool same_document_move(const std::string &from, const std::string &to) {
    // Addresses that differ only after the # are equal once cut: page#a and page#b both become
    // page. Without a # the whole address is compared.
    if (from.substr(0, from.find('#')) == to.substr(0, to.find('#'))) return true;
    auto a = parse_url_origin(from), b = parse_url_origin(to);
    // Both must have an origin that can be parsed. Before the first commit the old address is
    // empty, so it is not taken for a move within one document.
    return a && b && *a == *b;
}

}  // namespace

// Follows address changes that come without a load, such as a new fragment. During a provisional
// load the view may already report the address being tried, so nothing is recorded until
// on_load_changed() sees the commit.
void WebWindow::on_uri_changed(GObject *view, GParamSpec *, gpointer data) {
    auto *self = static_cast<WebWindow *>(data);
    if (self->provisional_load_) return;
    const char *uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    std::string url = uri ? uri : "";
    std::lock_guard lock(self->url_mutex_);
    if (same_document_move(self->committed_url_, url)) self->committed_url_ = url;
}

gboolean WebWindow::on_permission(WebKitWebView *, WebKitPermissionRequest *request,
                                  gpointer data) {
    auto *self = static_cast<WebWindow *>(data);
    auto app = self->app_.lock();
    // The hosted pages record the dictation themselves: they get the microphone, nothing else.
    bool microphone_only = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
                           webkit_user_media_permission_is_for_audio_device(
                               WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
                           !webkit_user_media_permission_is_for_video_device(
                               WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request));
    // A request for microphone and camera together is refused as a whole. The page is judged by
    // its committed address, so a load still under way cannot lend its rights to the page on
    // screen.
    if (app && microphone_only &&
        hosts_page(app->context(), self->options_.label, self->current_url())) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

// Asks the application's handlers whether the window may close. TRUE stops GTK from destroying it;
// FALSE lets the close go on to on_destroy(). With the application gone there is nobody to ask,
// and the window closes.
gboolean WebWindow::on_delete(GtkWidget *, GdkEvent *, gpointer data) {
    auto *self = static_cast<WebWindow *>(data);
    auto app = self->app_.lock();
    if (!app) return FALSE;
    bool kept = false;
    // The callback writes to a local variable, so handlers may call it only before they return,
    // not store it for later.
    WindowEvent event{WindowEventKind::CloseRequested, [&kept] { kept = true; }};
    // A handler may drop the last other handle to this window; without this one, the loop and the
    // reset of closing_ would touch a deleted object.
    auto keep_alive = self->shared_from_this();
    // Read by hide(), which treats a window hidden by one of these handlers differently.
    self->closing_ = true;
    for (const auto &handler : app->spec().window_event_handlers) handler(*self, event);
    self->closing_ = false;
    return kept ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget *, gpointer data) {
    auto *self = static_cast<WebWindow *>(data);
    // Cleared before the application hears of it: window_closed() may release the last handle, and
    // the destructor must then not destroy the widget again. Nothing here touches the object after
    // that call.
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (auto app = self->app_.lock()) app->window_closed(self->options_.label);
}

// ---------------------------------------------------------------------------------------------
// Requests

Status WebWindow::usable() const {
    if (!window_) return Status::fail("the window \"" + options_.label + "\" is closed");
    return Status::ok();
}

// Runs a request on the GTK thread. Called there, it returns the real outcome; from another
// thread, ok means only that the request was queued.
Status WebWindow::request(std::function<Status()> request) {
    auto self = shared_from_this();
    // The captured handle keeps the window object alive until the request has run, which is why
    // the requests below can capture a bare this. The check sits inside because the window may
    // close between posting and running.
    auto guarded = [self, request = std::move(request)] {
        if (auto status = self->usable(); !status) return status;
        return request();
    };
    if (on_gtk_thread()) return guarded();
    // Posted from another thread, the request's own outcome has nobody left to report to.
    post_to_gtk([guarded] { (void)guarded(); });
    return Status::ok();
}

Status WebWindow::show() {
    return request([this] {
        if (options_.focus) {
            gtk_widget_show(GTK_WIDGET(window_));
            gtk_window_present(window_);
        } else {
            // Mapped without the focus, so typing (and a paste) stays where it was.
            gtk_window_set_focus_on_map(window_, FALSE);
            gtk_widget_show(GTK_WIDGET(window_));
        }
        return Status::ok();
    });
}

// closing_ is set only while the handlers of on_delete() run, so a hide at any other time takes
// the window off the screen even without a tray host.
Status WebWindow::hide() {
    return request([this] {
        // A window hidden at its close request comes back through the tray. Without a tray
        // host there is no tray, so a window of the taskbar is minimised instead and stays in
        // the window list.
        if (closing_ && !options_.skip_taskbar && !tray_host_present()) {
            gtk_window_iconify(window_);
        } else {
            gtk_widget_hide(GTK_WIDGET(window_));
        }
        return Status::ok();
    });
}

// Undoes the minimising that hide() may choose. A window that was hidden outright needs show()
// instead.
Status WebWindow::unminimize() {
    return request([this] {
        gtk_window_deiconify(window_);
        return Status::ok();
    });
}

Status WebWindow::set_focus() {
    return request([this] {
        GdkWindow *gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
        if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) {
            // A real timestamp: a request on "current time" may be taken for focus stealing.
            gtk_window_present_with_time(window_, gdk_x11_get_server_time(gdk_window));
        } else {
            // Before the window is realised, or on a display other than X11, there is no X server
            // time to ask for.
            gtk_window_present(window_);
        }
        return Status::ok();
    });
}

Status WebWindow::set_position(int32_t x, int32_t y) {
    return request([this, x, y] {
        // GTK places windows in its own units, physical pixels divided by the scale.
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
        if (scale < 1) scale = 1;
        // Whole-number division drops the remainder: at scale 2, x = 301 becomes 150.
        gtk_window_move(window_, x / scale, y / scale);
        return Status::ok();
    });
}

Status WebWindow::start_dragging() {
    return request([this] {
        GdkWindow *gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
        // A window that was never realised has no GDK window to drag.
        if (!gdk_window) return Status::fail("the window \"" + options_.label + "\" is not shown");
        GdkSeat *seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
        GdkDevice *pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return Status::fail("no pointer to drag the window with");
        int x = 0, y = 0;
        // The drag is asked for by a call, not by a GTK button handler, so the pointer's place on
        // the screen is read here. The drag then starts as if button 1 had been pressed there.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window_, 1, x, y, gtk_get_current_event_time());
        return Status::ok();
    });
}

// Runs the script in the page's own world and drops its result, including any error it throws.
// view_ is null once the window is destroyed, and the script is then skipped.
void WebWindow::evaluate(const std::string &script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

Status WebWindow::eval(const std::string &script) {
    return request([this, script] {
        evaluate(script);
        return Status::ok();
    });
}

// Handed to the application with no window label, so this window does not limit who receives the
// event.
Status WebWindow::emit(const std::string &event, const Json &payload) {
    auto app = app_.lock();
    if (!app) return Status::fail("the application is shutting down");
    return app->emit(event, payload);
}

Result<std::optional<Monitor>> WebWindow::primary_monitor() {
    // The caller needs the answer, so this does not go through request(). It also works after the
    // window has closed, by asking the default display.
    return run_on_gtk<Result<std::optional<Monitor>>>([this]() -> Result<std::optional<Monitor>> {
        GdkDisplay *display =
            window_ ? gtk_widget_get_display(GTK_WIDGET(window_)) : gdk_display_get_default();
        if (!display) return Status::fail("no display");
        GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
        // An X server that names no primary output still has its first one at the origin.
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        // Having no monitor is an empty result, not a failure; only a missing display fails.
        if (!monitor) return std::optional<Monitor>();
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        int scale = gdk_monitor_get_scale_factor(monitor);
        if (scale < 1) scale = 1;
        // GDK measures in its own units, so the size is multiplied back to physical pixels: 1920
        // by 1080 at scale 2 gives 3840 by 2160. These are the units set_position() takes.
        return std::optional<Monitor>(
            Monitor{int64_t(area.width) * scale, int64_t(area.height) * scale, double(scale)});
    });
}

// Returns a copy made under the lock, since the GTK thread may change the address while another
// thread asks. During a load this is still the page being left.
std::string WebWindow::current_url() const {
    std::lock_guard lock(url_mutex_);
    return committed_url_;
}

}  // namespace dictella::linux_platform
