/*
 * Pulls the `msg` text out of a JSON frame and sorts it by content: a caller extracts the text
 * first, then classifies it.
 */
#include "quon/net/stream_text.hpp"

#include "common/json_reader.hpp"

namespace halvorix::quon::net {

Result<std::string> stream_text_message(std::string_view text) {
    auto doc = json::parse_strict(text);  // depth-capped: the exchange's text is outside input
    if (!doc) return err(doc.error());
    const auto& parsed = doc->json();
    if (parsed.is_object()) {
        auto it = parsed.find("msg");
        if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string();
}

StreamTextKind classify_stream_text(std::string_view msg) {
    // Matches anywhere in the text, while PONG below must be the whole text: "PONG 1" counts as
    // Other.
    if (msg.find("Not Subscribed successfully") != std::string_view::npos) return StreamTextKind::Refused;
    if (msg.empty()) return StreamTextKind::Empty;
    if (msg == "PONG") return StreamTextKind::Pong;
    return StreamTextKind::Other;
}

}  // namespace halvorix::quon::net
