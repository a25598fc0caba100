/*
 * Assembles the application context from values compiled into the program: identity, icon, assets,
 * page scripts and the access rules. build_app_context drives the rest: it parses the version
 * text, builds the permission manifests and derives the access table from them, and returns the
 * first failure instead of a partly filled context. The version parser splits the text from its
 * end towards the front and checks each piece on its own.
 */
#include "manifest/app_context.h"

#include <charconv>

#include "manifest/settings.h"

namespace dictella {
namespace {

const uint8_t kWindowIcon32[] = {
#include "icons/window_icon_32.inc"
};
static_assert(sizeof(kWindowIcon32) == 32 * 32 * 4, "the window icon is 32 x 32 RGBA");

// Accepts dot-separated, non-empty parts of ASCII letters, digits and "-". With the flag set,
// "rc.01" fails because "01" is all digits with a leading zero, while "0a1" passes; without it
// both pass.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    if (text.empty()) return false;
    size_t start = 0;
    // The bound includes text.size() so that a final dot is caught: after "a." start equals the
    // size and the part is empty. Without a final dot, start ends one past the size and the loop
    // stops.
    while (start <= text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        if (part.empty()) return false;
        bool numeric = true;
        for (char c : part) {
            bool digit = c >= '0' && c <= '9';
            bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!digit && !alpha) return false;
            numeric = numeric && digit;
        }
        if (numeric_without_leading_zero && numeric && part.size() > 1 && part[0] == '0')
            return false;
        start = end + 1;
    }
    return true;
}

// Refuses signs, trailing characters and values beyond 64 bits; "0" passes and "01" does not. The
// whole text serves the error message only.
Result<uint64_t> version_number(std::string_view text, std::string_view whole) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        (text.size() > 1 && text[0] == '0')) {
        return Result<uint64_t>::fail("invalid semantic version " + std::string(whole));
    }
    return value;
}

}  // namespace

std::string SemanticVersion::to_string() const {
    std::string out =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty()) out += "-" + pre_release;
    if (!build_metadata.empty()) out += "+" + build_metadata;
    return out;
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    auto fail = [text] {
        return Result<SemanticVersion>::fail("invalid semantic version " + std::string(text));
    };
    SemanticVersion out;
    std::string_view core = text;
    // Build metadata must be cut off before the dash is looked for, since it may hold dashes
    // itself: "1.2.3-rc.1+b-7" gives metadata "b-7", then pre-release "rc.1", then "1.2.3".
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        out.build_metadata = std::string(core.substr(plus + 1));
        if (!valid_identifiers(out.build_metadata, false)) return fail();
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        out.pre_release = std::string(core.substr(dash + 1));
        if (!valid_identifiers(out.pre_release, true)) return fail();
        core = core.substr(0, dash);
    }
    auto first = core.find('.');
    // A missing first dot is passed on as npos; adding one to it would wrap to 0 and search from
    // the start again.
    auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos) return fail();
    auto major = version_number(core.substr(0, first), text);
    auto minor = version_number(core.substr(first + 1, second - first - 1), text);
    auto patch = version_number(core.substr(second + 1), text);
    if (!major || !minor || !patch) return fail();
    out.major = *major;
    out.minor = *minor;
    out.patch = *patch;
    return out;
}

ShellConfig build_shell_config() {
    ShellConfig config;
    config.product_name = std::string(AppIdentity::product_name);
    config.version = std::string(AppIdentity::version);
    config.identifier = std::string(AppIdentity::identifier);
    config.frontend_dist = "../dist";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};
    return config;
}

std::optional<Icon> default_window_icon() {
    Icon icon;
    icon.width = 32;
    icon.height = 32;
    icon.rgba.assign(std::begin(kWindowIcon32), std::end(kWindowIcon32));
    return icon;
}

// Takes the assets and scripts over by moving them into the context.
Result<AppContext> build_app_context(AssetTable assets, std::vector<std::string> page_api_scripts) {
    AppContext context;
    context.config = build_shell_config();
    context.assets = std::move(assets);
    context.default_window_icon = default_window_icon();

    auto version = parse_semantic_version(AppIdentity::version);
    if (!version) return version.status();
    context.package_info =
        PackageInfo{std::string(AppIdentity::product_name), std::move(*version),
                    std::string(AppIdentity::authors), std::string(AppIdentity::description),
                    std::string(AppIdentity::package_name)};

    // The manifests must be in place before the table is built from them. The table copies the
    // names it needs and keeps no pointer into them, so the context can be moved afterwards.
    context.authority.manifests = build_permission_manifests();
    auto table = build_access_table(context.authority.manifests, settings::web_origin,
                                    settings::second_origin);
    if (!table) return table.status();
    context.authority.access = std::move(*table);
    context.page_api_scripts = std::move(page_api_scripts);
    return context;
}

}  // namespace dictella
