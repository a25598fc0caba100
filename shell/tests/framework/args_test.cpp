// Taking arguments by key and JSON type, with the rejection texts pages see.
#include "framework/args.h"

#include <gtest/gtest.h>

#include <functional>

namespace dictella::framework {
namespace {

// Builds calls to one command, copy_text, and takes arguments from them with the arg_ functions,
// checking both the values and the exact error texts. Each function returns a result that holds
// either the value or a rejection. The accepted cases are read directly, while the rejected ones
// go through a table in which every taker is reduced to its Status.
Call call_with(Json args, bool binary = false) {
    Call call;
    call.key = "copy_text";
    call.args = std::move(args);
    call.binary_payload = binary;
    return call;
}

TEST(Args, TakesValuesOfTheirType) {
    // The outer braces hold pairs that start with a string and become an object; {1, 2} does not
    // and becomes an array.
    Call call =
        call_with({{"text", "hi"}, {"paste", true}, {"id", 7}, {"none", nullptr}, {"any", {1, 2}}});
    EXPECT_EQ(*arg_string(call, "text"), "hi");
    EXPECT_TRUE(*arg_bool(call, "paste"));
    EXPECT_EQ(*arg_u64(call, "id"), 7u);
    EXPECT_EQ(*arg_optional_string(call, "text"), std::optional<std::string>("hi"));
    // An explicit null and an absent key mean the same to the optional string.
    EXPECT_EQ(*arg_optional_string(call, "none"), std::nullopt);
    EXPECT_EQ(*arg_optional_string(call, "absent"), std::nullopt);
    EXPECT_EQ(*arg_optional_value(call, "any"), Json({1, 2}));
    // The optional value has no separate state for absence: it succeeds with a JSON null.
    EXPECT_TRUE(arg_optional_value(call, "absent")->is_null());
}

TEST(Args, RejectionTexts) {
    const Call call = call_with({{"text", 5},
                                 {"flag", "true"},
                                 {"list", Json::array()},
                                 {"map", Json::object()},
                                 {"real", 1.5},
                                 {"negative", -3},
                                 {"null", nullptr}});
    // The arguments are an empty object, as in a valid call, so only the binary flag can cause the
    // rejection.
    const Call binary = call_with(Json::object(), true);
    const Call array = call_with(Json::array({1}));
    using Take = std::function<Status(const Call &, const std::string &)>;
    // The takers return different result types. Keeping only the status gives them one signature,
    // so they fit in one table.
    const Take string = [](const Call &c, const std::string &k) {
        return arg_string(c, k).status();
    };
    const Take boolean = [](const Call &c, const std::string &k) {
        return arg_bool(c, k).status();
    };
    const Take u64 = [](const Call &c, const std::string &k) { return arg_u64(c, k).status(); };
    const Take optional = [](const Call &c, const std::string &k) {
        return arg_optional_string(c, k).status();
    };
    const Take value = [](const Call &c, const std::string &k) {
        return arg_optional_value(c, k).status();
    };
    struct Case {
        // A reference, so the calls above must outlive the table.
        const Call &call;
        Take take;
        std::string key, why;
    };
    const std::string binary_why = "expected a JSON object of arguments, got a binary payload";
    // The rows also fix the order of checks. The binary call lacks "text", yet even the optional
    // takers report the payload and not an absent value, so the payload is judged before the key
    // is looked up. An array in place of the map is likewise rejected first. After that come the
    // missing key and the wrong type, where the text quotes scalar values but names only the kind
    // of a list or map.
    const Case cases[] = {
        {call, string, "missing", "command copy_text missing required key missing"},
        {call, string, "text", "invalid type: integer 5, expected a string"},
        {call, boolean, "flag", "invalid type: string \"true\", expected a boolean"},
        {call, string, "list", "invalid type: a sequence, expected a string"},
        {call, string, "map", "invalid type: a map, expected a string"},
        {call, string, "real", "invalid type: floating point 1.5, expected a string"},
        {call, string, "null", "invalid type: null, expected a string"},
        {call, u64, "negative", "invalid type: integer -3, expected u64"},
        {call, u64, "real", "invalid type: floating point 1.5, expected u64"},
        {call, optional, "text", "invalid type: integer 5, expected a string or null"},
        {binary, string, "text", binary_why},
        {binary, optional, "text", binary_why},
        {binary, value, "text", binary_why},
        {array, string, "text", "invalid type: a sequence, expected a map"},
        {array, value, "text", "invalid type: a sequence, expected a map"},
    };
    for (const auto &c : cases) {
        Status status = c.take(c.call, c.key);
        ASSERT_FALSE(status.is_ok()) << c.key;
        // The full text for "flag" reads: invalid args `flag` for command `copy_text`: invalid
        // type: string "true", expected a boolean. The command name comes from call.key.
        EXPECT_EQ(status.error(), "invalid args `" + c.key + "` for command `copy_text`: " + c.why);
    }
}

}  // namespace
}  // namespace dictella::framework
