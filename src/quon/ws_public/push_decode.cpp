/*
 * Decodes one binary push by walking the protobuf wire format by hand and storing known fields
 * straight into the generated message objects. On first use the message descriptors and a table of
 * setters are joined into a schema, starting at PushDataV3ApiWrapper, which later decodes share
 * unchanged. A WireDecoder serves one payload: it reads a key, looks the field number up in the
 * current message's rules, then stores, descends or skips, and notes the path while a failure
 * unwinds. decode_push_frame fills a fresh wrapper, while PushDecoder keeps one wrapper and spare
 * bodies so that later pushes reuse their allocations. The pointer a PushDecoder returns refers to
 * that retained wrapper, so it must not be used after the next decode or a reset.
 */
#include "quon/ws_public/push_decode.hpp"

#include <fmt/format.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace halvorix::quon::ws_public {

namespace {

namespace pb = google::protobuf;

// WireDecoder::error_text puts this in front of the path and the reason. oversized() spells the
// same words out in its format string, so a change here has to be repeated there.
constexpr std::string_view kErrorPrefix = "failed to decode Protobuf message: ";

// --- how each listed field is stored: the generated accessors ---

using SetText = void (*)(pb::Message&, const char*, std::size_t);
using SetNumber = void (*)(pb::Message&, std::uint64_t);
using AddItem = pb::Message* (*)(pb::Message&);

// Ties one field of one message type to the function that stores it. The macros below set exactly
// one of text, number and add, and build_schema checks that the one set suits the field's declared
// type.
struct Accessor {
    const pb::Descriptor* (*descriptor)();
    std::string_view field;
    SetText text = nullptr;
    SetNumber number = nullptr;
    AddItem add = nullptr;
};

// The cast to M is unchecked, so a setter may only be called on the message type its row names;
// the schema keeps that pairing. The octets are copied, and a field that occurs twice on the wire
// ends with its last value.
#define TEXT(M, f)                                                                   \
    Accessor {                                                                       \
        &M::descriptor, #f, [](pb::Message& m, const char* p, std::size_t n) {       \
            static_cast<M&>(m).mutable_##f()->assign(p, n);                          \
        }                                                                            \
    }
// Keeps the low 32 bits of the varint. A negative int32 travels sign-extended to 64 bits, so
// 0xFFFFFFFFFFFFFFFF is stored as -1.
#define INT32(M, f)                                                                              \
    Accessor {                                                                                   \
        &M::descriptor, #f, nullptr,                                                             \
            [](pb::Message& m, std::uint64_t v) { static_cast<M&>(m).set_##f(static_cast<std::int32_t>(v)); } \
    }
// Takes the 64 bits as two's complement, so nothing is cut off.
#define INT64(M, f)                                                                              \
    Accessor {                                                                                   \
        &M::descriptor, #f, nullptr,                                                             \
            [](pb::Message& m, std::uint64_t v) { static_cast<M&>(m).set_##f(static_cast<std::int64_t>(v)); } \
    }
// Any non-zero varint counts as true, so 2 is stored as true.
#define BOOL(M, f)                                                                                       \
    Accessor {                                                                                           \
        &M::descriptor, #f, nullptr, [](pb::Message& m, std::uint64_t v) { static_cast<M&>(m).set_##f(v != 0); } \
    }
// Appends an empty element, owned by the parent message, and returns it to be filled. One call per
// occurrence on the wire keeps the list in wire order.
#define ITEMS(M, f)                                                                                 \
    Accessor {                                                                                      \
        &M::descriptor, #f, nullptr, nullptr,                                                       \
            [](pb::Message& m) -> pb::Message* { return static_cast<M&>(m).add_##f(); }             \
    }

// Every field of push.proto except the members of the wrapper's body, which
// are reached through reflection (once per frame). Checked against the
// descriptors when the schema is built.
const std::vector<Accessor>& accessors() {
    // A field of a reachable message that has no row here makes build_schema throw, so a field
    // added to push.proto needs its row in the same change. The order of rows does not matter,
    // since they are searched by message and name.
    static const std::vector<Accessor> all = {
    TEXT(PushDataV3ApiWrapper, channel),
    TEXT(PushDataV3ApiWrapper, symbol),
    TEXT(PushDataV3ApiWrapper, symbol_id),
    INT64(PushDataV3ApiWrapper, create_time),
    INT64(PushDataV3ApiWrapper, send_time),
    ITEMS(PublicDealsV3Api, deals),
    TEXT(PublicDealsV3Api, event_type),
    TEXT(PublicDealsV3ApiItem, price),
    TEXT(PublicDealsV3ApiItem, quantity),
    INT32(PublicDealsV3ApiItem, trade_type),
    INT64(PublicDealsV3ApiItem, time),
    ITEMS(PublicIncreaseDepthsV3Api, asks),
    ITEMS(PublicIncreaseDepthsV3Api, bids),
    TEXT(PublicIncreaseDepthsV3Api, event_type),
    TEXT(PublicIncreaseDepthsV3Api, version),
    TEXT(PublicIncreaseDepthV3ApiItem, price),
    TEXT(PublicIncreaseDepthV3ApiItem, quantity),
    INT64(PublicIncreaseDepthV3ApiItem, time),
    ITEMS(PublicLimitDepthsV3Api, asks),
    ITEMS(PublicLimitDepthsV3Api, bids),
    TEXT(PublicLimitDepthsV3Api, event_type),
    TEXT(PublicLimitDepthsV3Api, version),
    INT64(PublicLimitDepthsV3Api, last_order_create_time),
    TEXT(PublicLimitDepthV3ApiItem, price),
    TEXT(PublicLimitDepthV3ApiItem, quantity),
    TEXT(PrivateOrdersV3Api, id),
    TEXT(PrivateOrdersV3Api, client_id),
    TEXT(PrivateOrdersV3Api, price),
    TEXT(PrivateOrdersV3Api, quantity),
    TEXT(PrivateOrdersV3Api, amount),
    TEXT(PrivateOrdersV3Api, avg_price),
    INT32(PrivateOrdersV3Api, order_type),
    INT32(PrivateOrdersV3Api, trade_type),
    BOOL(PrivateOrdersV3Api, is_maker),
    TEXT(PrivateOrdersV3Api, remain_amount),
    TEXT(PrivateOrdersV3Api, remain_quantity),
    TEXT(PrivateOrdersV3Api, last_deal_quantity),
    TEXT(PrivateOrdersV3Api, cumulative_quantity),
    TEXT(PrivateOrdersV3Api, cumulative_amount),
    INT32(PrivateOrdersV3Api, status),
    INT64(PrivateOrdersV3Api, create_time),
    TEXT(PrivateOrdersV3Api, market),
    INT32(PrivateOrdersV3Api, trigger_type),
    TEXT(PrivateOrdersV3Api, trigger_price),
    INT32(PrivateOrdersV3Api, state),
    TEXT(PrivateOrdersV3Api, oco_id),
    TEXT(PrivateOrdersV3Api, route_factor),
    TEXT(PrivateOrdersV3Api, symbol_id),
    TEXT(PrivateOrdersV3Api, market_id),
    TEXT(PrivateOrdersV3Api, market_currency_id),
    TEXT(PrivateOrdersV3Api, currency_id),
    TEXT(PublicBookTickerV3Api, bid_price),
    TEXT(PublicBookTickerV3Api, bid_quantity),
    TEXT(PublicBookTickerV3Api, ask_price),
    TEXT(PublicBookTickerV3Api, ask_quantity),
    TEXT(PrivateDealsV3Api, price),
    TEXT(PrivateDealsV3Api, quantity),
    TEXT(PrivateDealsV3Api, amount),
    INT32(PrivateDealsV3Api, trade_type),
    BOOL(PrivateDealsV3Api, is_maker),
    BOOL(PrivateDealsV3Api, is_self_trade),
    TEXT(PrivateDealsV3Api, trade_id),
    TEXT(PrivateDealsV3Api, client_order_id),
    TEXT(PrivateDealsV3Api, order_id),
    TEXT(PrivateDealsV3Api, fee_amount),
    TEXT(PrivateDealsV3Api, fee_currency),
    INT64(PrivateDealsV3Api, time),
    TEXT(PrivateAccountV3Api, vcoin_name),
    TEXT(PrivateAccountV3Api, coin_id),
    TEXT(PrivateAccountV3Api, balance_amount),
    TEXT(PrivateAccountV3Api, balance_amount_change),
    TEXT(PrivateAccountV3Api, frozen_amount),
    TEXT(PrivateAccountV3Api, frozen_amount_change),
    TEXT(PrivateAccountV3Api, account_type),
    INT64(PrivateAccountV3Api, time),
    TEXT(PublicSpotKlineV3Api, interval),
    INT64(PublicSpotKlineV3Api, window_start),
    TEXT(PublicSpotKlineV3Api, opening_price),
    TEXT(PublicSpotKlineV3Api, closing_price),
    TEXT(PublicSpotKlineV3Api, highest_price),
    TEXT(PublicSpotKlineV3Api, lowest_price),
    TEXT(PublicSpotKlineV3Api, volume),
    TEXT(PublicSpotKlineV3Api, amount),
    INT64(PublicSpotKlineV3Api, window_end),
    TEXT(PublicMiniTickerV3Api, symbol),
    TEXT(PublicMiniTickerV3Api, price),
    TEXT(PublicMiniTickerV3Api, rate),
    TEXT(PublicMiniTickerV3Api, zoned_rate),
    TEXT(PublicMiniTickerV3Api, high),
    TEXT(PublicMiniTickerV3Api, low),
    TEXT(PublicMiniTickerV3Api, volume),
    TEXT(PublicMiniTickerV3Api, quantity),
    TEXT(PublicMiniTickerV3Api, last_close_rate),
    TEXT(PublicMiniTickerV3Api, last_close_zoned_rate),
    TEXT(PublicMiniTickerV3Api, last_close_high),
    TEXT(PublicMiniTickerV3Api, last_close_low),
    ITEMS(PublicMiniTickersV3Api, items),
    ITEMS(PublicBookTickerBatchV3Api, items),
    TEXT(PublicBookTickerBatchV3Api, version),
    INT64(PublicBookTickerBatchV3Api, last_order_create_time),
    ITEMS(PublicIncreaseDepthsBatchV3Api, items),
    TEXT(PublicIncreaseDepthsBatchV3Api, event_type),
    ITEMS(PublicAggreDepthsV3Api, asks),
    ITEMS(PublicAggreDepthsV3Api, bids),
    TEXT(PublicAggreDepthsV3Api, event_type),
    TEXT(PublicAggreDepthsV3Api, from_version),
    TEXT(PublicAggreDepthsV3Api, to_version),
    INT64(PublicAggreDepthsV3Api, last_order_create_time),
    TEXT(PublicAggreDepthV3ApiItem, price),
    TEXT(PublicAggreDepthV3ApiItem, quantity),
    ITEMS(PublicAggreDealsV3Api, deals),
    TEXT(PublicAggreDealsV3Api, event_type),
    TEXT(PublicAggreDealsV3ApiItem, price),
    TEXT(PublicAggreDealsV3ApiItem, quantity),
    INT32(PublicAggreDealsV3ApiItem, trade_type),
    INT64(PublicAggreDealsV3ApiItem, time),
    TEXT(PublicAggreDealsV3ApiItem, trade_id),
    TEXT(PublicAggreBookTickerV3Api, bid_price),
    TEXT(PublicAggreBookTickerV3Api, bid_quantity),
    TEXT(PublicAggreBookTickerV3Api, ask_price),
    TEXT(PublicAggreBookTickerV3Api, ask_quantity),
    TEXT(PublicAggreBookTickerV3Api, version),
    INT64(PublicAggreBookTickerV3Api, last_order_create_time),
    };
    // The reference stays valid for the process, and accessor_for hands out references to single
    // rows on the strength of that.
    return all;
}

#undef TEXT
#undef INT32
#undef INT64
#undef BOOL
#undef ITEMS

// --- the schema as the wire reader sees it, built once from the descriptors ---

enum class Kind : std::uint8_t { Unknown, Varint, String, Message };

// The low three bits of a field key. Values 6 and 7 have no meaning in the format and are refused
// by key(), so later code sees only these six.
enum WireType : std::uint8_t {
    kVarint = 0,
    kSixtyFourBit = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kThirtyTwoBit = 5,
};

// The default branch stands for kThirtyTwoBit, the one value left once key() has refused anything
// larger.
std::string_view wire_type_name(std::uint8_t wt) {
    switch (wt) {
        case kVarint: return "Varint";
        case kSixtyFourBit: return "SixtyFourBit";
        case kLengthDelimited: return "LengthDelimited";
        case kStartGroup: return "StartGroup";
        case kEndGroup: return "EndGroup";
        default: return "ThirtyTwoBit";
    }
}

// What the decoder needs to store one field. A String rule has text, a Varint rule has number, and
// a Message rule has either add (a list) or member (reached by reflection). The default child of 0
// is also the wrapper's index, so child means something only when kind is Message.
struct FieldRule {
    Kind kind = Kind::Unknown;
    std::uint16_t child = 0;      // index of the embedded message's rules
    std::string_view field_name;  // as errors name it: the oneof's name for its members
    SetText text = nullptr;
    SetNumber number = nullptr;
    AddItem add = nullptr;                        // list fields
    const pb::FieldDescriptor* member = nullptr;  // members of the wrapper's body
};

// The table is as long as the largest field number plus one: a message with fields 1 and 3 has
// four slots, of which 0 and 2 stay Unknown.
struct MessageRules {
    std::string_view name;
    std::vector<FieldRule> by_number;  // indexed by field number; past the end: unknown

    // Null covers both a number past the table and a gap inside it; fields_until answers either by
    // skipping the field.
    const FieldRule* find(std::uint32_t number) const {
        if (number >= by_number.size()) return nullptr;
        const FieldRule& r = by_number[number];
        return r.kind == Kind::Unknown ? nullptr : &r;
    }
};

struct Schema {
    std::vector<MessageRules> messages;  // [0] is the wrapper
};

// Compares the containing message as well as the name, because names such as price occur in many
// messages. The linear search is paid only while the schema is being built.
const Accessor& accessor_for(const pb::FieldDescriptor& f) {
    for (const Accessor& a : accessors())
        if (a.descriptor() == f.containing_type() && a.field == f.name()) return a;
    throw std::logic_error("push_decode: no accessor for " + f.full_name());
}

// Walks the message types breadth first from the wrapper. The list `order` is both the queue of
// types still to visit and the source of their indices: messages[i] describes order[i].
Schema build_schema() {
    Schema s;
    std::vector<const pb::Descriptor*> order{PushDataV3ApiWrapper::descriptor()};
    // A type already seen gets its old index back, so one used by several fields is described
    // once, and types that contain each other cannot make the walk endless.
    auto index_of = [&order](const pb::Descriptor* d) {
        for (std::size_t i = 0; i < order.size(); ++i)
            if (order[i] == d) return i;
        order.push_back(d);
        return order.size() - 1;
    };
    // The list grows while it is walked, so its size is read again on each round and elements are
    // reached by index; an iterator could be left dangling by push_back.
    for (std::size_t i = 0; i < order.size(); ++i) {
        const pb::Descriptor* d = order[i];
        MessageRules rules;
        rules.name = d->name();  // descriptors live as long as the process
        for (int j = 0; j < d->field_count(); ++j) {
            const pb::FieldDescriptor* f = d->field(j);
            FieldRule r;
            // The "real" variant ignores the artificial oneof protobuf makes for a proto3
            // `optional` field, so such a field takes the accessor branch.
            const pb::OneofDescriptor* oneof = f->real_containing_oneof();
            r.field_name = oneof ? std::string_view(oneof->name()) : std::string_view(f->name());
            if (oneof) {
                // Members are stored through body_member, which can only hand out an embedded
                // message; a scalar member would have no setter.
                if (f->type() != pb::FieldDescriptor::TYPE_MESSAGE)
                    throw std::logic_error("push_decode: only messages may be oneof members");
                r.kind = Kind::Message;
                r.member = f;
            } else {
                const Accessor& a = accessor_for(*f);
                r.text = a.text;
                r.number = a.number;
                r.add = a.add;
                // Other types are refused rather than approximated: a sint32, for instance, is a
                // varint too, but zigzag-coded, and the plain setters would store the wrong
                // number.
                switch (f->type()) {
                    case pb::FieldDescriptor::TYPE_STRING: r.kind = Kind::String; break;
                    case pb::FieldDescriptor::TYPE_INT32:
                    case pb::FieldDescriptor::TYPE_INT64:
                    case pb::FieldDescriptor::TYPE_BOOL: r.kind = Kind::Varint; break;
                    case pb::FieldDescriptor::TYPE_MESSAGE: r.kind = Kind::Message; break;
                    default: throw std::logic_error("push_decode: unsupported type of " + f->full_name());
                }
                // Repeated texts and numbers are refused because their setters overwrite instead
                // of appending. A single embedded message outside a oneof is refused because add
                // is the only way to create one here.
                const bool fits = (r.kind == Kind::String && r.text && !f->is_repeated()) ||
                                  (r.kind == Kind::Varint && r.number && !f->is_repeated()) ||
                                  (r.kind == Kind::Message && r.add && f->is_repeated());
                if (!fits) throw std::logic_error("push_decode: accessor does not fit " + f->full_name());
            }
            // The index may belong to a type whose rules do not exist yet; the outer loop reaches
            // it later, before the schema is returned.
            if (r.kind == Kind::Message) r.child = static_cast<std::uint16_t>(index_of(f->message_type()));
            const auto number = static_cast<std::size_t>(f->number());
            // Slots created by the resize are default rules, hence Unknown until a field claims
            // them.
            if (rules.by_number.size() <= number) rules.by_number.resize(number + 1);
            rules.by_number[number] = r;
        }
        s.messages.push_back(std::move(rules));
    }
    return s;
}

// Initialisation of the local static is thread-safe. If build_schema throws, the static stays
// unset and the next call builds again.
const Schema& schema() {
    static const Schema s = build_schema();
    return s;
}

// --- UTF-8 ---

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    // An empty text is valid, as the loop is never entered.
    const std::uint8_t* end = p + n;
    while (p != end) {
        // Plain ASCII eight octets at a time.
        while (end - p >= 8) {
            // Copied rather than read through a cast pointer, since p may have any alignment.
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // The mask tests the top bit of the eight octets at once, so byte order is irrelevant.
            // On a hit the code below handles one character and then returns to this fast loop.
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        // The fast loop may have used up the text, as with exactly 16 ASCII octets, and reading *p
        // would then be out of bounds.
        if (p == end) break;
        const std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second octet
        // C0 and C1 are left out because they could only encode values below 0x80, an overlong
        // form. They end in the final else, as do stray continuation octets and F5 upwards.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // no overlong forms
            if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
        } else {
            return false;
        }
        // Has to come before p[1] is read. E2 82 at the end of a text needs three octets and has
        // two, so it is refused.
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        // Only the second octet has a narrowed range; the rest need just the 10xxxxxx pattern. For
        // E2 82 AC the length is 3, 82 lies within 80..BF, and AC & C0 gives 80, so it passes.
        for (std::size_t k = 2; k < len; ++k)
            if ((p[k] & 0xC0) != 0x80) return false;
        p += len;
    }
    return true;
}

// Spare body messages of a PushDecoder, one slot per member of the body.
using SpareBodies = std::vector<std::unique_ptr<pb::Message>>;

// Reads one payload by the wire format's rules and stores every listed field
// in the message as it goes. Every read is checked against the end of the
// payload; embedded messages are read against the payload's end too and
// checked against their own length afterwards (so a field that runs past it
// is "delimited length exceeded", while one that runs past the payload is
// "buffer underflow"). On failure the message holds whatever was stored so
// far and must not be handed out.
class WireDecoder {
public:
    // The payload is not copied and must outlive the decoder. With null `spares`, body messages
    // are newly created.
    WireDecoder(const Schema& s, std::span<const std::uint8_t> payload, SpareBodies* spares)
        : s_(s), p_(payload.data()), end_(payload.data() + payload.size()), spares_(spares) {}

    // The wrapper has no length prefix of its own, so the payload's end is its limit. No read
    // passes end_, so the exact-end check that embedded() makes is not needed here.
    bool read_payload(PushDataV3ApiWrapper& push) {
        return fields_until(s_.messages[0], push, end_, kPushRecursionLimit);
    }

    // The pieces were recorded while unwinding, so the innermost field comes first: a bad price in
    // a trade gives PublicAggreDealsV3ApiItem.price, then PublicAggreDealsV3Api.deals, then the
    // wrapper's body, then the reason.
    std::string error_text() const {
        std::string t(kErrorPrefix);
        for (const auto& [message, field] : pieces_) {
            t.append(message);
            t.push_back('.');
            t.append(field);
            t.append(": ");
        }
        t.append(reason_);
        return t;
    }

private:
    // The failure paths stay out of line, away from the per-field code.
    [[gnu::cold, gnu::noinline]] bool fail(const char* reason) {
        reason_ = reason;
        return false;
    }
    [[gnu::cold, gnu::noinline]] bool fail_key(std::uint64_t k) {
        reason_ = fmt::format("invalid key value: {}", k);
        return false;
    }
    [[gnu::cold, gnu::noinline]] bool fail_wire_type_value(std::uint8_t wt) {
        reason_ = fmt::format("invalid wire type value: {}", wt);
        return false;
    }
    [[gnu::cold, gnu::noinline]] bool fail_wire_type(std::uint8_t got, std::uint8_t want) {
        reason_ = fmt::format("invalid wire type: {} (expected {})", wire_type_name(got), wire_type_name(want));
        return false;
    }

    // p_ never passes end_, so the difference is not negative. Lengths from the wire are compared
    // with this count instead of being added to p_, where a huge value would overflow the pointer.
    std::uint64_t remaining() const { return static_cast<std::uint64_t>(end_ - p_); }

    // At most ten octets; the tenth may only be 0 or 1 (bit 63).
    [[gnu::always_inline]] bool varint(std::uint64_t& out) {
        // One octet is enough for values below 128, which includes the keys of fields 1 to 15 (15
        // x 8 + 7 = 127).
        if (p_ != end_ && *p_ < 0x80) [[likely]] {
            out = *p_++;
            return true;
        }
        return varint_slow(out);
    }
    [[gnu::noinline]] bool varint_slow(std::uint64_t& out) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < 10; ++i) {
            if (p_ == end_) return fail("invalid varint");
            const std::uint8_t b = *p_++;
            // The limit of 1 also refuses a set continuation bit, so an eleventh octet is never
            // looked for.
            if (i == 9 && b > 1) return fail("invalid varint");
            // Groups of seven bits arrive lowest first: AC 02 gives 2C (44) plus 2 << 7 (256),
            // which is 300.
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) {
                out = v;
                return true;
            }
        }
        return fail("invalid varint");  // not reached: the tenth octet decides
    }

    // Splits a key into field number and wire type: 1A is 26, whose low three bits give 2
    // (LengthDelimited) and whose remaining bits give field 3.
    [[gnu::always_inline]] bool key(std::uint32_t& tag, std::uint8_t& wt) {
        std::uint64_t k;
        if (!varint(k)) return false;
        // Tested before the narrowing below, which would drop the high bits and turn 2^32 + 10
        // into a plausible key for field 1.
        if (k > UINT32_MAX) [[unlikely]]
            return fail_key(k);
        wt = static_cast<std::uint8_t>(k & 7);
        if (wt > kThirtyTwoBit) [[unlikely]]
            return fail_wire_type_value(wt);
        tag = static_cast<std::uint32_t>(k) >> 3;
        if (tag == 0) return fail("invalid tag value: 0");
        return true;
    }

    // Reads fields while short of `limit`; the last one may end past it.
    // `depth` counts down from kPushRecursionLimit: the levels still allowed.
    bool fields_until(const MessageRules& m, pb::Message& msg, const std::uint8_t* limit, int depth) {
        // An embedded message of length zero starts at its limit, reads nothing and succeeds.
        while (p_ < limit) {
            std::uint32_t tag = 0;
            std::uint8_t wt = 0;
            if (!key(tag, wt)) return false;
            const FieldRule* r = m.find(tag);
            if (!r) {
                if (!skip(tag, wt, depth)) return false;
            } else if (!listed(*r, msg, wt, depth)) {
                // Added after the nested call has failed, which is what orders the path from the
                // inside out. A failure in key() or skip() adds no piece for this level, as no
                // listed field is involved.
                pieces_.emplace_back(m.name, r->field_name);
                return false;
            }
        }
        return true;
    }

    bool listed(const FieldRule& r, pb::Message& msg, std::uint8_t wt, int depth) {
        // Of the listed kinds only Varint is not length-delimited, so one comparison covers texts
        // and embedded messages alike.
        const std::uint8_t want = r.kind == Kind::Varint ? kVarint : kLengthDelimited;
        if (wt != want) [[unlikely]]
            return fail_wire_type(wt, want);
        switch (r.kind) {
            case Kind::Varint: {
                std::uint64_t v;
                if (!varint(v)) return false;
                r.number(msg, v);
                return true;
            }
            case Kind::String: {
                std::uint64_t n;
                if (!varint(n)) return false;
                // Must precede the UTF-8 check, which reads n octets.
                if (n > remaining()) return fail("buffer underflow");
                if (!valid_utf8(p_, n)) return fail("invalid string value: data is not UTF-8 encoded");
                r.text(msg, reinterpret_cast<const char*>(p_), n);
                p_ += n;
                return true;
            }
            case Kind::Message: {
                // Tested before the child is created, so a payload nested too deeply adds no
                // further message.
                if (depth == 0) return fail("recursion limit reached");
                // The child is attached to its parent before its content is read, so a failure
                // inside leaves it there half filled.
                pb::Message* child = r.add ? r.add(msg) : body_member(msg, *r.member);
                return embedded(s_.messages[r.child], *child, depth - 1);
            }
            case Kind::Unknown: break;
        }
        return true;
    }

    bool embedded(const MessageRules& m, pb::Message& msg, int depth) {
        std::uint64_t n;
        if (!varint(n)) return false;
        if (n > remaining()) return fail("buffer underflow");
        // The length has been checked, so the limit lies within the payload. If it is 3 octets
        // away and the content is a one-octet key, a length of 5 and five characters, reading
        // stops 7 octets on and the comparison below reports it.
        const std::uint8_t* limit = p_ + n;
        if (!fields_until(m, msg, limit, depth)) return false;
        if (p_ != limit) return fail("delimited length exceeded");
        return true;
    }

    // The body member `f` of the wrapper, to merge into: the current one when
    // the body already is that member, else a spare one or a new one (which
    // replaces any other member).
    pb::Message* body_member(pb::Message& push, const pb::FieldDescriptor& f) {
        const pb::Reflection* refl = push.GetReflection();
        // Without a match the body is empty or holds another member. A member that occurs twice in
        // a frame passes over this block, and its second occurrence is merged into the first.
        if (!refl->HasField(push, &f) && spares_) {
            auto& spare = (*spares_)[static_cast<std::size_t>(f.index_in_oneof())];
            // release() empties the slot and gives ownership to the wrapper, which destroys any
            // other member it held.
            if (spare) refl->SetAllocatedMessage(&push, spare.release(), &f);
        }
        return refl->MutableMessage(&push, &f);
    }

    // A field the message does not list: read and dropped.
    bool skip(std::uint32_t tag, std::uint8_t wt, int depth) {
        // Applies to scalars as well, so an unlisted field in a message at the deepest permitted
        // level fails.
        if (depth == 0) return fail("recursion limit reached");
        std::uint64_t n = 0;
        switch (wt) {
            case kVarint:
                if (!varint(n)) return false;
                // The varint's value is already consumed. Left in n it would be taken for a
                // length, and a value of 300 would drop the next 300 octets.
                n = 0;
                break;
            case kSixtyFourBit: n = 8; break;
            case kThirtyTwoBit: n = 4; break;
            case kLengthDelimited:
                if (!varint(n)) return false;
                break;
            case kStartGroup:
                // A group carries no length, so its fields are skipped one by one until its end
                // key. Reducing the depth at each nested skip bounds the recursion.
                for (;;) {
                    std::uint32_t inner_tag = 0;
                    std::uint8_t inner_wt = 0;
                    if (!key(inner_tag, inner_wt)) return false;
                    // The end key is caught here because skip() itself treats one as an error; its
                    // number must equal that of the group being closed.
                    if (inner_wt == kEndGroup) {
                        if (inner_tag != tag) return fail("unexpected end group tag");
                        break;
                    }
                    if (!skip(inner_tag, inner_wt, depth - 1)) return false;
                }
                break;
            default:  // kEndGroup without its StartGroup
                return fail("unexpected end group tag");
        }
        // One check serves fixed-size and length-delimited values; for varints and groups n is 0.
        if (n > remaining()) return fail("buffer underflow");
        p_ += n;
        return true;
    }

    const Schema& s_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    // Borrowed from the PushDecoder, or null for a one-off decode.
    SpareBodies* spares_;
    std::string reason_;
    // The views point into descriptor names, so they remain valid after the message being filled
    // is gone.
    std::vector<std::pair<std::string_view, std::string_view>> pieces_;
};

// The number of members sizes the spare list, and index_in_oneof() picks the slot, so both must
// refer to this same oneof.
const pb::OneofDescriptor& body_oneof() {
    static const pb::OneofDescriptor* body = PushDataV3ApiWrapper::descriptor()->FindOneofByName("body");
    return *body;
}

}  // namespace

namespace {
// Returns the refusal text, or nothing when the frame may be decoded. The limit is inclusive: a
// frame of exactly kMaxPushFrameBytes passes.
std::optional<std::string> oversized(std::size_t size) {
    if (size <= kMaxPushFrameBytes) return std::nullopt;
    return fmt::format("failed to decode Protobuf message: frame of {} bytes exceeds the limit of {}", size,
                       kMaxPushFrameBytes);
}
}  // namespace

// On failure the local wrapper, possibly half filled, is dropped and only the error text leaves
// the function.
Result<PushDataV3ApiWrapper> decode_push_frame(std::span<const std::uint8_t> payload) {
    if (auto refused = oversized(payload.size())) return err(std::move(*refused));
    PushDataV3ApiWrapper push;
    WireDecoder d(schema(), payload, nullptr);
    if (!d.read_payload(push)) return err(d.error_text());
    return push;
}

Result<PushDataV3ApiWrapper> decode_push_frame(std::string_view payload) {
    return decode_push_frame(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

PushDecoder::PushDecoder()
    : push_(std::make_unique<PushDataV3ApiWrapper>()),
      spares_(static_cast<std::size_t>(body_oneof().field_count())) {}

PushDecoder::~PushDecoder() = default;

// Replaces the wrapper instead of clearing it, because Clear() would keep the memory this is meant
// to give back. Pointers from earlier decodes are invalid afterwards.
void PushDecoder::reset() {
    push_ = std::make_unique<PushDataV3ApiWrapper>();
    for (auto& spare : spares_) spare.reset();
    last_payload_ = 0;
}

// Does nothing after a frame of up to kPushSpareFrameBytes. reset() zeroes last_payload_, so a
// second call in a row has no effect.
void PushDecoder::trim() {
    if (last_payload_ > kPushSpareFrameBytes) reset();
}

// The body in use is counted as part of the wrapper, since its spare slot was emptied when it was
// attached.
std::size_t PushDecoder::retained_bytes() const {
    std::size_t n = push_->SpaceUsedLong();
    for (const auto& spare : spares_)
        if (spare) n += spare->SpaceUsedLong();
    return n;
}

Result<const PushDataV3ApiWrapper*> PushDecoder::decode(std::span<const std::uint8_t> payload) {
    // Memory kept from a large previous frame goes before this one is even measured, so an earlier
    // result may be invalid although this payload is then refused.
    trim();
    if (auto refused = oversized(payload.size())) return err(std::move(*refused));
    // Set before reading, so that the trim on the failure path below judges this frame's size and
    // not the previous one's.
    last_payload_ = payload.size();
    // Keep the last body, emptied, for the next frame of its kind: clearing
    // keeps its list elements and texts allocated for reuse.
    if (push_->body_case() != PushDataV3ApiWrapper::BODY_NOT_SET) {
        // The value of body_case() is the field number of the member that is set.
        const pb::FieldDescriptor* f = PushDataV3ApiWrapper::descriptor()->FindFieldByNumber(push_->body_case());
        // The body must be taken out before push_->Clear(), which would destroy it along with the
        // other fields.
        std::unique_ptr<pb::Message> body(push_->GetReflection()->ReleaseMessage(push_.get(), f));
        body->Clear();
        spares_[static_cast<std::size_t>(f->index_in_oneof())] = std::move(body);
    }
    push_->Clear();
    WireDecoder d(schema(), payload, &spares_);
    if (!d.read_payload(*push_)) {
        // What a failed large frame allocated goes at once.
        trim();
        // The error text can still be built after the trim, as the decoder owns its reason and
        // refers to nothing in the wrapper.
        return err(d.error_text());
    }
    return static_cast<const PushDataV3ApiWrapper*>(push_.get());
}

// Gives the name of the body's message type, not of its field, and an empty view when no body is
// set. The view points into the descriptor and so outlives the push.
std::string_view push_body_name(const PushDataV3ApiWrapper& push) {
    if (push.body_case() == PushDataV3ApiWrapper::BODY_NOT_SET) return {};
    const pb::FieldDescriptor* f = PushDataV3ApiWrapper::descriptor()->FindFieldByNumber(push.body_case());
    return f ? std::string_view(f->message_type()->name()) : std::string_view();
}

}  // namespace halvorix::quon::ws_public
