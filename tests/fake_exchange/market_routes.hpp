#pragma once
// Market-data, order and account routes of the fake exchange, installed on a
// FakeExchange through its route table:
//
//   GET  /api/v3/klines, /api/v3/exchangeInfo, /api/v3/ticker/24hr (one pair
//        with ?symbol=, all pairs without), /api/v3/depth   -- public
//   POST /api/v3/order            -- signed; records the order
//   GET  /api/v3/order            -- signed; look-up by origClientOrderId
//   GET  /api/v3/account, /api/v3/openOrders, /api/v3/myTrades,
//        /api/v3/capital/withdraw/history                   -- signed
//
// Tests set the bodies; the order routes keep the orders they accepted and can
// be told to fail after accepting one (as a real exchange may, when the
// answer is lost on the way). Signed routes answer the exchange's own error
// when the signature does not verify, and count that.
//
// The state is shared with the installed handlers, so the exchange may
// outlive this object.

#include "fake_exchange/fake_exchange.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace halvorix::fake {

class MarketRoutes {
public:
    // How POST /api/v3/order goes wrong.
    enum class PlaceFailure {
        None,
        Http500AfterRecording,   // accepts the order, answers 500
        DropAfterRecording,      // accepts the order, closes the connection without an answer
        RejectWithoutRecording,  // refuses with 400 and the exchange's balance error
    };

    explicit MarketRoutes(FakeExchange& exchange);

    // Bodies of the public routes, as JSON texts.
    void set_klines_body(std::string body);
    void set_exchange_info_body(std::string body);
    void set_exchange_info_delay(std::chrono::milliseconds delay);
    // The answer of the one-pair ticker for `symbol`; other pairs get the
    // exchange's invalid-symbol error.
    void set_ticker_body(std::string symbol, std::string body);
    void set_all_tickers_body(std::string body);
    void set_depth_body(std::string body);

    // The account answer and the replies of the three probe paths (200 "[]"
    // until set).
    void set_account_body(std::string body);
    void set_probe_reply(std::string path, FakeReply reply);

    void set_place_failure(PlaceFailure failure);
    // The orders accepted, in the exchange's look-up form.
    std::vector<nlohmann::json> orders() const;
    // Signed requests whose signature or key did not verify.
    std::size_t signature_failures() const;

    // A realistic catalogue entry, for building exchangeInfo bodies.
    static nlohmann::json symbol_entry(const std::string& symbol, const std::string& base, const std::string& quote);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace halvorix::fake
