// What start-up hands the framework: identity, configuration, icon, pages, permissions and
// page scripts, and the version parser behind the package information.
#include "manifest/app_context.h"

#include <gtest/gtest.h>

#include "manifest/settings.h"

namespace dictella {
namespace {

// Runs the whole assembly once and pins its literal results, so a changed version, icon list, page
// or permission shows up here. The three script texts are arbitrary: they are only compared at the
// end, not run.
TEST(AppContext, AssemblesTheCompiledInParts) {
    auto built = build_app_context(builtin_assets(), {"first", "second", "third"});
    // A fatal check, because the next line dereferences the result and has no context to read if
    // assembly failed.
    ASSERT_TRUE(built.is_ok()) << built.error();
    const AppContext &context = *built;

    EXPECT_EQ(context.config.product_name, "Dictella");
    EXPECT_EQ(context.config.version, "0.1.16");
    EXPECT_EQ(context.config.identifier, "org.dictella.desktop");
    EXPECT_EQ(context.config.frontend_dist, "../dist");
    EXPECT_EQ(
        context.config.bundle_icons,
        (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                  "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_TRUE(context.config.windows.empty());
    EXPECT_FALSE(context.config.csp);
    EXPECT_FALSE(context.config.dev_csp);
    EXPECT_FALSE(context.config.freeze_prototype);
    EXPECT_TRUE(context.config.global_page_api);
    EXPECT_FALSE(context.config.tray_icon);

    EXPECT_EQ(context.package_info.name, "Dictella");
    EXPECT_EQ(context.package_info.version, (SemanticVersion{0, 1, 16, "", ""}));
    EXPECT_EQ(context.package_info.version.to_string(), "0.1.16");
    EXPECT_EQ(context.package_info.authors, "Dictella");
    EXPECT_EQ(context.package_info.description, "Dictella desktop shell");
    EXPECT_EQ(context.package_info.package_name, "dictella-desktop");

    // The icon is optional, so its presence is settled before the dereference below.
    ASSERT_TRUE(context.default_window_icon);
    const Icon &icon = *context.default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // Four bytes a pixel make 4096. This check is fatal since the pixel reads below index straight
    // into the buffer.
    ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
    // Transparent outside the rounded corner, opaque red in the middle of an edge.
    EXPECT_EQ(icon.rgba[3], 0);
    // Row 16, column 1 starts at byte (16 * 32 + 1) * 4 = 2052, so its alpha is byte 2055. Column
    // 1 stays just inside the left edge.
    size_t edge = (16 * 32 + 1) * 4;
    EXPECT_EQ(icon.rgba[edge + 3], 255);
    EXPECT_GT(icon.rgba[edge], 200);
    EXPECT_LT(icon.rgba[edge + 1], 100);

    EXPECT_TRUE(context.assets.find("/splash.html"));
    EXPECT_TRUE(context.assets.find("/index.html"));
    // Together with the two lookups above, a size of two means no other page is compiled in.
    EXPECT_EQ(context.assets.assets().size(), 2u);
    EXPECT_TRUE(context.assets.global_script_hashes().empty());
    EXPECT_TRUE(context.assets.page_script_hashes().empty());

    // Both totals are exact, so adding or dropping a manifest or a granted command means changing
    // the number here as well.
    EXPECT_EQ(context.authority.manifests.size(), 13u);
    EXPECT_EQ(context.authority.access.allowed.size(), 118u);
    EXPECT_TRUE(context.authority.access.check("desktop_info", "main", "main",
                                               std::string(settings::web_origin) + "/audionotes/"));
    // The scripts come back in the order they were passed in.
    EXPECT_EQ(context.page_api_scripts, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(SemanticVersion, ParsesTheStandardForm) {
    struct Case {
        const char *text;
        // No value means the text has to be refused.
        std::optional<SemanticVersion> parsed;
    };
    // Near misses sit side by side: only the first hyphen splits off the pre-release, so "alpha-b"
    // stays whole, and a leading zero is refused in "-01" but kept in "+001". The last entry has
    // twenty digits and exceeds the largest 64-bit unsigned value, 18446744073709551615, so it
    // must fail instead of wrapping.
    const Case cases[] = {
        {"0.1.16", SemanticVersion{0, 1, 16, "", ""}},
        {"10.20.30", SemanticVersion{10, 20, 30, "", ""}},
        {"1.0.0-rc.1+build.5", SemanticVersion{1, 0, 0, "rc.1", "build.5"}},
        {"1.0.0-alpha-b", SemanticVersion{1, 0, 0, "alpha-b", ""}},
        {"1.0.0+001", SemanticVersion{1, 0, 0, "", "001"}},
        {"1.0", std::nullopt},
        {"1.0.0.0", std::nullopt},
        {"01.0.0", std::nullopt},
        {"1.0.0-01", std::nullopt},
        {"1.0.0-", std::nullopt},
        {"1.0.0+", std::nullopt},
        {"1.0.0-a..b", std::nullopt},
        {"1.-1.0", std::nullopt},
        {"1.0.x", std::nullopt},
        {" 1.0.0", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
    };
    for (const auto &c : cases) {
        auto parsed = parse_semantic_version(c.text);
        // Stops at the first disagreement, because the branches below read either the value or the
        // error and need the matching one to exist.
        ASSERT_EQ(parsed.is_ok(), c.parsed.has_value()) << c.text;
        if (c.parsed) {
            EXPECT_EQ(*parsed, *c.parsed) << c.text;
            // Printing gives back the exact input, so no part is lost or normalised on the way.
            EXPECT_EQ(parsed->to_string(), c.text);
        } else {
            EXPECT_EQ(parsed.error(), std::string("invalid semantic version ") + c.text);
        }
    }
}

}  // namespace
}  // namespace dictella
