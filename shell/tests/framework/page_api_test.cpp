// The page's message format and the event script, as the platform reads and evaluates them.
#include "framework/page_api.h"

#include <gtest/gtest.h>

namespace dictella::framework {
namespace {

// Arguments come back as an empty object whether args is missing or null, so a handler can look up
// a key without first testing for null.
TEST(PageMessage, ReadsArgumentsAndBytes) {
    auto plain = parse_page_message(R"({"cmd":"copy_text","args":{"text":"привет"}})");
    // ASSERT leaves the test here on failure, so the arrows below never read a failed result. The
    // streamed error text is evaluated only when the check fails.
    ASSERT_TRUE(plain.is_ok()) << plain.error();
    EXPECT_EQ(plain->key, "copy_text");
    EXPECT_EQ(plain->args, (Json{{"text", "привет"}}));
    EXPECT_FALSE(plain->binary_payload);

    auto bare = parse_page_message(R"({"cmd":"hud_state"})");
    ASSERT_TRUE(bare.is_ok());
    EXPECT_EQ(bare->args, Json::object());
    EXPECT_EQ(parse_page_message(R"({"cmd":"hud_state","args":null})")->args, Json::object());

    // 0 and 255 are the two ends of the byte range. Their neighbours -1 and 256 are refused in the
    // next test.
    auto bytes = parse_page_message(R"({"cmd":"gigaam_transcribe","bytes":[0,1,255]})");
    ASSERT_TRUE(bytes.is_ok());
    EXPECT_TRUE(bytes->binary_payload);
}

TEST(PageMessage, RefusesAnythingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "not JSON"},
        {"{", "not JSON"},
        {"[1]", "not an object"},
        {"\"cmd\"", "not an object"},
        {"{}", "no command name"},
        {R"({"cmd":""})", "no command name"},
        {R"({"cmd":5})", "no command name"},
        {R"({"cmd":"x","bytes":{}})", "bytes is not an array"},
        {R"({"cmd":"x","bytes":[256]})", "bytes holds a value that is no byte"},
        {R"({"cmd":"x","bytes":[-1]})", "bytes holds a value that is no byte"},
        {R"({"cmd":"x","bytes":[1.5]})", "bytes holds a value that is no byte"},
        {R"({"cmd":"x","bytes":[],"args":{}})", "both arguments and bytes"},
        {R"({"cmd":"x","args":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "nested too deeply"},
    };
    // The last row puts 400 brackets, 200 levels deep, straight into args and is refused for
    // depth. The check after the loop puts 500 inside a string and passes, so a depth count has to
    // follow string quoting.
    for (const auto &[text, why] : cases) {
        auto parsed = parse_page_message(text);
        ASSERT_FALSE(parsed.is_ok()) << text;
        EXPECT_EQ(parsed.error(), "invalid command message: " + why) << text;
    }
    // Brackets inside strings are no nesting.
    EXPECT_TRUE(parse_page_message(R"({"cmd":"x","args":{"t":")" + std::string(500, '[') + R"("}})")
                    .is_ok());
}

TEST(EventScript, CarriesNameAndPayloadAsAsciiJson) {
    EXPECT_EQ(event_dispatch_script("hud-state", {{"phase", "recording"}}),
              R"(window.__dctApi&&window.__dctApi.__dispatch("hud-state",{"phase":"recording"});)");
    // Line separators and non-ASCII text travel escaped; invalid UTF-8 does not break the script.
    EXPECT_EQ(event_dispatch_script("e", "a\u2028б</script>"),
              R"(window.__dctApi&&window.__dctApi.__dispatch("e","a\u2028\u0431</script>");)");
    // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, which then travels escaped
    // like other non-ASCII text.
    EXPECT_EQ(event_dispatch_script("e", std::string("\xff")),
              R"(window.__dctApi&&window.__dctApi.__dispatch("e","\ufffd");)");
}

TEST(PageApiScripts, FrameworkFirstThenTheServices) {
    // Order matters: the first script defines __dctApi, and the loop from index 1 checks that each
    // later one tests for it before use.
    const auto &scripts = page_api_scripts();
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_NE(scripts[0].find("Object.defineProperty(window, \"__dctApi\""), std::string::npos);
    EXPECT_NE(scripts[1].find("plugin:clipboard-manager|"), std::string::npos);
    EXPECT_NE(scripts[2].find("plugin:global-shortcut|"), std::string::npos);
    for (size_t i = 1; i < scripts.size(); ++i) {
        EXPECT_NE(scripts[i].find("if (!api"), std::string::npos) << i;
    }
}

}  // namespace
}  // namespace dictella::framework
