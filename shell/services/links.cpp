#include "services/links.h"

#include "framework/args.h"
#include "manifest/app_context.h"
#include "manifest/settings.h"
#include "services/service_commands.h"

namespace dictella {
namespace {

bool starts_with_parts(std::string_view address, std::string_view origin, std::string_view path) {
    return address.size() >= origin.size() + path.size() &&
           address.substr(0, origin.size()) == origin &&
           address.substr(origin.size(), path.size()) == path;
}

}  // namespace

bool is_allowed_link(std::string_view address) {
    return starts_with_parts(address, settings::web_origin, "/") ||
           starts_with_parts(address, settings::update_origin, "/dictella/desktop/");
}

Json desktop_info_payload(const AppContext &context) {
    return Json{{"os", "linux"}, {"version", context.config.version}};
}

void open_external_command(const AppHandle &app, Call call) {
    auto url = framework::arg_string(call, "url");
    if (!url) return call.responder->reject(url.error());
    if (!is_allowed_link(*url)) return call.responder->reject("недопустимая ссылка");
    if (auto opened = app->open_in_default_handler(*url); !opened) {
        return call.responder->reject("не удалось открыть ссылку: " + opened.error());
    }
    call.responder->resolve(nullptr);
}

void desktop_info_command(const AppHandle &app, Call call) {
    call.responder->resolve(desktop_info_payload(app->context()));
}

}  // namespace dictella
