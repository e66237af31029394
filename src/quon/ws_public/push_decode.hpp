#pragma once
// Decoding of the exchange's protobuf pushes (push.proto): the payload of
// every binary frame of the public and the private stream is one
// PushDataV3ApiWrapper.
//
// The generated parser has no error texts and quietly keeps a known field
// sent with the wrong wire type as an unknown field, so payloads are decoded
// here instead: one pass over the octets, driven by the generated
// descriptors, storing the fields through the generated accessors. Unknown
// fields are skipped (not kept).
//
// Error texts: "failed to decode Protobuf message: ", then for every level
// where the failure happened, innermost first, "<Message>.<field>: ", then one
// reason:
//   "invalid key value: {key}"            key above 32 bits
//   "invalid wire type value: {6|7}"
//   "invalid tag value: 0"
//   "invalid wire type: {got} (expected {want})"  a listed field sent with
//       another wire type; names: Varint, SixtyFourBit, LengthDelimited,
//       StartGroup, EndGroup, ThirtyTwoBit
//   "invalid varint"                      longer than 10 octets, a tenth
//       octet above 1, or cut off by the end of the payload
//   "buffer underflow"                    a length or skip past the end
//   "delimited length exceeded"           an embedded message's fields run
//       past its length
//   "unexpected end group tag"
//   "invalid string value: data is not UTF-8 encoded"
//   "recursion limit reached"             nesting (embedded messages and
//       skipped groups) deeper than kPushRecursionLimit levels
// Example: "failed to decode Protobuf message: PublicAggreDepthV3ApiItem.price:
// PublicAggreDepthsV3Api.asks: PushDataV3ApiWrapper.body: invalid string
// value: data is not UTF-8 encoded".
//
// Nothing reads outside the given octets, and the reader's own recursion is
// bounded by kPushRecursionLimit.

#include "common/result.hpp"

#include "push.pb.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace halvorix::quon::ws_public {

// How deep fields may be nested, counted from the wrapper: a field inside
// this many enclosing embedded messages or groups may not be an embedded
// message or a skipped field.
inline constexpr int kPushRecursionLimit = 100;

// The largest payload decoded at all. The exchange's pushes are a few KiB at
// most; a frame of empty list entries expands about thirty times in memory
// when decoded, so the cap also bounds what one hostile frame can allocate.
// Longer payloads fail with "failed to decode Protobuf message: frame of {n}
// bytes exceeds the limit of {limit}". The stream transport refuses such
// frames before they are even read whole.
inline constexpr std::size_t kMaxPushFrameBytes = 2u << 20;
// A PushDecoder keeps its message for reuse only after payloads up to this
// size (ordinary traffic); after a larger one it starts again from fresh
// messages, so a rare big frame leaves no big spare behind.
inline constexpr std::size_t kPushSpareFrameBytes = 64u << 10;

// One frame's payload (without any framing) → the wrapper or an error text.
// Pure: keeps no state between calls; safe from any thread.
Result<PushDataV3ApiWrapper> decode_push_frame(std::span<const std::uint8_t> payload);
Result<PushDataV3ApiWrapper> decode_push_frame(std::string_view payload);

// The same decoding for a stream's read loop, without the allocations of a
// fresh message per frame: the decoder keeps one message and, per kind of
// body, the last body emptied, so list elements and texts are reused. The
// returned pointer stays valid until the next decode() or the decoder's
// destruction. One decoder per task: not thread-safe.
class PushDecoder {
public:
    PushDecoder();
    ~PushDecoder();
    PushDecoder(const PushDecoder&) = delete;
    PushDecoder& operator=(const PushDecoder&) = delete;

    Result<const PushDataV3ApiWrapper*> decode(std::span<const std::uint8_t> payload);

    // Drops the message of the last decode() when its payload was larger
    // than kPushSpareFrameBytes (the stream calls it once a frame was
    // handled); the next decode() starts from fresh messages then.
    void trim();

    // Memory the decoder holds in its messages (for tests).
    std::size_t retained_bytes() const;

private:
    void reset();

    std::unique_ptr<PushDataV3ApiWrapper> push_;
    std::size_t last_payload_ = 0;
    std::vector<std::unique_ptr<google::protobuf::Message>> spares_;  // by member of `body`
};

// The name of the wrapper's body member, as the wire calls its message
// ("PublicAggreBookTickerV3Api"), or "" when the push has no body. For logs.
std::string_view push_body_name(const PushDataV3ApiWrapper& push);

}  // namespace halvorix::quon::ws_public
