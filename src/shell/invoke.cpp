/*
 * Carries the single answer of a page request, reads the page's message text and limits how many
 * requests are open. Copies of an InvokeReply share one State, whose atomic flag lets the first
 * answer through. PageRequestGate wraps a reply in another one that also holds a counted place, so
 * answering frees the place and then forwards the answer.
 */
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
    // exchange() makes test and set one step: of two threads answering together, one sees false
    // and goes on. A default-constructed reply has no state and ignores the call.
    if (!s_ || s_->done.exchange(true)) return;
    if (s_->resolve) s_->resolve(std::move(json));
}

void InvokeReply::reject(std::string text) const {
    if (!s_ || s_->done.exchange(true)) return;
    if (s_->reject) s_->reject(std::move(text));
}

bool InvokeReply::answered() const { return s_ && s_->done.load(); }

// `req` is first written after the last check that can fail, which is what leaves it unchanged on
// an error.
Status read_page_message(std::string_view text, InvokeRequest& req) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return err("petición no válida");
    nlohmann::json msg = std::move(*parsed).release();
    if (!msg.is_object()) return err("petición no válida");
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) return err("petición no válida");
    req.command = std::move(cmd->get_ref<std::string&>());
    // `args` may be of a type other than object here; an array, for instance, is passed on as it
    // is.
    if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) req.args = std::move(*a);
    return {};
}

struct PageRequestGate::Count {
    std::atomic<std::size_t> pending{0};
    std::size_t max;
};

namespace {

// One admitted request's place, given back once: at its answer or when the
// last copy of its reply is gone.
class PendingSlot {
public:
    explicit PendingSlot(std::shared_ptr<std::atomic<std::size_t>> pending) : pending_(std::move(pending)) {}
    PendingSlot(const PendingSlot&) = delete;
    PendingSlot& operator=(const PendingSlot&) = delete;
    ~PendingSlot() { release(); }
    // Runs at the answer and again from the destructor; the flag lets the first call alone lower
    // the count.
    void release() {
        if (!released_.exchange(true)) pending_->fetch_sub(1);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> pending_;
    std::atomic<bool> released_{false};
};

}  // namespace

PageRequestGate::PageRequestGate(std::size_t max_size, std::size_t max_pending)
    : count_(std::make_shared<Count>()), max_size_(max_size) {
    count_->max = max_pending;
}

Result<InvokeReply> PageRequestGate::admit(std::size_t size, InvokeReply reply) {
    // Size is tested before the count is touched, so an oversized message takes no place; one of
    // exactly max_size_ passes.
    if (size > max_size_) return err("petición demasiado grande");
    // Adding before comparing settles races for the last place: with a limit of 256 and 255
    // pending, two callers read 255 and 256, and the second takes its addition back. pending() may
    // briefly read above the limit meanwhile.
    if (count_->pending.fetch_add(1) >= count_->max) {
        count_->pending.fetch_sub(1);
        return err("demasiadas peticiones pendientes");
    }
    // The slot keeps the count alive: a reply may outlive the gate.
    auto slot = std::make_shared<PendingSlot>(std::shared_ptr<std::atomic<std::size_t>>(count_, &count_->pending));
    // The place is released before the answer is forwarded, so a request the page sends on
    // receiving it finds the place free.
    return InvokeReply(
        [slot, reply](std::string json) {
            slot->release();
            reply.resolve(std::move(json));
        },
        [slot, reply](std::string text) {
            slot->release();
            reply.reject(std::move(text));
        });
}

std::size_t PageRequestGate::pending() const { return count_->pending.load(); }

}  // namespace halvorix::shell
