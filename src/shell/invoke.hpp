#pragma once
// One request of the interface and its one answer.

#include "common/result.hpp"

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

}  // namespace halvorix::shell
