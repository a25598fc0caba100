// Taking arguments by key and JSON type, with the rejection texts pages see.
#include "framework/args.h"

#include <gtest/gtest.h>

namespace dictella::framework {
namespace {

// Builds a call under one fixed command name, which is why each rejection text below names
// `copy_text`, whichever getter is tried.
Call call_with(Json args, bool binary = false) {
    Call call;
    call.key = "copy_text";
    call.args = std::move(args);
    call.binary_payload = binary;
    return call;
}

TEST(Args, TakesValuesOfTheirType) {
    // The JSON library turns a braced list into an object when each element is a pair led by a
    // string, and into an array otherwise. So the outer list becomes an object, while {1, 2} stays
    // an array.
    Call call = call_with({{"text", "hi"}, {"paste", true}, {"id", 7}, {"none", nullptr}, {"any", {1, 2}}});
    EXPECT_EQ(*arg_string(call, "text"), "hi");
    EXPECT_TRUE(*arg_bool(call, "paste"));
    EXPECT_EQ(*arg_u64(call, "id"), 7u);
    // An optional string has three accepted forms: a present string is returned, and both an
    // explicit null and an absent key give no value without an error.
    EXPECT_EQ(*arg_optional_string(call, "text"), std::optional<std::string>("hi"));
    EXPECT_EQ(*arg_optional_string(call, "none"), std::nullopt);
    EXPECT_EQ(*arg_optional_string(call, "absent"), std::nullopt);
    EXPECT_EQ(*arg_optional_value(call, "any"), Json({1, 2}));
    // An absent key still succeeds here and yields a JSON null, so a caller can't tell it from a
    // key that was sent as null.
    EXPECT_TRUE(arg_optional_value(call, "absent")->is_null());
}

TEST(Args, RejectionTexts) {
    // One key for each JSON kind that a getter below has to turn down.
    Call call = call_with({{"text", 5},
                           {"flag", "true"},
                           {"list", Json::array()},
                           {"map", Json::object()},
                           {"real", 1.5},
                           {"negative", -3},
                           {"null", nullptr}});
    // Reduces results of different value types to one text. A value accepted by mistake becomes
    // "<ok>" and shows up as a plain text mismatch.
    auto text = [](const auto& result) { return result.is_ok() ? std::string("<ok>") : result.error(); };
    EXPECT_EQ(text(arg_string(call, "missing")),
              "invalid args `missing` for command `copy_text`: command copy_text missing required key missing");
    EXPECT_EQ(text(arg_string(call, "text")),
              "invalid args `text` for command `copy_text`: invalid type: integer 5, expected a string");
    // The string "true" isn't converted to a boolean, and the message quotes the offending value.
    EXPECT_EQ(text(arg_bool(call, "flag")),
              "invalid args `flag` for command `copy_text`: invalid type: string \"true\", expected a boolean");
    // Arrays and objects are described by kind only, while scalars are quoted with their value.
    EXPECT_EQ(text(arg_string(call, "list")),
              "invalid args `list` for command `copy_text`: invalid type: a sequence, expected a string");
    EXPECT_EQ(text(arg_string(call, "map")),
              "invalid args `map` for command `copy_text`: invalid type: a map, expected a string");
    EXPECT_EQ(text(arg_string(call, "real")),
              "invalid args `real` for command `copy_text`: invalid type: floating point 1.5, expected a string");
    EXPECT_EQ(text(arg_string(call, "null")),
              "invalid args `null` for command `copy_text`: invalid type: null, expected a string");
    // Being an integer isn't enough: -3 is refused for its sign, not wrapped to a huge unsigned
    // number.
    EXPECT_EQ(text(arg_u64(call, "negative")),
              "invalid args `negative` for command `copy_text`: invalid type: integer -3, expected u64");
    // Optional covers absence and null only. A value of the wrong type is still an error, and the
    // expectation reads "a string or null".
    EXPECT_EQ(text(arg_optional_string(call, "text")),
              "invalid args `text` for command `copy_text`: invalid type: integer 5, expected a string or null");

    // The arguments are a valid empty object here, so the refusal can only come from the binary
    // flag. It takes precedence over the missing key, even for the optional getters.
    Call binary = call_with(Json::object(), true);
    const std::string binary_text =
        "invalid args `text` for command `copy_text`: expected a JSON object of arguments, got a binary payload";
    EXPECT_EQ(text(arg_string(binary, "text")), binary_text);
    EXPECT_EQ(text(arg_optional_string(binary, "text")), binary_text);
    EXPECT_EQ(text(arg_optional_value(binary, "text")), binary_text);

    // When the arguments as a whole are not an object, even the optional getters fail instead of
    // treating the key as absent.
    Call array = call_with(Json::array({1}));
    EXPECT_EQ(text(arg_string(array, "text")),
              "invalid args `text` for command `copy_text`: invalid type: a sequence, expected a map");
    EXPECT_EQ(text(arg_optional_value(array, "text")),
              "invalid args `text` for command `copy_text`: invalid type: a sequence, expected a map");
}

}  // namespace
}  // namespace dictella::framework
