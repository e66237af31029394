#include "quon/net/stream_text.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::quon::net {

Result<std::string> stream_text_message(std::string_view text) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return err(e.what());
    }
    if (parsed.is_object()) {
        auto it = parsed.find("msg");
        if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string();
}

}  // namespace halvorix::quon::net
