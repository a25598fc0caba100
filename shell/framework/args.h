// Taking a command's arguments from a page call by key and JSON type. A failure carries the
// framework's rejection text, which names the command and the key; the handler rejects the
// call with it and its body does not run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace dictella::framework {

Result<std::string> arg_string(const Call &call, const std::string &key);
Result<bool> arg_bool(const Call &call, const std::string &key);
// Absent and null both give an empty optional.
Result<std::optional<std::string>> arg_optional_string(const Call &call, const std::string &key);
// A non-negative integer.
Result<uint64_t> arg_u64(const Call &call, const std::string &key);
// Any JSON value; absent gives null.
Result<Json> arg_optional_value(const Call &call, const std::string &key);

// How the JSON reader describes a value in its type errors: `string "true"`, `integer 5`,
// `boolean false`, `null`, `a sequence`, `a map`, `floating point 1.5`.
std::string describe_json(const Json &value);

}  // namespace dictella::framework
