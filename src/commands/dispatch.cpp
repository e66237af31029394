/*
 * Routes a request to its command body by name and sees that the result reaches the reply. A fixed
 * table maps each name either to a function run at once on the calling thread or to a coroutine
 * spawned on the runtime. Immediate bodies are delivered before dispatch_command returns. Task
 * bodies run inside run_task, which owns the request and a TaskReply guard, so a reply still
 * follows if the body throws or the task is destroyed early.
 */
#include "commands/dispatch.hpp"

#include "commands/commands.hpp"
#include "shell/runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

namespace halvorix::commands {
namespace {

using shell::AppHandle;
using shell::InvokeReply;
using shell::InvokeRequest;

// An entry has exactly one of the two pointers set. dispatch_command relies on this: when now is
// null it uses task without checking it.
struct Entry {
    std::string_view name;
    NowBody now = nullptr;    // runs inside dispatch_command
    TaskBody task = nullptr;  // runs as a task on the runtime
};

// The command set: 33 commands at once, 16 as tasks (those that may wait for
// the exchange or the notification service, and restart_private_ws).
constexpr Entry now(std::string_view n, NowBody b) { return Entry{n, b, nullptr}; }
// Building entries through these two helpers leaves the other pointer null, which is what tells
// the kinds apart.
constexpr Entry task(std::string_view n, TaskBody b) { return Entry{n, nullptr, b}; }

// A body becomes callable by being listed here. The lookup takes the first entry with a given
// name, so a duplicate further down would not be reached.
const std::array kCommands = {
    task("api_get_symbols", api_get_symbols),
    task("api_get_klines", api_get_klines),
    task("api_get_depth", api_get_depth),
    task("api_get_ticker_24h", api_get_ticker_24h),
    task("api_get_tickers_24h", api_get_tickers_24h),
    task("api_get_day_open", api_get_day_open),
    task("api_get_account", api_get_account),
    task("api_get_my_trades", api_get_my_trades),
    task("api_place_order", api_place_order),
    task("api_cancel_order", api_cancel_order),
    task("api_test_order", api_test_order),
    task("api_get_open_orders", api_get_open_orders),
    task("save_api_keys", save_api_keys),
    task("api_get_key_permissions", api_get_key_permissions),
    now("api_get_key_info", api_get_key_info),
    now("delete_api_keys", delete_api_keys),
    task("restart_private_ws", restart_private_ws),
    now("api_get_ws_status", api_get_ws_status),
    now("api_get_time_offset", api_get_time_offset),
    now("subscribe_ticker", subscribe_ticker),
    now("unsubscribe_ticker", unsubscribe_ticker),
    now("subscribe_depth", subscribe_depth),
    now("unsubscribe_depth", unsubscribe_depth),
    now("subscribe_kline", subscribe_kline),
    now("unsubscribe_kline", unsubscribe_kline),
    now("subscribe_trades", subscribe_trades),
    now("unsubscribe_trades", unsubscribe_trades),
    now("set_paper_mode", set_paper_mode),
    now("set_paper_initial_balance", set_paper_initial_balance),
    now("get_paper_state", get_paper_state),
    now("add_paper_balance", add_paper_balance),
    now("reset_paper_trading", reset_paper_trading),
    now("forget_paper_asset", forget_paper_asset),
    now("add_alert", add_alert),
    now("list_alerts", list_alerts),
    now("remove_alert", remove_alert),
    now("clear_triggered_alerts", clear_triggered_alerts),
    now("schedule_order", schedule_order),
    now("list_scheduled", list_scheduled),
    now("cancel_scheduled", cancel_scheduled),
    now("clear_scheduled_history", clear_scheduled_history),
    now("reset_all", reset_all),
    now("clear_orders_history", clear_orders_history),
    now("clear_symbols_cache", clear_symbols_cache),
    now("clear_logs", clear_logs),
    now("save_chart_image", save_chart_image),
    task("send_notification", send_notification),
    now("get_app_version", get_app_version),
    now("greet", greet),
};

// The match is exact and case-sensitive. The returned pointer stays valid for the life of the
// program because it points into the constant table.
const Entry* find_command(std::string_view name) {
    for (const auto& e : kCommands)
        if (e.name == name) return &e;
    return nullptr;
}

void deliver(const InvokeReply& reply, const Answer& answer) {
    if (answer) reply.resolve_json(answer.value());
    else reply.reject(answer.error());
}

// Keeps a task's request answered exactly once: the body's answer when it
// ends, a text when it throws, and a text when the task is torn down before
// it answered (the runtime stopping with the window).
class TaskReply {
public:
    TaskReply(InvokeReply reply, std::string name) : reply_(std::move(reply)), name_(std::move(name)) {}
    // An empty name marks a guard that has been moved from. It is cleared explicitly because a
    // moved-from string need not be empty, and the old guard's destructor would otherwise try to
    // reject the request as well.
    TaskReply(TaskReply&& o) noexcept : reply_(std::move(o.reply_)), name_(std::move(o.name_)) { o.name_.clear(); }
    TaskReply(const TaskReply&) = delete;
    TaskReply& operator=(const TaskReply&) = delete;
    TaskReply& operator=(TaskReply&&) = delete;
    ~TaskReply() {
        // The answered check keeps this text from following an answer already given by run_task.
        if (!name_.empty() && !reply_.answered())
            reply_.reject(fmt::format("el comando {} se interrumpió sin respuesta", name_));
    }
    const InvokeReply& reply() const { return reply_; }

private:
    InvokeReply reply_;
    std::string name_;
};

// The handle, request and guard are taken by value so that they live in the coroutine frame. Args
// refers to req across the co_await, and destroying the frame early runs the guard's destructor,
// which answers the request.
boost::asio::awaitable<void> run_task(AppHandle app, InvokeRequest req, TaskReply reply, TaskBody body) {
    std::string failure;
    try {
        Args args(req);
        Answer answer = co_await body(app, args);
        deliver(reply.reply(), answer);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "excepción desconocida";
    }
    // If delivery itself threw after answering, the answered check prevents a second reply. An
    // exception with an empty message leaves failure empty, and the guard's destructor then
    // supplies the text.
    if (!failure.empty() && !reply.reply().answered())
        reply.reply().reject(fmt::format("error interno en {}: {}", req.command, failure));
}

}  // namespace

// Returns false for an unknown name, with nothing answered here and req not moved from. True means
// the command was found and run or spawned, not that it succeeded.
bool dispatch_command(const AppHandle& app, InvokeRequest&& req, InvokeReply reply) {
    const Entry* entry = find_command(req.command);
    if (!entry) return false;
    if (entry->now) {
        Args args(req);
        deliver(reply, entry->now(app, args));
        return true;
    }
    // The name is copied out first because req is moved in the same call that builds the task
    // label, and the order in which those arguments are evaluated is not fixed.
    std::string name = req.command;
    // The guard exists before the spawn, so a task dropped before its first step still answers the
    // request.
    TaskReply guard(std::move(reply), name);
    app.runtime().spawn("command:" + name, run_task(app, std::move(req), std::move(guard), entry->task));
    return true;
}

// The views refer to the string literals in the table, so they outlive the returned vector.
std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const auto& e : kCommands) names.push_back(e.name);
    return names;
}

// False covers unknown names as well as commands that run at once.
bool runs_as_task(std::string_view name) {
    const Entry* e = find_command(name);
    return e && e->task;
}

}  // namespace halvorix::commands
