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

// "." or "..", each dot written plainly or as "%2e" in either case: browsers read all of
// these forms as the segment itself.
bool is_dot_segment(std::string_view segment) {
    int dots = 0;
    while (!segment.empty()) {
        size_t dot = segment.front() == '.' ? 1
                     : segment.size() >= 3 && segment.substr(0, 2) == "%2" &&
                             (segment[2] == 'e' || segment[2] == 'E')
                         ? 3
                         : 0;
        if (dot == 0 || ++dots > 2) return false;
        segment.remove_prefix(dot);
    }
    return dots > 0;
}

// Whether the path (up to "?" or "#") holds a dot segment as a browser splits it: tabs and
// line breaks dropped and "\" taken for "/". Browsers resolve every form, curl only the plain
// one and the server perhaps the rest; no single resolution would match what each requests,
// so such an address is refused instead.
bool has_dot_segment(std::string_view path) {
    path = path.substr(0, path.find_first_of("?#"));
    std::string segment;
    for (char c : path) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '/' || c == '\\') {
            if (is_dot_segment(segment)) return true;
            segment.clear();
        } else {
            segment += c;
        }
    }
    return is_dot_segment(segment);
}

bool under(std::string_view address, std::string_view origin, std::string_view folder) {
    return starts_with_parts(address, origin, folder) &&
           !has_dot_segment(address.substr(origin.size()));
}

}  // namespace

bool is_allowed_link(std::string_view address) {
    return under(address, settings::web_origin, "/") ||
           under(address, settings::update_origin, "/dictella/desktop/");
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
