#pragma once
// Reading the named arguments of a command. Each kind accepts exactly the
// JSON it names; the first argument that is missing or of the wrong kind
// rejects the request before its body runs, with the text
// "invalid args `{key}` for command `{command}`: {reason}".

#include "common/result.hpp"
#include "shell/invoke.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::commands {

class Args {
public:
    explicit Args(const shell::InvokeRequest& req) : req_(req) {}

    Result<std::string> text(std::string_view key) const;
    Result<std::optional<std::string>> optional_text(std::string_view key) const;
    Result<std::uint32_t> count_u32(std::string_view key) const;
    Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<double> number(std::string_view key) const;
    // The raw JSON value of a record argument, in the request (not a copy:
    // valid while the request lives); the record's own reader checks its
    // members.
    Result<const nlohmann::json*> object(std::string_view key) const;

    // The rejection text for `key` with the given reason.
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    Result<const nlohmann::json*> required(std::string_view key) const;
    const nlohmann::json* find(std::string_view key) const;

    const shell::InvokeRequest& req_;
};

}  // namespace halvorix::commands
