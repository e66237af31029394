#pragma once
// One request of the interface and its one answer.

#include <functional>
#include <memory>
#include <string>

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

}  // namespace halvorix::shell
