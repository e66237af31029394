// The interface's choice of public channels, and the controls of the
// simulated account.

#include "commands/command_util.hpp"
#include "common/text.hpp"
#include "paper/paper.hpp"
#include "paper/paper_fill.hpp"
#include "quon/ws_public/public_ws.hpp"
#include "shell/log.hpp"

#include <algorithm>
#include <cmath>

namespace halvorix::commands {
namespace {

using quon::ws_public::PublicWsAction;
using quon::ws_public::SubscriptionKind;

// Builds one command for the public stream and returns the status of handing it over. A good
// status means that send_public_command took the command, so nothing here waits for the channel to
// open or close.
Status request_subscription(SubscriptionKind kind, std::string_view symbol, std::optional<std::string> interval,
                            bool subscribe) {
    // Normalized before the check, so a symbol that normalizes to nothing is refused as well as an
    // empty one.
    std::string s = text::normalize_symbol(symbol);
    if (s.empty()) return err("El símbolo no puede estar vacío");
    if (kind == SubscriptionKind::kline && (!interval || interval->empty()))
        return err("El intervalo es obligatorio para las velas");
    // An interval given with another kind is discarded, so a depth subscription for one symbol has
    // the same value whatever the caller passed.
    if (kind != SubscriptionKind::kline) interval.reset();
    quon::ws_public::PublicWsCommand cmd;
    cmd.action = subscribe ? PublicWsAction::subscribe : PublicWsAction::unsubscribe;
    cmd.subscription = quon::ws_public::Subscription{kind, std::move(s), std::move(interval)};
    return quon::ws_public::send_public_command(std::move(cmd));
}

// Shared body of the subscribe and unsubscribe commands below. The interval argument is read for
// klines alone, so the other channels can be requested without sending one.
Answer subscription(const Args& args, SubscriptionKind kind, bool subscribe) {
    HLX_ARG(symbol, args.text("symbol"));
    std::optional<std::string> interval;
    if (kind == SubscriptionKind::kline) {
        HLX_ARG(iv, args.text("interval"));
        interval = std::move(iv);
    }
    if (auto st = request_subscription(kind, symbol, std::move(interval), subscribe); !st) return err(st.error());
    return null_answer();
}

double clamp_initial_balance(double amount) {
    // NaN needs its own test: std::clamp compares with "less than", which is false for NaN on both
    // sides, and would return it unchanged. Infinities also take the default here, not the nearest
    // limit.
    if (!std::isfinite(amount)) return paper::kDefaultInitialBalance;
    return std::clamp(amount, paper::kMinInitialBalance, paper::kMaxInitialBalance);
}

}  // namespace

Answer subscribe_ticker(const shell::AppHandle&, const Args& a) { return subscription(a, SubscriptionKind::book_ticker, true); }
Answer unsubscribe_ticker(const shell::AppHandle&, const Args& a) { return subscription(a, SubscriptionKind::book_ticker, false); }
Answer subscribe_depth(const shell::AppHandle&, const Args& a) { return subscription(a, SubscriptionKind::depth, true); }
Answer unsubscribe_depth(const shell::AppHandle&, const Args& a) { return subscription(a, SubscriptionKind::depth, false); }
Answer subscribe_kline(const shell::AppHandle&, const Args& a) { return subscription(a, SubscriptionKind::kline, true); }
Answer unsubscribe_kline(const shell::AppHandle&, const Args& a) { return subscription(a, SubscriptionKind::kline, false); }
Answer subscribe_trades(const shell::AppHandle&, const Args& a) { return subscription(a, SubscriptionKind::trades, true); }
Answer unsubscribe_trades(const shell::AppHandle&, const Args& a) { return subscription(a, SubscriptionKind::trades, false); }

// Switches the mode and saves the state in both directions. The account is sent out and its
// balance logged only when the mode is turned on, after the switch has been made.
Answer set_paper_mode(const shell::AppHandle& app, const Args& args) {
    HLX_ARG(enabled, args.boolean("enabled"));
    HLX_ARG(initial_balance, args.number("initialBalance"));
    paper::set_paper_enabled(enabled, initial_balance);
    paper::save_paper_state(app);
    if (enabled) {
        paper::emit_paper_account(app);
        // The callback gives back a plain number, so no reference into the account is kept after
        // it ends. find() is used because operator[] would add an empty USDT entry to an account
        // that has none.
        const double free_usdt = paper::with_paper_account([](const paper::PaperSnapshot& a) {
            auto it = a.balances.find("USDT");
            return it == a.balances.end() ? 0.0 : it->second.free;
        });
        log::info(kLogTarget, "paper trading: modo activado con {} USDT disponibles", text::format_shortest(free_usdt));
    } else {
        log::info(kLogTarget, "paper trading: modo desactivado");
    }
    return null_answer();
}

// Answers with the amount really stored, which differs from the requested one when that was
// outside the limits or not finite; the caller should show the answer, not its own input.
Answer set_paper_initial_balance(const shell::AppHandle& app, const Args& args) {
    HLX_ARG(amount, args.number("amount"));
    const double m = clamp_initial_balance(amount);
    paper::with_paper_account([m](paper::PaperSnapshot& a) {
        a.initialBalance = m;
        // An account not yet touched has its USDT entry replaced whole by {m, 0}. Once touched,
        // its balances stay as they are and just the recorded initial balance changes.
        if (!a.touched) a.balances["USDT"] = paper::PaperBalance{m, 0};
    });
    paper::save_paper_state(app);
    // The new amount is saved in either mode, but the account is sent out only while the simulated
    // mode is on.
    if (paper::is_paper_mode()) paper::emit_paper_account(app);
    return nlohmann::ordered_json(m);
}

// Works whether or not the simulated mode is on, and changes nothing.
Answer get_paper_state(const shell::AppHandle&, const Args&) {
    return nlohmann::ordered_json(paper::to_json(paper::paper_snapshot()));
}

// The amount is passed on without the clamping used for the initial balance;
// paper::add_paper_balance decides whether to accept it, and its result becomes the answer.
Answer add_paper_balance(const shell::AppHandle& app, const Args& args) {
    HLX_ARG(amount, args.number("amount"));
    auto free_usdt = paper::add_paper_balance(app, amount);
    if (!free_usdt) return err(free_usdt.error());
    return nlohmann::ordered_json(free_usdt.value());
}

Answer reset_paper_trading(const shell::AppHandle& app, const Args&) {
    if (auto st = paper::reset_paper_trading(app); !st) return err(st.error());
    return null_answer();
}

Answer forget_paper_asset(const shell::AppHandle& app, const Args& args) {
    HLX_ARG(asset, args.text("asset"));
    if (auto st = paper::forget_paper_asset(app, asset); !st) return err(st.error());
    return null_answer();
}

}  // namespace halvorix::commands
