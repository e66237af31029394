#include "shell/invoke.hpp"

#include "common/json_reader.hpp"

#include <atomic>

namespace halvorix::shell {

struct InvokeReply::State {
    ResolveFn resolve;
    RejectFn reject;
    std::atomic<bool> done{false};
};

InvokeReply::InvokeReply(ResolveFn resolve, RejectFn reject) : s_(std::make_shared<State>()) {
    s_->resolve = std::move(resolve);
    s_->reject = std::move(reject);
}

void InvokeReply::resolve(std::string json) const {
    if (!s_ || s_->done.exchange(true)) return;
    if (s_->resolve) s_->resolve(std::move(json));
}

void InvokeReply::reject(std::string text) const {
    if (!s_ || s_->done.exchange(true)) return;
    if (s_->reject) s_->reject(std::move(text));
}

bool InvokeReply::answered() const { return s_ && s_->done.load(); }

Status read_page_message(std::string_view text, InvokeRequest& req) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return err("petición no válida");
    nlohmann::json msg = std::move(*parsed).release();
    if (!msg.is_object()) return err("petición no válida");
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return err("petición no válida");
    req.command = std::move(cmd->get_ref<std::string&>());
    if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) req.args = std::move(*a);
    return {};
}

}  // namespace halvorix::shell
