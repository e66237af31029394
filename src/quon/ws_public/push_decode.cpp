#include "quon/ws_public/push_decode.hpp"

#include <fmt/format.h>

#include <google/protobuf/descriptor.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace halvorix::quon::ws_public {

namespace {

namespace pb = google::protobuf;

constexpr std::string_view kErrorPrefix = "failed to decode Protobuf message: ";

// --- the schema as the wire reader sees it, built once from the descriptors ---

enum class Kind : std::uint8_t { Unknown, Varint, Fixed64, String, Bytes, Message, Fixed32 };

enum WireType : std::uint8_t {
    kVarint = 0,
    kSixtyFourBit = 1,
    kLengthDelimited = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kThirtyTwoBit = 5,
};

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

std::uint8_t expected_wire_type(Kind k) {
    switch (k) {
        case Kind::Varint: return kVarint;
        case Kind::Fixed64: return kSixtyFourBit;
        case Kind::Fixed32: return kThirtyTwoBit;
        default: return kLengthDelimited;
    }
}

struct FieldRule {
    Kind kind = Kind::Unknown;
    std::uint16_t child = 0;      // index of the embedded message's rules
    std::string_view field_name;  // as errors name it: the oneof's name for its members
};

struct MessageRules {
    std::string_view name;
    std::vector<FieldRule> by_number;  // indexed by field number; past the end: unknown

    const FieldRule* find(std::uint32_t number) const {
        if (number >= by_number.size()) return nullptr;
        const FieldRule& r = by_number[number];
        return r.kind == Kind::Unknown ? nullptr : &r;
    }
};

struct Schema {
    std::vector<MessageRules> messages;  // [0] is the wrapper
};

Kind kind_of(const pb::FieldDescriptor& f) {
    if (f.is_repeated() && f.type() != pb::FieldDescriptor::TYPE_MESSAGE)
        throw std::logic_error("push.proto: repeated scalar fields are not supported");
    switch (f.type()) {
        case pb::FieldDescriptor::TYPE_INT32:
        case pb::FieldDescriptor::TYPE_INT64:
        case pb::FieldDescriptor::TYPE_UINT32:
        case pb::FieldDescriptor::TYPE_UINT64:
        case pb::FieldDescriptor::TYPE_SINT32:
        case pb::FieldDescriptor::TYPE_SINT64:
        case pb::FieldDescriptor::TYPE_BOOL:
        case pb::FieldDescriptor::TYPE_ENUM: return Kind::Varint;
        case pb::FieldDescriptor::TYPE_FIXED64:
        case pb::FieldDescriptor::TYPE_SFIXED64:
        case pb::FieldDescriptor::TYPE_DOUBLE: return Kind::Fixed64;
        case pb::FieldDescriptor::TYPE_FIXED32:
        case pb::FieldDescriptor::TYPE_SFIXED32:
        case pb::FieldDescriptor::TYPE_FLOAT: return Kind::Fixed32;
        case pb::FieldDescriptor::TYPE_STRING: return Kind::String;
        case pb::FieldDescriptor::TYPE_BYTES: return Kind::Bytes;
        case pb::FieldDescriptor::TYPE_MESSAGE: return Kind::Message;
        default: throw std::logic_error("push.proto: groups are not supported");
    }
}

Schema build_schema() {
    Schema s;
    std::vector<const pb::Descriptor*> order{PushDataV3ApiWrapper::descriptor()};
    auto index_of = [&order](const pb::Descriptor* d) {
        for (std::size_t i = 0; i < order.size(); ++i)
            if (order[i] == d) return i;
        order.push_back(d);
        return order.size() - 1;
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
        const pb::Descriptor* d = order[i];
        MessageRules rules;
        rules.name = d->name();  // descriptors live as long as the process
        for (int j = 0; j < d->field_count(); ++j) {
            const pb::FieldDescriptor* f = d->field(j);
            FieldRule r;
            r.kind = kind_of(*f);
            if (r.kind == Kind::Message) r.child = static_cast<std::uint16_t>(index_of(f->message_type()));
            const pb::OneofDescriptor* oneof = f->real_containing_oneof();
            r.field_name = oneof ? std::string_view(oneof->name()) : std::string_view(f->name());
            const auto number = static_cast<std::size_t>(f->number());
            if (rules.by_number.size() <= number) rules.by_number.resize(number + 1);
            rules.by_number[number] = r;
        }
        s.messages.push_back(std::move(rules));
    }
    return s;
}

const Schema& schema() {
    static const Schema s = build_schema();
    return s;
}

// --- UTF-8 ---

bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    const std::uint8_t* end = p + n;
    while (p != end) {
        // Plain ASCII eight octets at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p == end) break;
        const std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second octet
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
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if ((p[k] & 0xC0) != 0x80) return false;
        p += len;
    }
    return true;
}

// --- the wire reader ---

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Reads one payload by the wire format's rules and the schema's field list.
// Every read is checked against the end of the payload; embedded messages
// are read against the payload's end too and checked against their own
// length afterwards (so a field that runs past it is "delimited length
// exceeded", while one that runs past the payload is "buffer underflow").
//
// With `canonical` set, the listed fields are also written there in the
// shortest encoding, and unknown fields are left out (used only when the
// generated parser refuses an over-long but valid key or length encoding).
class WireReader {
public:
    WireReader(const Schema& s, std::span<const std::uint8_t> payload, std::string* canonical = nullptr)
        : s_(s), p_(payload.data()), end_(payload.data() + payload.size()), out_(canonical) {}

    bool read_payload() {
        return fields_until(s_.messages[0], end_, kPushRecursionLimit);
    }

    bool saw_unknown() const { return saw_unknown_; }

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
    bool fail(std::string reason) {
        reason_ = std::move(reason);
        return false;
    }

    std::uint64_t remaining() const { return static_cast<std::uint64_t>(end_ - p_); }

    // At most ten octets; the tenth may only be 0 or 1 (bit 63).
    bool varint(std::uint64_t& out) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < 10; ++i) {
            if (p_ == end_) return fail("invalid varint");
            const std::uint8_t b = *p_++;
            if (i == 9 && b > 1) return fail("invalid varint");
            v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (b < 0x80) {
                out = v;
                return true;
            }
        }
        return fail("invalid varint");  // not reached: the tenth octet decides
    }

    bool key(std::uint32_t& tag, std::uint8_t& wt) {
        std::uint64_t k;
        if (!varint(k)) return false;
        if (k > UINT32_MAX) return fail(fmt::format("invalid key value: {}", k));
        wt = static_cast<std::uint8_t>(k & 7);
        if (wt > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wt));
        tag = static_cast<std::uint32_t>(k) >> 3;
        if (tag == 0) return fail("invalid tag value: 0");
        return true;
    }

    // `depth` counts down from kPushRecursionLimit: the levels still allowed.
    bool field(const MessageRules& m, std::uint32_t tag, std::uint8_t wt, int depth) {
        const FieldRule* r = m.find(tag);
        if (!r) {
            saw_unknown_ = true;
            return skip(tag, wt, depth);
        }
        if (listed(*r, tag, wt, depth)) return true;
        pieces_.emplace_back(m.name, r->field_name);
        return false;
    }

    bool listed(const FieldRule& r, std::uint32_t tag, std::uint8_t wt, int depth) {
        const std::uint8_t want = expected_wire_type(r.kind);
        if (wt != want)
            return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt),
                                    wire_type_name(want)));
        if (out_) put_varint(*out_, (static_cast<std::uint64_t>(tag) << 3) | wt);
        switch (r.kind) {
            case Kind::Varint: {
                std::uint64_t v;
                if (!varint(v)) return false;
                if (out_) put_varint(*out_, v);
                return true;
            }
            case Kind::Fixed64:
            case Kind::Fixed32: {
                const std::uint64_t n = r.kind == Kind::Fixed64 ? 8 : 4;
                if (n > remaining()) return fail("buffer underflow");
                if (out_) out_->append(reinterpret_cast<const char*>(p_), n);
                p_ += n;
                return true;
            }
            case Kind::String:
            case Kind::Bytes: {
                std::uint64_t n;
                if (!varint(n)) return false;
                if (n > remaining()) return fail("buffer underflow");
                if (r.kind == Kind::String && !valid_utf8(p_, n))
                    return fail("invalid string value: data is not UTF-8 encoded");
                if (out_) {
                    put_varint(*out_, n);
                    out_->append(reinterpret_cast<const char*>(p_), n);
                }
                p_ += n;
                return true;
            }
            case Kind::Message:
                if (depth == 0) return fail("recursion limit reached");
                return embedded(s_.messages[r.child], depth - 1);
            case Kind::Unknown: break;
        }
        return true;
    }

    bool embedded(const MessageRules& m, int depth) {
        std::uint64_t n;
        if (!varint(n)) return false;
        if (n > remaining()) return fail("buffer underflow");
        const std::uint8_t* limit = p_ + n;
        std::string* outer = out_;
        std::string inner;
        if (outer) out_ = &inner;
        const bool ok = fields_until(m, limit, depth);
        out_ = outer;
        if (!ok) return false;
        if (p_ != limit) return fail("delimited length exceeded");
        if (outer) {
            put_varint(*outer, inner.size());
            outer->append(inner);
        }
        return true;
    }

    // Reads fields while short of `limit`; the last one may end past it.
    bool fields_until(const MessageRules& m, const std::uint8_t* limit, int depth) {
        while (p_ < limit) {
            std::uint32_t tag;
            std::uint8_t wt;
            if (!key(tag, wt)) return false;
            if (!field(m, tag, wt, depth)) return false;
        }
        return true;
    }

    // A field the message does not list: read and dropped.
    bool skip(std::uint32_t tag, std::uint8_t wt, int depth) {
        if (depth == 0) return fail("recursion limit reached");
        std::uint64_t n = 0;
        switch (wt) {
            case kVarint:
                if (!varint(n)) return false;
                n = 0;
                break;
            case kSixtyFourBit: n = 8; break;
            case kThirtyTwoBit: n = 4; break;
            case kLengthDelimited:
                if (!varint(n)) return false;
                break;
            case kStartGroup:
                for (;;) {
                    std::uint32_t inner_tag;
                    std::uint8_t inner_wt;
                    if (!key(inner_tag, inner_wt)) return false;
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
        if (n > remaining()) return fail("buffer underflow");
        p_ += n;
        return true;
    }

    const Schema& s_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::string* out_;
    bool saw_unknown_ = false;
    std::string reason_;
    std::vector<std::pair<std::string_view, std::string_view>> pieces_;
};

// Checks `payload`, then parses it into `msg` (which must be empty). Answers
// the error text, or an empty text on success.
std::string check_and_parse(std::span<const std::uint8_t> payload, PushDataV3ApiWrapper& msg) {
    const Schema& s = schema();
    WireReader reader(s, payload);
    if (!reader.read_payload()) return reader.error_text();
    if (payload.size() <= static_cast<std::size_t>(INT_MAX) &&
        msg.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        if (reader.saw_unknown()) msg.DiscardUnknownFields();
        return {};
    }
    // The generated parser refuses some encodings the wire format allows
    // (keys and lengths written in more than five octets). Parse the same
    // fields written canonically instead.
    std::string canonical;
    WireReader writer(s, payload, &canonical);
    msg.Clear();
    if (writer.read_payload() && canonical.size() <= static_cast<std::size_t>(INT_MAX) &&
        msg.ParseFromString(canonical))
        return {};
    msg.Clear();
    return std::string(kErrorPrefix) + "the protobuf parser refused the message";
}

constexpr std::size_t kArenaBlock = 64 * 1024;

}  // namespace

Result<PushDataV3ApiWrapper> decode_push_frame(std::span<const std::uint8_t> payload) {
    PushDataV3ApiWrapper msg;
    std::string e = check_and_parse(payload, msg);
    if (!e.empty()) return err(std::move(e));
    return msg;
}

Result<PushDataV3ApiWrapper> decode_push_frame(std::string_view payload) {
    return decode_push_frame(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

PushDecoder::PushDecoder() : initial_block_(new std::byte[kArenaBlock]) {
    pb::ArenaOptions opts;
    opts.initial_block = reinterpret_cast<char*>(initial_block_.get());
    opts.initial_block_size = kArenaBlock;
    opts.start_block_size = kArenaBlock;
    opts.max_block_size = 1024 * 1024;
    arena_ = std::make_unique<pb::Arena>(opts);
}

PushDecoder::~PushDecoder() {
    arena_.reset();  // before the block it borrows
}

Result<const PushDataV3ApiWrapper*> PushDecoder::decode(std::span<const std::uint8_t> payload) {
    arena_->Reset();
    auto* msg = pb::Arena::CreateMessage<PushDataV3ApiWrapper>(arena_.get());
    std::string e = check_and_parse(payload, *msg);
    if (!e.empty()) return err(std::move(e));
    return static_cast<const PushDataV3ApiWrapper*>(msg);
}

std::string_view push_body_name(const PushDataV3ApiWrapper& push) {
    if (push.body_case() == PushDataV3ApiWrapper::BODY_NOT_SET) return {};
    const pb::FieldDescriptor* f = PushDataV3ApiWrapper::descriptor()->FindFieldByNumber(push.body_case());
    return f ? std::string_view(f->message_type()->name()) : std::string_view();
}

}  // namespace halvorix::quon::ws_public
