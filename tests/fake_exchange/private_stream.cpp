/*
 * Adds the account side to the fake exchange's stream: it admits the private channels, decides
 * which openings with a listenKey get in, and builds the messages to push. The opening check is
 * installed on the shared stream at construction and removed at destruction, so the exchange must
 * outlive this object. The builders are free functions that fill protobuf wrappers without sending
 * them; push() hands a finished one to the stream.
 */
#include "fake_exchange/private_stream.hpp"

namespace halvorix::fake {

namespace {

// The value of the first "listenKey" parameter of a target's query.
std::optional<std::string> listen_key_of(std::string_view target) {
    // For "/ws?a=1&listenKey=K" the first pass takes "a=1" and leaves "listenKey=K", the second
    // returns "K". Names and values are decoded after splitting, so an escaped '&' or '=' does not
    // break a pair. A bare "listenKey" yields an empty string, not nullopt, and so counts as a
    // private opening.
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == "listenKey")
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

PrivateStream::PrivateStream(FakeExchange& exchange) : exchange_(exchange) {
    for (auto channel : {kPrivateOrdersChannel, kPrivateDealsChannel, kPrivateAccountChannel})
        exchange_.stream().accept_channel(std::string(channel));
    exchange_.stream().set_opening_check([this](std::string_view target) { return on_opening(target); });
}

// The installed check captures this, so it must not stay behind.
PrivateStream::~PrivateStream() { exchange_.stream().set_opening_check(nullptr); }

WsUpgrade PrivateStream::on_opening(std::string_view target) {
    PrivateOpening opening;
    opening.listen_key = listen_key_of(target);
    // Without a listenKey the opening is the public stream's, which shares the
    // address: the private side neither records nor refuses it.
    if (!opening.listen_key) return WsUpgrade::Accept;
    opening.accepted = opening.listen_key && exchange_.listen_keys().contains(*opening.listen_key);
    std::lock_guard lock(mu_);
    // Refused openings are recorded too, with accepted false, so a test can count failed attempts.
    openings_.push_back(opening);
    return opening.accepted ? WsUpgrade::Accept : WsUpgrade::Refuse;
}

std::vector<PrivateOpening> PrivateStream::openings() const {
    std::lock_guard lock(mu_);
    return openings_;
}

std::size_t PrivateStream::push(const PushDataV3ApiWrapper& push) { return exchange_.stream().push(push); }

PushDataV3ApiWrapper private_order_push(const OrderFields& f) {
    PushDataV3ApiWrapper w;
    w.set_channel(std::string(kPrivateOrdersChannel));
    if (!f.symbol.empty()) w.set_symbol(f.symbol);
    // Sent 5 after creation: create_time 1000 gives send time 1005. The amount and the remaining
    // figures below are fixed texts and do not follow price or quantity.
    w.set_send_time(f.create_time + 5);
    auto* o = w.mutable_private_orders();
    o->set_id(f.id);
    o->set_client_id("halvorix-client-id");
    o->set_price(f.price);
    o->set_quantity(f.quantity);
    o->set_amount("97.50075");
    o->set_avg_price(f.price);
    o->set_order_type(f.order_type);
    o->set_trade_type(f.trade_type);
    o->set_is_maker(true);
    o->set_remain_amount("32.50025");
    o->set_remain_quantity("0.0005");
    o->set_cumulative_quantity(f.cumulative_quantity);
    o->set_cumulative_amount(f.cumulative_amount);
    o->set_status(f.status);
    o->set_create_time(f.create_time);
    return w;
}

PushDataV3ApiWrapper private_deal_push(const DealFields& f) {
    PushDataV3ApiWrapper w;
    w.set_channel(std::string(kPrivateDealsChannel));
    // An empty symbol leaves the field unset instead of sending an empty one.
    if (!f.symbol.empty()) w.set_symbol(f.symbol);
    w.set_send_time(f.time + 5);
    auto* d = w.mutable_private_deals();
    d->set_price(f.price);
    d->set_quantity(f.quantity);
    d->set_amount(f.amount);
    d->set_trade_type(f.trade_type);
    d->set_is_maker(f.is_maker);
    d->set_is_self_trade(false);
    d->set_trade_id(f.trade_id);
    d->set_client_order_id("halvorix-client-id");
    d->set_order_id(f.order_id);
    d->set_fee_amount(f.fee_amount);
    d->set_fee_currency(f.fee_currency);
    d->set_time(f.time);
    return w;
}

// Balances belong to an asset, so no symbol is set. The change amounts are constants, unrelated to
// any earlier push.
PushDataV3ApiWrapper private_account_push(const std::string& asset, const std::string& free, const std::string& locked) {
    PushDataV3ApiWrapper w;
    w.set_channel(std::string(kPrivateAccountChannel));
    auto* a = w.mutable_private_account();
    a->set_vcoin_name(asset);
    a->set_coin_id("128f589271cb4951b03e71e6323eb7be");
    a->set_balance_amount(free);
    a->set_balance_amount_change("1");
    a->set_frozen_amount(locked);
    a->set_frozen_amount_change("0");
    a->set_account_type("SPOT");
    a->set_time(1767312002789);
    return w;
}

}  // namespace halvorix::fake
