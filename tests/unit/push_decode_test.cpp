// Decoding of the exchange's protobuf pushes: error texts for malformed
// payloads, skipping of unknown fields, merging rules, and round trips of
// every body.

#include "quon/ws_public/push_decode.hpp"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace halvorix::quon::ws_public;
namespace pb = google::protobuf;

namespace {

// --- building payloads octet by octet ---

std::string varint(std::uint64_t v) {
    // Seven bits go out per octet, lowest first, with the top bit set while more follow. 300
    // becomes 0xAC 0x02: 300 & 0x7f is 0x2C, plus 0x80, and 300 >> 7 is 2.
    std::string s;
    while (v >= 0x80) {
        s.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    // The last octet has its top bit clear. Zero skips the loop and still yields one 0x00 octet,
    // so a zero value is really present in the payload.
    s.push_back(static_cast<char>(v));
    return s;
}
// Low three bits hold the wire type, the rest the field number: key(313, 2) is 2506, sent as 0xCA
// 0x13. The wire type is not checked, so cases can build keys that do not suit their field.
std::string key(std::uint32_t field, int wire_type) {
    return varint((static_cast<std::uint64_t>(field) << 3) | static_cast<unsigned>(wire_type));
}
std::string vint(std::uint32_t field, std::uint64_t v) { return key(field, 0) + varint(v); }
// The length counts octets, not characters, and is taken from the finished content. Calls can
// therefore be nested to put an item inside a body.
std::string ld(std::uint32_t field, const std::string& content) {
    return key(field, 2) + varint(content.size()) + content;
}
// A group has no length. Its end is marked by a key of type 4 with the same field number, so a
// reader has to walk the content to find where it stops.
std::string group(std::uint32_t field, const std::string& content) {
    return key(field, 3) + content + key(field, 4);
}
// `levels` groups numbered 7 nested in each other around `innermost`.
std::string nested_groups(int levels, const std::string& innermost) {
    // Wrapping goes from the inside out, and zero levels return `innermost` alone. Two levels
    // around nothing give 3B 3B 3C 3C, one octet for each start and end key.
    std::string s = innermost;
    for (int i = 0; i < levels; ++i) s = group(7, s);
    return s;
}

// The payload in its own exactly-sized heap block, so that the sanitizer
// sees any read past its end.
halvorix::Result<PushDataV3ApiWrapper> decode(const std::string& payload) {
    // A std::string keeps a terminator after its text and may store short text inside itself,
    // either of which could hide a read one octet too far. The block is freed on return, so the
    // decoded message must hold its own copies.
    std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    return decode_push_frame(std::span<const std::uint8_t>(bytes));
}

// Presence counts as well as value, so a field set to its default differs from an absent one.
// Unknown fields take part in the comparison too.
bool same(const pb::Message& a, const pb::Message& b) { return pb::util::MessageDifferencer::Equals(a, b); }

const std::string kPrefix = "failed to decode Protobuf message: ";

// ------------------------------------------------------------ failures ---

struct BadCase {
    // Used only to name the row when a check fails.
    const char* what;
    // A literal converted to std::string stops at its first zero octet, so a payload containing
    // one needs an explicit length, as the field number 0 row does.
    std::string payload;
    std::string text;  // after the prefix
};

// The texts are compared whole, including the path in front of the reason. The path runs from the
// innermost field outwards. An unknown field adds no name of its own, but the known fields around
// it still do, as the row with groups inside a depth item shows.
TEST(PushDecode, MalformedPayloadsFailWithTheirText) {
    // Path of an ask's price, shared by the wrong wire type row and the UTF-8 row.
    const std::string depth_ask_piece = "PublicAggreDepthV3ApiItem.price: PublicAggreDepthsV3Api.asks: "
                                        "PushDataV3ApiWrapper.body: ";
    // Two length errors are kept apart. "buffer underflow" means the payload itself ends too
    // early: the bids element claims 10 octets and 2 are left. "delimited length exceeded" means
    // the octets exist but lie beyond the enclosing message's length. For varints, nine octets
    // carry 63 bits, so a tenth may only be 0 or 1. In the unclosed group the failure comes from
    // looking for another key at the end of the data, hence "invalid varint".
    const std::vector<BadCase> cases = {
        {"key cut off", "\x80", "invalid varint"},
        {"varint of a listed field cut off", key(5, 0) + "\xff", "PushDataV3ApiWrapper.create_time: invalid varint"},
        {"varint of an unknown field cut off", ld(1, "x") + key(7, 0) + "\x80\x80", "invalid varint"},
        {"tenth varint octet above 1", key(7, 0) + std::string(9, '\xff') + "\x02", "invalid varint"},
        {"eleven-octet varint", key(7, 0) + std::string(10, '\xff') + "\x01", "invalid varint"},
        {"key above 32 bits", varint(std::uint64_t{1} << 35), "invalid key value: 34359738368"},
        {"wire type 7", "\x0f", "invalid wire type value: 7"},
        {"wire type 6", ld(1, "ok") + "\x16", "invalid wire type value: 6"},
        {"wire type checked before field number", "\x07", "invalid wire type value: 7"},
        {"field number 0", std::string("\x00", 1), "invalid tag value: 0"},
        {"string sent as varint", vint(1, 5),
         "PushDataV3ApiWrapper.channel: invalid wire type: Varint (expected LengthDelimited)"},
        {"int64 sent as length-delimited", ld(5, "a"),
         "PushDataV3ApiWrapper.create_time: invalid wire type: LengthDelimited (expected Varint)"},
        {"body sent as 32-bit", key(315, 5) + "abcd",
         "PushDataV3ApiWrapper.body: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {"optional string sent as group end", key(3, 4),
         "PushDataV3ApiWrapper.symbol: invalid wire type: EndGroup (expected LengthDelimited)"},
        {"nested string sent as varint", ld(313, ld(1, vint(1, 5))),
         depth_ask_piece + "invalid wire type: Varint (expected LengthDelimited)"},
        {"nested int32 sent as 64-bit", ld(314, ld(1, key(3, 1) + "12345678")),
         "PublicAggreDealsV3ApiItem.trade_type: PublicAggreDealsV3Api.deals: PushDataV3ApiWrapper.body: "
         "invalid wire type: SixtyFourBit (expected Varint)"},
        {"string past the end", key(1, 2) + "\x05" + "ab", "PushDataV3ApiWrapper.channel: buffer underflow"},
        {"unknown length-delimited past the end", key(7, 2) + "\x05" + "ab", "buffer underflow"},
        {"unknown 64-bit past the end", key(2, 1) + "abc", "buffer underflow"},
        {"unknown 32-bit past the end", key(2, 5) + "ab", "buffer underflow"},
        {"depth bids element cut short by the end",
         key(313, 2) + varint(4) + key(2, 2) + varint(10) + ld(1, "").substr(0, 2),
         "PublicAggreDepthsV3Api.bids: PushDataV3ApiWrapper.body: buffer underflow"},
        {"body length past the end", key(313, 2) + varint(50) + ld(3, "x"),
         "PushDataV3ApiWrapper.body: buffer underflow"},
        // The body claims 3 octets, but its event_type takes 5.
        {"field runs past its message", key(313, 2) + varint(3) + ld(3, "abc"),
         "PushDataV3ApiWrapper.body: delimited length exceeded"},
        {"item runs past its list element", ld(313, key(1, 2) + varint(2) + ld(1, "1.5")),
         "PublicAggreDepthsV3Api.asks: PushDataV3ApiWrapper.body: delimited length exceeded"},
        {"stray group end", key(7, 4), "unexpected end group tag"},
        {"group closed by another number", key(7, 3) + vint(1, 1) + key(8, 4), "unexpected end group tag"},
        {"group never closed", ld(1, "x") + key(7, 3) + vint(1, 1), "invalid varint"},
        {"channel not UTF-8", ld(1, "\xff"),
         "PushDataV3ApiWrapper.channel: invalid string value: data is not UTF-8 encoded"},
        {"surrogate in symbol", ld(3, "\xed\xa0\x80"),
         "PushDataV3ApiWrapper.symbol: invalid string value: data is not UTF-8 encoded"},
        {"overlong form", ld(3, "\xc0\xaf"),
         "PushDataV3ApiWrapper.symbol: invalid string value: data is not UTF-8 encoded"},
        {"UTF-8 cut off", ld(3, "ab\xe2\x82"),
         "PushDataV3ApiWrapper.symbol: invalid string value: data is not UTF-8 encoded"},
        {"past U+10FFFF", ld(3, "\xf4\x90\x80\x80"),
         "PushDataV3ApiWrapper.symbol: invalid string value: data is not UTF-8 encoded"},
        {"ask price not UTF-8", ld(313, ld(1, ld(1, "1.0\xfe") + ld(2, "3"))),
         depth_ask_piece + "invalid string value: data is not UTF-8 encoded"},
        {"101 nested groups", nested_groups(101, ""), "recursion limit reached"},
        {"a field inside the 100th nested group", nested_groups(100, vint(1, 1)), "recursion limit reached"},
        {"99 nested groups inside a depth item", ld(313, ld(1, nested_groups(99, ""))),
         "PublicAggreDepthsV3Api.asks: PushDataV3ApiWrapper.body: recursion limit reached"},
    };
    for (const BadCase& c : cases) {
        auto r = decode(c.payload);
        // Stops the test here, because the next line reads error(), which needs a failed result.
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), kPrefix + c.text) << c.what;
    }
}

// Counterpart of the "recursion limit reached" rows, one step inside the limit.
TEST(PushDecode, NestingUpToTheLimitIsAccepted) {
    EXPECT_TRUE(decode(nested_groups(100, "")).ok());
    // Skipping a field uses a level as well: 99 groups plus a field reach the same depth as 100
    // empty groups, while a field inside the hundredth is refused.
    EXPECT_TRUE(decode(nested_groups(99, vint(1, 1) + ld(2, "x"))).ok());
    // Wrapper and body and item are three levels of their own.
    EXPECT_TRUE(decode(ld(313, ld(1, nested_groups(98, "")))).ok());
}

// Every prefix of a valid payload, and random corruptions of it, decode or
// fail cleanly (under the sanitizer: without reading past the end); whatever
// decodes agrees with protobuf's own parser whenever that one accepts it.
TEST(PushDecode, TruncatedAndCorruptedPayloadsNeverMisbehave) {
    PushDataV3ApiWrapper push;
    push.set_channel("q.depth@100ms@BTCUSDT");
    push.set_symbol("BTCUSDT");
    push.set_send_time(1700000000123);
    auto* depth = push.mutable_public_aggre_depths();
    for (int i = 0; i < 5; ++i) {
        auto* a = depth->add_asks();
        a->set_price("6" + std::to_string(i) + ".5");
        a->set_quantity("0.0" + std::to_string(i));
        auto* b = depth->add_bids();
        b->set_price("5" + std::to_string(i));
        // The euro sign takes three octets, so cuts and replaced octets can land inside a
        // character and reach the UTF-8 check.
        b->set_quantity("€" + std::to_string(i));
    }
    depth->set_from_version("100");
    depth->set_to_version("101");
    const std::string good = push.SerializeAsString();

    // Success is allowed here: the empty prefix is a valid push, and so is a cut that falls
    // between two top-level fields. Only the failures have something to check.
    for (std::size_t n = 0; n < good.size(); ++n) {
        auto r = decode(good.substr(0, n));
        if (!r.ok()) {
            // Searching backwards from position 0 can match only at position 0, which makes this a
            // "starts with" test.
            EXPECT_EQ(r.error().rfind(kPrefix, 0), 0u) << r.error();
        }
    }

    // The fixed seed repeats the same corruptions on each run, so the index printed on a mismatch
    // is enough to find the payload again.
    std::mt19937 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::string bad = good;
        // One to four octets are replaced. A position may be drawn twice and a new octet may equal
        // the old one, so a copy can occasionally stay valid or even unchanged.
        const int flips = 1 + static_cast<int>(rng() % 4);
        // The right side of an assignment is evaluated first, so the new octet is drawn before its
        // position and the sequence does not depend on the compiler.
        for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<char>(rng());
        auto r = decode(bad);
        if (!r.ok()) {
            EXPECT_EQ(r.error().rfind(kPrefix, 0), 0u) << r.error();
            continue;
        }
        PushDataV3ApiWrapper reference;
        // The two parsers do not accept the same set of payloads (see the overlong keys test
        // below), so they are compared only where both succeed.
        if (reference.ParseFromString(bad)) {
            // The generated parser keeps unknown fields and the decoder drops them. Without this,
            // a flipped field number would count as a difference.
            reference.DiscardUnknownFields();
            EXPECT_TRUE(same(*r, reference)) << "corruption " << i;
        }
    }
}

// ------------------------------------------------------------- success ---

TEST(PushDecode, EmptyPayloadIsAnEmptyPush) {
    // No octets means no fields, which is a valid message. The fields with presence must report
    // absent here, not merely read as zero.
    auto r = decode("");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->channel(), "");
    EXPECT_FALSE(r->has_symbol());
    EXPECT_FALSE(r->has_symbol_id());
    EXPECT_FALSE(r->has_create_time());
    EXPECT_FALSE(r->has_send_time());
    EXPECT_EQ(r->body_case(), PushDataV3ApiWrapper::BODY_NOT_SET);
    // Without a body the name is empty text, so callers can ask for it before checking
    // body_case().
    EXPECT_EQ(push_body_name(*r), "");
}

// An optional field that was set is sent even when it holds its default: the empty symbol travels
// as 1A 00. The decoder must record that it arrived, not just store the empty value.
TEST(PushDecode, AbsentAndEmptySymbolAreToldApart) {
    PushDataV3ApiWrapper with_empty;
    with_empty.set_symbol("");
    with_empty.set_create_time(0);
    auto r = decode(with_empty.SerializeAsString());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->has_symbol());
    EXPECT_EQ(r->symbol(), "");
    EXPECT_TRUE(r->has_create_time());

    // Control case: a payload holding only a channel must not make the symbol appear.
    auto absent = decode(ld(1, "spot"));
    ASSERT_TRUE(absent.ok());
    EXPECT_FALSE(absent->has_symbol());
}

TEST(PushDecode, UnknownFieldsOfEveryWireTypeAreSkipped) {
    // Known fields used as markers around each extra. If skipping took one octet too many or too
    // few, the next key would be misread and these values would be lost.
    const std::string channel = ld(1, "q.book_ticker@100ms@BTCUSDT");
    const std::string body = ld(315, ld(1, "1.5") + ld(3, "1.6") + vint(6, 42));
    // The group holds fields 1 and 3, which the wrapper knows as channel and symbol, and its field
    // 1 is a varint. Reading them as wrapper fields would fail on the wire type, so a group has to
    // be skipped as a unit. The unknown text holds an invalid octet to show that UTF-8 is checked
    // only for known strings.
    const std::vector<std::string> extras = {
        vint(2, 300),
        vint(7, 1),
        key(2, 1) + "12345678",
        ld(7, "whatever \xff not even UTF-8"),
        key(7, 5) + "1234",
        group(2, vint(1, 5) + ld(3, "x") + group(9, key(4, 1) + "abcdefgh")),
        group(7, ""),
    };
    for (const std::string& extra : extras) {
        // In front, the extra tests that decoding resumes at the right octet; at the end, that the
        // skip stops exactly at the end of the payload.
        for (const std::string& payload : {extra + channel + body, channel + body + extra}) {
            auto r = decode(payload);
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->channel(), "q.book_ticker@100ms@BTCUSDT");
            ASSERT_TRUE(r->has_public_aggre_book_ticker());
            EXPECT_EQ(r->public_aggre_book_ticker().bid_price(), "1.5");
            EXPECT_EQ(r->public_aggre_book_ticker().last_order_create_time(), 42);
            EXPECT_TRUE(r->GetReflection()->GetUnknownFields(*r).empty()) << "not kept";
        }
    }
    // Inside a body and inside a list element too.
    auto r = decode(ld(313, vint(9, 1) + ld(1, ld(1, "7") + key(3, 5) + "abcd" + ld(2, "8")) + vint(6, 5)));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->public_aggre_depths().asks_size(), 1);
    // The quantity follows an unknown 32-bit field inside the item, so it is found only when
    // exactly four octets were skipped.
    EXPECT_EQ(r->public_aggre_depths().asks(0).quantity(), "8");
    const auto& item = r->public_aggre_depths().asks(0);
    EXPECT_TRUE(item.GetReflection()->GetUnknownFields(item).empty());
}

TEST(PushDecode, IntegerRules) {
    // int32 from a ten-octet negative varint and from a value above 32 bits;
    // bool from 2; int64 keeps all 64 bits.
    auto r = decode(ld(314, ld(1, vint(3, static_cast<std::uint64_t>(-1)) + vint(4, static_cast<std::uint64_t>(-5)))) +
                    vint(5, static_cast<std::uint64_t>(INT64_MIN)));
    ASSERT_TRUE(r.ok()) << r.error();
    // All 64 bits are ones on the wire, and the low 32 of them read as -1.
    EXPECT_EQ(r->public_aggre_deals().deals(0).trade_type(), -1);
    EXPECT_EQ(r->public_aggre_deals().deals(0).time(), -5);
    EXPECT_EQ(r->create_time(), INT64_MIN);

    // The value sent is 4294967300. An int32 keeps its low 32 bits, which leaves 4, instead of
    // refusing the number.
    auto low_bits = decode(ld(304, vint(15, (std::uint64_t{1} << 32) | 4)));
    ASSERT_TRUE(low_bits.ok()) << low_bits.error();
    EXPECT_EQ(low_bits->private_orders().status(), 4);

    // Any nonzero varint reads as true. The explicit 0 shows that a field being present does not
    // make it true by itself.
    auto flags = decode(ld(306, vint(5, 2) + vint(6, 0)));
    ASSERT_TRUE(flags.ok()) << flags.error();
    EXPECT_TRUE(flags->private_deals().is_maker());
    EXPECT_FALSE(flags->private_deals().is_self_trade());
}

TEST(PushDecode, AggregatedDepthLastOrderCreateTime) {
    // The value needs more than 32 bits, so a narrowing on the way would show.
    auto with = decode(ld(313, ld(2, ld(1, "9") + ld(2, "1")) + vint(6, 1700000000999)));
    ASSERT_TRUE(with.ok()) << with.error();
    EXPECT_EQ(with->public_aggre_depths().last_order_create_time(), 1700000000999);
    // Leaving the field out is no error: it reads 0.
    auto without = decode(ld(313, ld(2, ld(1, "9") + ld(2, "1"))));
    ASSERT_TRUE(without.ok()) << without.error();
    EXPECT_EQ(without->public_aggre_depths().last_order_create_time(), 0);
}

TEST(PushDecode, RepeatedFieldsAndBodies) {
    // Two deals bodies with one ticker body to put between them. The trade ids tell which frame
    // part each entry came from.
    const std::string deals_a = ld(314, ld(1, ld(5, "a1")) + ld(1, ld(5, "a2")) + ld(2, "first"));
    const std::string deals_b = ld(314, ld(1, ld(5, "b1")) + ld(2, "second"));
    const std::string ticker = ld(315, ld(1, "10") + ld(3, "11"));

    // Bodies exclude each other, so the later ticker replaces the deals completely.
    auto last_body = decode(deals_a + ticker);
    ASSERT_TRUE(last_body.ok());
    EXPECT_EQ(last_body->body_case(), PushDataV3ApiWrapper::kPublicAggreBookTicker);
    EXPECT_EQ(push_body_name(*last_body), "PublicAggreBookTickerV3Api");

    // The same body twice in a row is merged: list entries are appended in order, 2 + 1 = 3, while
    // the single event_type takes the later value.
    auto merged = decode(deals_a + deals_b);
    ASSERT_TRUE(merged.ok());
    const auto& deals = merged->public_aggre_deals();
    ASSERT_EQ(deals.deals_size(), 3);
    EXPECT_EQ(deals.deals(0).trade_id(), "a1");
    EXPECT_EQ(deals.deals(1).trade_id(), "a2");
    EXPECT_EQ(deals.deals(2).trade_id(), "b1");
    EXPECT_EQ(deals.event_type(), "second");

    // The ticker in between discards the first deals, so only b1 remains. Three entries here would
    // mean that the earlier body had been brought back.
    auto switched_back = decode(deals_a + ticker + deals_b);
    ASSERT_TRUE(switched_back.ok());
    EXPECT_EQ(switched_back->public_aggre_deals().deals_size(), 1) << "a new body starts empty";

    // A repeated single field takes its last value, even with another field between the two.
    auto last_text = decode(ld(1, "first") + ld(3, "X") + ld(1, "second"));
    ASSERT_TRUE(last_text.ok());
    EXPECT_EQ(last_text->channel(), "second");
}

// Keys and lengths may be written longer than needed; the generated parser
// refuses keys and lengths of more than five octets, the decoder does not.
TEST(PushDecode, OverlongKeysAndLengthsAreAccepted) {
    // 0x8A carries the low bits 0x0A, which is field 1 with type 2, and the octets after it add
    // only zero bits. The length 7 is given explicitly because the literal ends in a zero octet
    // that would otherwise be dropped.
    const std::string long_key("\x8a\x80\x80\x80\x80\x80\x00", 7);  // field 1, LengthDelimited
    // Matches ld(1, "15"), which is key, length and two characters: 4 octets.
    const std::string long_len("\x84\x80\x80\x80\x80\x80\x00", 7);  // 4
    const std::string payload = long_key + varint(4) + "spot" + vint(7, 3) +
                                key(315, 2) + long_len + ld(1, "15");
    PushDataV3ApiWrapper reference;
    // Guards the difference this test rests on. If the protobuf library changes its mind, the
    // message says so, and the comparison in the corruption test is affected too.
    EXPECT_FALSE(reference.ParseFromString(payload)) << "the generated parser accepts these now";
    auto r = decode(payload);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->channel(), "spot");
    EXPECT_EQ(r->public_aggre_book_ticker().bid_price(), "15");
    EXPECT_TRUE(r->GetReflection()->GetUnknownFields(*r).empty());
}

// Fills every field of `m` (and two elements of every list, recursively)
// with distinct values, some of them beyond ASCII.
void fill(pb::Message& m, int& counter) {
    const pb::Reflection* refl = m.GetReflection();
    const pb::Descriptor* d = m.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        // Body members are skipped because setting one clears the previous one; the caller fills
        // the body it wants. Proto3 optional fields sit in synthetic oneofs, which
        // real_containing_oneof() does not report, so they are filled.
        if (f->real_containing_oneof()) continue;
        // Passed by reference through the recursion, so numbering continues in nested messages and
        // a value stored in the wrong field or entry is noticed.
        ++counter;
        switch (f->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_STRING:
                refl->SetString(&m, f, (counter % 3 == 0 ? "€日本🙂" : "0.") + std::to_string(counter));
                break;
            // Odd counts become negative (5 gives -5) and even ones stay positive, so both short
            // varints and the ten-octet negative form are covered.
            case pb::FieldDescriptor::CPPTYPE_INT32: refl->SetInt32(&m, f, counter % 2 ? -counter : counter); break;
            case pb::FieldDescriptor::CPPTYPE_INT64: refl->SetInt64(&m, f, 1700000000000LL + counter); break;
            case pb::FieldDescriptor::CPPTYPE_BOOL: refl->SetBool(&m, f, true); break;
            case pb::FieldDescriptor::CPPTYPE_MESSAGE:
                // AddMessage works only on repeated fields. A single message field outside a oneof
                // would need MutableMessage here.
                for (int k = 0; k < 2; ++k) fill(*refl->AddMessage(&m, f), counter);
                break;
            // FAIL returns from this call only. The test is marked as failed, but the callers
            // above carry on.
            default: FAIL() << "unexpected field type in " << f->full_name();
        }
    }
}

// Goes through the members of the oneof by descriptor, so each body type is covered without being
// named here.
TEST(PushDecode, EveryBodyRoundTrips) {
    const pb::Descriptor* wrapper = PushDataV3ApiWrapper::descriptor();
    const pb::OneofDescriptor* body = wrapper->FindOneofByName("body");
    ASSERT_NE(body, nullptr);
    // A body added to or removed from the schema stops the test here until the number is adjusted.
    ASSERT_EQ(body->field_count(), 15);
    for (int i = 0; i < body->field_count(); ++i) {
        const pb::FieldDescriptor* member = body->field(i);
        PushDataV3ApiWrapper push;
        int counter = 0;
        // Fills the wrapper's own fields first; the next line adds the one body under test,
        // continuing with the same counter.
        fill(push, counter);
        fill(*push.GetReflection()->MutableMessage(&push, member), counter);
        std::string bytes;
        ASSERT_TRUE(push.SerializeToString(&bytes));
        auto r = decode(bytes);
        ASSERT_TRUE(r.ok()) << member->name() << ": " << r.error();
        // The generated case enumerators have the field numbers as their values, so the two
        // compare directly.
        EXPECT_EQ(static_cast<int>(r->body_case()), member->number());
        EXPECT_TRUE(same(*r, push)) << member->name();
        // The name is that of the message type, not of the wrapper's field.
        EXPECT_EQ(push_body_name(*r), member->message_type()->name());
    }
}

TEST(PushDecode, BodiesTheStreamsRead) {
    PushDataV3ApiWrapper kline;
    kline.set_channel("q.kline@Min1@BTCUSDT");
    kline.set_symbol("BTCUSDT");
    auto* k = kline.mutable_public_spot_kline();
    k->set_interval("Min1");
    k->set_window_start(1700000040);
    k->set_window_end(1700000100);
    k->set_opening_price("37000.1");
    k->set_closing_price("37001");
    k->set_highest_price("37002.5");
    k->set_lowest_price("36999");
    k->set_volume("12.5");

    PushDataV3ApiWrapper order;
    order.set_channel("q.private.orders");
    auto* o = order.mutable_private_orders();
    o->set_id("C02__123");
    o->set_client_id("hx-1");
    o->set_price("1.25");
    o->set_order_type(100);
    o->set_status(3);
    o->set_last_deal_quantity("0");
    o->set_state(1);

    PushDataV3ApiWrapper fill_push;
    auto* d = fill_push.mutable_private_deals();
    d->set_trade_id("t-9");
    d->set_trade_type(2);
    d->set_is_maker(true);
    d->set_fee_amount("0.0001");
    d->set_time(1700000000001);

    PushDataV3ApiWrapper account;
    auto* a = account.mutable_private_account();
    a->set_vcoin_name("USDT");
    a->set_balance_amount("100.5");
    a->set_frozen_amount_change("-2");
    a->set_time(1700000000002);

    PushDataV3ApiWrapper trades;
    trades.set_symbol("ETHUSDT");
    for (int i = 0; i < 3; ++i) {
        auto* t = trades.mutable_public_aggre_deals()->add_deals();
        t->set_price("2000." + std::to_string(i));
        t->set_trade_type(i + 1);
        t->set_trade_id(std::to_string(i));
    }

    PushDataV3ApiWrapper ticker;
    ticker.set_symbol("BTCUSDT");
    auto* b = ticker.mutable_public_aggre_book_ticker();
    b->set_bid_price("37000.5");
    b->set_ask_price("37000.6");
    b->set_version("123456");

    for (const PushDataV3ApiWrapper* push : {&kline, &order, &fill_push, &account, &trades, &ticker}) {
        auto r = decode(push->SerializeAsString());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(same(*r, *push)) << push->DebugString();
    }
    // Optional members of the order body keep their presence.
    auto r = decode(order.SerializeAsString());
    // The quantity "0" and state were set above and must read as present; market and trigger_type
    // were not set and must stay absent.
    EXPECT_TRUE(r->private_orders().has_last_deal_quantity());
    EXPECT_FALSE(r->private_orders().has_market());
    EXPECT_TRUE(r->private_orders().has_state());
    EXPECT_FALSE(r->private_orders().has_trigger_type());
}

// A decoder keeps one message and spare bodies: frames of alternating kinds,
// failures in between and a shrinking list all decode as fresh.
TEST(PushDecode, DecoderReusingItsMessageGivesFreshResults) {
    auto depth = [](int levels) {
        PushDataV3ApiWrapper push;
        push.set_symbol("BTCUSDT");
        auto* d = push.mutable_public_aggre_depths();
        for (int i = 0; i < levels; ++i) {
            auto* a = d->add_asks();
            a->set_price(std::to_string(100 + i));
            a->set_quantity(std::string(20, 'q'));
        }
        // Records the number of levels, so a value left over from an earlier depth frame would
        // differ.
        d->set_to_version(std::to_string(levels));
        return push;
    };
    PushDataV3ApiWrapper ticker;
    ticker.set_channel("q.book_ticker@100ms@ETHUSDT");
    ticker.mutable_public_aggre_book_ticker()->set_bid_price("1.5");
    // The order matters: 20 levels before 3 and before 1 expose entries left in the lists, and the
    // empty push after a depth exposes a symbol or body that was not cleared. The ticker sets a
    // channel but no symbol, the depths the reverse.
    const std::vector<PushDataV3ApiWrapper> frames = {depth(20), ticker, depth(3), PushDataV3ApiWrapper(),
                                                      depth(20), depth(1), ticker};

    PushDecoder decoder;
    const std::vector<std::uint8_t> bad = {0x0f};
    for (const PushDataV3ApiWrapper& frame : frames) {
        const std::string s = frame.SerializeAsString();
        // The input vector is gone after this statement, so the message cannot refer to it. The
        // result points to the message the decoder keeps and has to be compared before the next
        // decode call.
        auto r = decoder.decode(std::vector<std::uint8_t>(s.begin(), s.end()));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(same(**r, frame)) << (*r)->DebugString();
        auto failed = decoder.decode(bad);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), kPrefix + "invalid wire type value: 7");
        // Nor does a frame cut short halfway through its body.
        if (!s.empty()) {
            // Each nonempty frame here ends with its body, so dropping the last octet leaves the
            // body's declared length one larger than what remains. The following frame must then
            // decode as if nothing had happened.
            EXPECT_FALSE(decoder.decode(std::vector<std::uint8_t>(s.begin(), s.end() - 1)).ok());
        }
    }
}

// A frame of empty list entries expands about thirty times when decoded: a
// payload over the cap is refused before anything is allocated, and what a
// large (allowed) one allocated is not kept as the spare for the next frame.
TEST(PushDecode, AHugeFrameIsRefusedAndALargeOneLeavesNoSpareBehind) {
    auto empty_entries = [](std::size_t n) {
        // Field 313 (the aggregated depth body), then n empty asks (0x0a 0x00).
        std::string body;
        // The explicit length keeps the zero octet, which a plain literal would lose.
        for (std::size_t i = 0; i < n; ++i) body += std::string("\x0a\x00", 2);
        std::string frame = "\xca\x13";  // key of field 313, length-delimited
        std::size_t len = body.size();
        // Writes the length as a varint, at least one octet even for 0. `len` is shifted before
        // the test so that the top bit tells whether anything is left: 200000 gives C0 9A 0C.
        do {
            std::uint8_t b = len & 0x7f;
            len >>= 7;
            frame.push_back(static_cast<char>(len ? b | 0x80 : b));
        } while (len);
        return frame + body;
    };
    auto bytes = [](const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };

    PushDecoder decoder;
    PushDataV3ApiWrapper ordinary;
    auto* d = ordinary.mutable_public_aggre_depths();
    for (int i = 0; i < 20; ++i) d->add_bids()->set_price(std::to_string(100 + i));
    ASSERT_TRUE(decoder.decode(bytes(ordinary.SerializeAsString())).ok());
    // Trimming after an ordinary frame sets the baseline that the refused frame is measured
    // against.
    decoder.trim();
    const std::size_t ordinary_bytes = decoder.retained_bytes();
    EXPECT_GT(ordinary_bytes, 0u);  // ordinary frames keep their spare

    // The entries take two octets each and fill the cap by themselves; the key and length in front
    // push the frame over it.
    const std::string huge = empty_entries(kMaxPushFrameBytes / 2);
    ASSERT_GT(huge.size(), kMaxPushFrameBytes);
    auto refused = decoder.decode(bytes(huge));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "failed to decode Protobuf message: frame of " + std::to_string(huge.size()) +
                                   " bytes exceeds the limit of " + std::to_string(kMaxPushFrameBytes));
    // The free function applies the same cap as the decoder object.
    EXPECT_FALSE(decode_push_frame(std::string_view(huge)).ok());
    EXPECT_LE(decoder.retained_bytes(), ordinary_bytes);

    const std::string large = empty_entries(100'000);  // 200 KB, allowed
    auto decoded = decoder.decode(bytes(large));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ((*decoded)->public_aggre_depths().asks_size(), 100'000);
    // More than 2 MiB held for a 200 KB frame, which shows that the entries were really allocated
    // and that trim() has something to release.
    EXPECT_GT(decoder.retained_bytes(), std::size_t{2} << 20);
    // Gives that memory up, so the list had to be read before this call.
    decoder.trim();
    EXPECT_LT(decoder.retained_bytes(), std::size_t{4} << 10);

    // The next ordinary frame decodes as before, and keeps its spare again.
    auto again = decoder.decode(bytes(ordinary.SerializeAsString()));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->public_aggre_depths().bids_size(), 20);
    decoder.trim();
    EXPECT_GT(decoder.retained_bytes(), 0u);
    EXPECT_LT(decoder.retained_bytes(), std::size_t{64} << 10);
}

}  // namespace
