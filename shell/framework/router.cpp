/*
 * Takes a page call through the access table, then splits it by key: own commands go to the
 * `invoke` callback, while keys starting with "plugin:" are answered here. The call carries its
 * responder along, and each branch here either settles it or hands it on with the call. Event
 * commands check the event name before they act. The only state kept between calls is the counter
 * of listener numbers.
 */
#include "framework/router.h"

#include <atomic>

#include "framework/args.h"
#include "framework/page_api.h"
#include "manifest/app_context.h"

namespace dictella::framework {
namespace {

// Settles nothing: stands in when a platform hands over a call without a responder.
class DiscardingResponder : public Responder {
  public:
    void resolve(const Json &) override {}
    void reject(const std::string &) override {}
};

// Compares bytes with ASCII ranges, so the locale plays no part: "a/b:c" passes, "a.b" fails at
// the dot, and a non-ASCII letter fails at its first byte.
bool valid_event_name(const std::string &name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<std::string> event_name(const Call &call) {
    auto name = arg_string(call, "event");
    if (!name) return name;
    if (!valid_event_name(*name)) {
        return Result<std::string>::fail(
            "invalid args `event` for command `" + call.key +
            "`: Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    }
    return name;
}

void settle(Responder &responder, const Status &status) {
    if (status) {
        responder.resolve(nullptr);
    } else {
        responder.reject(status.error());
    }
}

// `responder` is borrowed from `call`, which must stay alive until this returns. The last part
// takes whatever is not listen, unlisten or emit as emit_to, so the caller has to filter the
// command first.
void event_command(const AppHandle &app, const std::string &command, const Call &call) {
    Responder &responder = *call.responder;
    auto name = event_name(call);
    if (!name) return responder.reject(name.error());
    if (command == "listen") {
        // One counter serves the calls of all windows, so two pages never get the same number. No
        // listener is recorded here, which leaves unlisten with only its arguments to check.
        static std::atomic<uint64_t> next_listener{1};
        return responder.resolve(next_listener.fetch_add(1));
    }
    if (command == "unlisten") {
        auto id = arg_u64(call, "eventId");
        if (!id) return responder.reject(id.error());
        return responder.resolve(nullptr);
    }
    auto payload = arg_optional_value(call, "payload");
    if (!payload) return responder.reject(payload.error());
    if (command == "emit") return settle(responder, app->emit(*name, *payload));
    // emit_to: the one window of that label, when there is one.
    auto target = arg_string(call, "target");
    if (!target) return responder.reject(target.error());
    auto window = app->window(*target);
    // A label without a window counts as delivered to nobody, not as an error.
    if (!window) return responder.resolve(nullptr);
    settle(responder, window->eval(event_dispatch_script(*name, *payload)));
}

void app_command(const AppHandle &app, const std::string &command, const Call &call) {
    const AppContext &context = app->context();
    if (command == "name") return call.responder->resolve(context.package_info.name);
    if (command == "version")
        return call.responder->resolve(context.package_info.version.to_string());
    if (command == "identifier") return call.responder->resolve(context.config.identifier);
    call.responder->reject(not_supported_text(call.key));
}

}  // namespace

std::string not_found_text(const std::string &key) {
    return "command " + key + " not found";
}

std::string not_supported_text(const std::string &key) {
    return "command " + key + " is not supported by this shell";
}

void route_call(const AppHandle &app, Call call, const InvokeHandler &invoke) {
    // From here on the responder can be used without a null test.
    if (!call.responder) call.responder = std::make_shared<DiscardingResponder>();
    const AccessTable &access = app->context().authority.access;
    // A reference into `call`, valid only until the call is moved away below.
    const std::string &webview =
        call.webview_label.empty() ? call.window_label : call.webview_label;
    if (!access.check(call.key, call.window_label, webview, call.origin)) {
        return call.responder->reject(refusal_text(call.key));
    }

    static constexpr std::string_view kPlugin = "plugin:";
    if (!std::string_view(call.key).starts_with(kPlugin)) {
        // Both are copied out first, because the call is moved into `invoke` and its fields can't
        // be relied on when a false return needs the rejection.
        auto responder = call.responder;
        std::string key = call.key;
        if (!invoke || !invoke(app, std::move(call))) responder->reject(not_found_text(key));
        return;
    }
    std::string_view rest = std::string_view(call.key).substr(kPlugin.size());
    // "plugin:event|emit_to" gives group "event" and command "emit_to". Without a bar the whole
    // rest is the group and the command is empty, which ends as not supported.
    auto bar = rest.find('|');
    std::string group(rest.substr(0, bar));
    std::string command(bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1));
    if (group == "event" && (command == "listen" || command == "unlisten" || command == "emit" ||
                             command == "emit_to")) {
        return event_command(app, command, call);
    }
    if (group == "app") return app_command(app, command, call);
    call.responder->reject(not_supported_text(call.key));
}

}  // namespace dictella::framework
