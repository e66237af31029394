#pragma once
// One request of the interface and its one answer.

#include "common/result.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvorix::shell {

// The answer path of one request. Exactly one of resolve (with the answer's
// JSON text) or reject (with one text) takes effect; later calls are ignored.
// Callable from any thread: the shell carries the answer to its main thread.
class InvokeReply {
public:
    using ResolveFn = std::function<void(std::string json)>;
    using RejectFn = std::function<void(std::string text)>;

    InvokeReply() = default;
    InvokeReply(ResolveFn resolve, RejectFn reject);

    void resolve(std::string json) const;
    template <class J>
    void resolve_json(const J& value) const {
        std::string text;
        try {
            text = value.dump();
        } catch (const std::exception& e) {
            reject(std::string("no se pudo serializar la respuesta: ") + e.what());
            return;
        }
        resolve(std::move(text));
    }
    void resolve_null() const { resolve("null"); }
    void reject(std::string text) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> s_;
};

struct InvokeRequest {
    std::string origin;     // origin of the calling document, e.g. "app://localhost"
    bool top_frame = true;  // whether the caller is the window's top frame
    std::string command;
    nlohmann::json args = nlohmann::json::object();
    bool bytes_payload = false;  // the arguments came as raw bytes, not a JSON object
};

// Reads one message of the page, the text {"cmd": name, "args": value}, into
// `req` (command and arguments; null or missing arguments leave `req.args`
// as it was). The text comes from outside the program and is read with the
// strict reader (json_reader.hpp): nesting deeper than its cap, a NUL byte,
// trailing text or anything but an object with a text "cmd" is refused, and
// nothing of `req` is changed then.
Status read_page_message(std::string_view text, InvokeRequest& req);

// The largest page message read, in characters of its text. The largest one
// the interface sends is a chart capture: a PNG of up to 64 MiB
// (system_commands.cpp) as Base64, about 85.4 MiB of text, plus its path and a
// few characters of JSON. Anything larger is refused before its text is copied
// or read: that happens on the window's main thread, and a message of hundreds
// of MiB (or a flat array of tens of millions of elements) would hold the
// window for seconds and the memory several times over.
inline constexpr std::size_t kMaxPageMessageSize = std::size_t{96} << 20;

// Page requests admitted and not yet answered. Each holds its answer path, and
// a task command a runtime task; a page looping on requests is refused at once
// past this many rather than piling them up without end.
inline constexpr std::size_t kMaxPendingPageRequests = 256;

// Admission of the page's requests, before anything copies or reads them: a
// cap on a message's size, and a cap on the requests admitted and not yet
// answered. Callable from any thread.
class PageRequestGate {
public:
    explicit PageRequestGate(std::size_t max_size = kMaxPageMessageSize,
                             std::size_t max_pending = kMaxPendingPageRequests);

    // `size`: the message's length as the page holds it. Admitted: `reply`
    // wrapped so that the request's place is given back when it is answered,
    // or when the last copy of the wrapper goes unanswered. Refused: the text
    // to answer the page with, and `reply` is left alone.
    Result<InvokeReply> admit(std::size_t size, InvokeReply reply);

    std::size_t pending() const;

private:
    struct Count;
    std::shared_ptr<Count> count_;
    std::size_t max_size_;
};

}  // namespace halvorix::shell
