#pragma once
// The exchange's text frames on both streams are JSON objects whose `msg`
// member may carry a text ("PONG", a subscription answer).

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace halvorix::quon::net {

// The frame's `msg` when it is a JSON object whose `msg` is a string, the
// empty text otherwise; the JSON reader's error text when the frame is not
// JSON at all.
Result<std::string> stream_text_message(std::string_view text);

// What a text frame's `msg` tells the stream, checked in this order.
enum class StreamTextKind {
    Refused,  // a subscription the exchange did not accept
    Empty,    // no msg: nothing to note
    Pong,     // the answer to our PING
    Other,    // anything else, noted at debug level
};
StreamTextKind classify_stream_text(std::string_view msg);

}  // namespace halvorix::quon::net
