// Serving the built-in pages on the shell's own origin: path rules, fallbacks, decompression.
#include "framework/own_origin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "manifest/app_context.h"

namespace dictella::framework {
namespace {

// Asks serve_own_origin for pages from the built-in asset table and checks which page answers and
// what its body holds. A request path is percent-decoded and matched to a table key, with
// /index.html as the fallback, and the stored Brotli data is then unpacked. read_page supplies the
// source file from the dist folder, opened in binary mode so that the bytes compare exactly.
std::string read_page(const std::string &name) {
    std::ifstream in(std::string(DICTELLA_DIST_DIR) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(OwnOrigin, RequestPathsFindTheirPage) {
    auto context = build_app_context(builtin_assets(), {});
    ASSERT_TRUE(context.is_ok());
    // One trailing slash is dropped, a leading one is added if absent, and ".html" may be
    // supplied: "/splash/" becomes "/splash" and then "/splash.html". With two trailing slashes
    // one is left over, so "/splash.html//" falls back to the index. Dot segments are not
    // resolved, letter case counts, and a broken escape stays as text that matches no key.
    const std::pair<const char *, const char *> cases[] = {
        {"/splash.html", "/splash.html"},
        {"splash.html", "/splash.html"},
        {"/splash", "/splash.html"},
        {"/splash/", "/splash.html"},
        {"/spl%61sh.html", "/splash.html"},
        {"/%73plash", "/splash.html"},
        {"%2Fsplash.html", "/splash.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index", "/index.html"},
        {"/index.html", "/index.html"},
        {"/nothing/here", "/index.html"},
        {"/splash.html/", "/splash.html"},
        {"/splash.html//", "/index.html"},
        {"/../splash.html", "/index.html"},
        {"/splash%2", "/index.html"},
        {"/%zz", "/index.html"},
        {"/splash.html%00", "/index.html"},
        {"/SPLASH.html", "/index.html"},
    };
    for (const auto &[path, key] : cases) {
        auto page = serve_own_origin(*context, path);
        ASSERT_TRUE(page) << path;
        // The key shows which table entry answered, so a fallback cannot pass for a match.
        EXPECT_EQ(page->key, key) << path;
        EXPECT_EQ(page->mime, "text/html");
        EXPECT_EQ(page->content_type(), "text/html; charset=utf-8");
    }
}

TEST(OwnOrigin, ServesThePagesDecompressed) {
    auto context = build_app_context(builtin_assets(), {});
    ASSERT_TRUE(context.is_ok());
    EXPECT_EQ(serve_own_origin(*context, "/index.html")->body, read_page("index.html"));
    std::string splash = serve_own_origin(*context, "/splash.html")->body;
    EXPECT_NE(splash.find("Открываю мысли…"), std::string::npos);
    std::string target = DICTELLA_WEB_ORIGIN;
    target.append("/audionotes/");
    EXPECT_NE(splash.find(target), std::string::npos);
}

TEST(OwnOrigin, PercentDecodingKeepsInvalidEscapes) {
    EXPECT_EQ(percent_decode("a%20b%2Fc%2f"), "a b/c/");
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    // Decoding resumes right after the stray percent sign, so the later %41 still becomes A.
    EXPECT_EQ(percent_decode("%4g%41"), "%4gA");
    EXPECT_EQ(percent_decode("%%41"), "%A");
    // Both strings are given a length, because a NUL byte would end a plain literal.
    EXPECT_EQ(percent_decode(std::string("%00", 3)), std::string(1, '\0'));
}

TEST(OwnOrigin, BrokenCompressedDataIsNoPage) {
    static const uint8_t garbage[] = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x12};
    AssetTable table({{"/index.html", garbage}});
    AppContext context;
    context.assets = table;
    // The entry exists, but data that cannot be unpacked gives no page at all, not an empty or
    // partial one.
    EXPECT_FALSE(serve_own_origin(context, "/"));

    auto real = builtin_assets().find("/index.html")->compressed;
    EXPECT_FALSE(brotli_decompress(real.first(real.size() - 1)));  // cut short
    // One byte after a complete stream is also an error: the input must be used up exactly.
    std::vector<uint8_t> trailing(real.begin(), real.end());
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing));
    EXPECT_FALSE(brotli_decompress({}));
    // A table without "/index.html" has nothing to fall back to.
    EXPECT_FALSE(serve_own_origin(AppContext{}, "/"));
}

}  // namespace
}  // namespace dictella::framework
