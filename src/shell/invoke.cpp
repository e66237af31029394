#include "shell/invoke.hpp"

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

}  // namespace halvorix::shell
