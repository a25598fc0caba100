#include "framework/args.h"

namespace dictella::framework {
namespace {

std::string invalid_args(const Call &call, const std::string &key, const std::string &why) {
    return "invalid args `" + key + "` for command `" + call.key + "`: " + why;
}

// The member under `key`, or the rejection text when it is missing or the payload is binary.
Result<const Json *> member(const Call &call, const std::string &key) {
    if (call.binary_payload) {
        return Result<const Json *>::fail(
            invalid_args(call, key, "expected a JSON object of arguments, got a binary payload"));
    }
    if (!call.args.is_object()) {
        return Result<const Json *>::fail(invalid_args(
            call, key, "invalid type: " + describe_json(call.args) + ", expected a map"));
    }
    auto it = call.args.find(key);
    if (it == call.args.end()) {
        return Result<const Json *>::fail(
            invalid_args(call, key, "command " + call.key + " missing required key " + key));
    }
    return &*it;
}

// The member under `key`, null when absent, or the rejection text for a payload without keys.
Result<const Json *> optional_member(const Call &call, const std::string &key) {
    auto it = call.args.is_object() ? call.args.find(key) : call.args.end();
    if (call.binary_payload || !call.args.is_object() || it != call.args.end()) {
        auto found = member(call, key);
        if (!found) return found.status();
        return *found;
    }
    return static_cast<const Json *>(nullptr);
}

std::string wrong_type(const Call &call, const std::string &key, const Json &value,
                       const char *expected) {
    return invalid_args(call, key,
                        "invalid type: " + describe_json(value) + ", expected " + expected);
}

}  // namespace

std::string describe_json(const Json &value) {
    switch (value.type()) {
        case Json::value_t::string:
            return "string " + value.dump();
        case Json::value_t::boolean:
            return std::string("boolean ") + (value.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer " + value.dump();
        case Json::value_t::number_float:
            return "floating point " + value.dump();
        case Json::value_t::array:
            return "a sequence";
        case Json::value_t::object:
            return "a map";
        case Json::value_t::null:
            return "null";
        default:
            return "a value";
    }
}

Result<std::string> arg_string(const Call &call, const std::string &key) {
    auto found = member(call, key);
    if (!found) return found.status();
    const Json &value = **found;
    if (!value.is_string())
        return Result<std::string>::fail(wrong_type(call, key, value, "a string"));
    return value.get<std::string>();
}

Result<bool> arg_bool(const Call &call, const std::string &key) {
    auto found = member(call, key);
    if (!found) return found.status();
    const Json &value = **found;
    if (!value.is_boolean()) return Result<bool>::fail(wrong_type(call, key, value, "a boolean"));
    return value.get<bool>();
}

Result<std::optional<std::string>> arg_optional_string(const Call &call, const std::string &key) {
    using Out = Result<std::optional<std::string>>;
    auto it = optional_member(call, key);
    if (!it) return it.status();
    if (!*it || (*it)->is_null()) return Out(std::optional<std::string>());
    const Json &value = **it;
    if (!value.is_string()) return Out::fail(wrong_type(call, key, value, "a string or null"));
    return Out(std::optional<std::string>(value.get<std::string>()));
}

Result<uint64_t> arg_u64(const Call &call, const std::string &key) {
    auto found = member(call, key);
    if (!found) return found.status();
    const Json &value = **found;
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
        return Result<uint64_t>::fail(wrong_type(call, key, value, "u64"));
    }
    return value.get<uint64_t>();
}

Result<Json> arg_optional_value(const Call &call, const std::string &key) {
    auto it = optional_member(call, key);
    if (!it) return it.status();
    return *it ? **it : Json(nullptr);
}

}  // namespace dictella::framework
