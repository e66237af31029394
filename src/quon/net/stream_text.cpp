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

StreamTextKind classify_stream_text(std::string_view msg) {
    if (msg.find("Not Subscribed successfully") != std::string_view::npos) return StreamTextKind::Refused;
    if (msg.empty()) return StreamTextKind::Empty;
    if (msg == "PONG") return StreamTextKind::Pong;
    return StreamTextKind::Other;
}

}  // namespace halvorix::quon::net
