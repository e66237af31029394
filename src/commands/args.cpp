/*
 * Turns the named JSON arguments of one request into typed C++ values, or into a rejection text.
 * The typed readers look a key up through required or find, check the JSON kind, then check the
 * range where the target integer is narrower than the stored one. Required readers treat a missing
 * key as an error, and the optional ones turn a missing key or a null into an empty optional.
 * Nothing is changed in the request, which must outlive the Args object because it is held by
 * reference.
 */
#include "commands/args.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace halvorix::commands {
namespace {

// A short description of a JSON value's kind, as the reasons quote it.
std::string describe(const nlohmann::json& v) {
    // Strings and floats go through dump, so a string is quoted and escaped as JSON and 5.0 keeps
    // its decimal part instead of looking like an integer.
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

// A value of true where a u32 is expected gives: invalid type: boolean `true`, expected u32.
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

}  // namespace

std::string Args::invalid(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, req_.command, reason);
}

// Arguments that are not a JSON object are treated as having no keys. A key that is present with a
// null value still gives a non-null pointer, so callers must tell the two cases apart themselves.
const nlohmann::json* Args::find(std::string_view key) const {
    if (!req_.args.is_object()) return nullptr;
    auto it = req_.args.find(key);
    return it == req_.args.end() ? nullptr : &*it;
}

// Null counts as present here. The typed readers then refuse it as a wrong type, not as a missing
// key.
Result<const nlohmann::json*> Args::required(std::string_view key) const {
    if (req_.bytes_payload)
        return err(invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                            req_.command, key)));
    const nlohmann::json* v = find(key);
    if (!v) return err(invalid(key, fmt::format("command {} missing required key {}", req_.command, key)));
    return v;
}

Result<std::string> Args::text(std::string_view key) const {
    auto v = required(key);
    if (!v) return err(v.error());
    if (!(*v)->is_string()) return err(invalid(key, invalid_type(**v, "a string")));
    return (*v)->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
    // required is called just for its error text: with a bytes payload it fails at its first
    // check, so error() is valid to read.
    if (req_.bytes_payload) return err(required(key).error());
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return err(invalid(key, invalid_type(*v, "a string")));
    return std::optional<std::string>{v->get<std::string>()};
}

Result<std::uint32_t> Args::count_u32(std::string_view key) const {
    auto v = required(key);
    if (!v) return err(v.error());
    const auto& j = **v;
    // The unsigned test must come first because is_number_integer is also true for unsigned
    // values. Parsed JSON stores non-negative integers as unsigned, so 5 is taken here and -5
    // falls to the next test. A float such as 5.0 matches neither and is refused as a wrong type.
    if (j.is_number_unsigned()) {
        auto n = j.get<std::uint64_t>();
        // 4294967295 passes and 4294967296 is refused; without this check the cast would wrap the
        // latter to 0.
        if (n > std::numeric_limits<std::uint32_t>::max())
            return err(invalid(key, fmt::format("invalid value: integer `{}`, expected u32", n)));
        return static_cast<std::uint32_t>(n);
    }
    if (j.is_number_integer()) {  // negative
        return err(invalid(key, fmt::format("invalid value: integer `{}`, expected u32", j.get<std::int64_t>())));
    }
    return err(invalid(key, invalid_type(j, "u32")));
}

Result<std::optional<std::int64_t>> Args::optional_i64(std::string_view key) const {
    if (req_.bytes_payload) return err(required(key).error());
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::int64_t>{};
    // Unsigned values are range-checked before the signed branch, which would otherwise accept
    // them too and turn 9223372036854775808 into a negative number.
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return err(invalid(key, fmt::format("invalid value: integer `{}`, expected i64", n)));
        return std::optional<std::int64_t>{static_cast<std::int64_t>(n)};
    }
    if (v->is_number_integer()) return std::optional<std::int64_t>{v->get<std::int64_t>()};
    return err(invalid(key, invalid_type(*v, "i64")));
}

Result<bool> Args::boolean(std::string_view key) const {
    auto v = required(key);
    if (!v) return err(v.error());
    if (!(*v)->is_boolean()) return err(invalid(key, invalid_type(**v, "a boolean")));
    return (*v)->get<bool>();
}

Result<double> Args::number(std::string_view key) const {
    auto v = required(key);
    if (!v) return err(v.error());
    // Integers count as numbers here, so 5 is accepted and read as 5.0.
    if (!(*v)->is_number()) return err(invalid(key, invalid_type(**v, "f64")));
    return (*v)->get<double>();
}

// No kind is checked, so even null or a plain number gets through to the caller.
Result<const nlohmann::json*> Args::object(std::string_view key) const { return required(key); }

}  // namespace halvorix::commands
