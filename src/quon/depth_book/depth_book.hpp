#pragma once
// Local order books of the pairs that have a `depth` subscription on the
// public stream, kept in step with the exchange's aggregated depth increments
// and shown to the interface as "ws:depth".
//
// A book is seeded from a REST snapshot and then follows the increments, each
// of which covers a version range [from_version, to_version]. While a book
// waits for a snapshot its increments are queued (at most 400) and replayed on
// top of the snapshot when it arrives; a hole in the version sequence throws
// the book back into waiting. Nothing here touches the network or the runtime:
// the public stream's task owns one DepthBookSet, feeds it and does the I/O.
//
// Wiring into the public stream's task (everything runs on that task, so the
// set has no lock; `now` is always shell::clock().now()):
//
//   * Per task: one DepthBookSet and one unbounded snapshot queue of
//     BookSnapshotResult {symbol, Result<records::DepthSnapshot>}; both live
//     across reconnections.
//   * `depth` subscribe command: books.add(symbol) before the SUBSCRIPTION
//     frame is sent. `depth` unsubscribe: books.remove(symbol) before the
//     UNSUBSCRIPTION frame.
//   * PublicAggreDepthsV3Api push: fill two reused vectors of PriceLevelView
//     from the push's bids/asks (views into the decoded message, no copies),
//     read the versions with parse_version_text, then
//         auto step = books.on_increment(symbol, view, now);
//         if (step.payload) emit_depth_event(app, std::move(*step.payload));
//     A pair without a book is passed over (step.has_book is false). A gap is
//     already logged by on_increment, including the stream's own warning.
//   * After every handled snapshot result, command and frame (not after a
//     ping): for each symbol of books.take_snapshot_requests(now), spawn a
//     detached fetch task that sleeps kSnapshotFetchDelay on the clock seam,
//     calls rest::get_depth_snapshot(symbol, kSnapshotLimit) and pushes the
//     result into the snapshot queue. When the queue is closed, it logs at
//     debug "el gestor del WS público ya no escucha snapshots de libro"
//     (target kStreamLogTarget) and drops the result.
//   * A BookSnapshotResult read from the queue:
//         auto step = books.on_snapshot(r.symbol, std::move(r.result), now);
//         if (step.payload) emit_depth_event(app, std::move(*step.payload));
//   * Held-back increments: an applied increment that the 250 ms throttle
//     held back must still be shown once the interval has passed, also when
//     no other increment of the pair follows (otherwise a quiet pair keeps
//     showing a level that is gone). After handling anything, the task keeps
//     one wake-up on the clock seam armed for books.held_due(); when it
//     fires, it emits every {symbol, payload} of books.take_held_payloads(now)
//     and arms again for the new held_due().
//
// Log targets: the book rules log under kLogTarget; the lines that belong to
// the stream's handling of books (requests, snapshot results, the gap notice,
// failed emissions) keep the stream's target kStreamLogTarget.

#include "common/result.hpp"
#include "records/records.hpp"
#include "shell/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvorix::shell {
class AppHandle;
}

namespace halvorix::quon::depth_book {

inline constexpr std::string_view kLogTarget = "halvorix::quon::depth_book";
inline constexpr std::string_view kStreamLogTarget = "halvorix::quon::ws_public";
inline constexpr std::string_view kDepthEvent = "ws:depth";

// Increments queued while a book waits for its snapshot.
inline constexpr std::size_t kMaxPending = 400;
// Levels per side in one "ws:depth" view.
inline constexpr std::size_t kViewLevels = 100;
// Levels per side asked of the REST snapshot.
inline constexpr std::uint32_t kSnapshotLimit = 1000;
// One "ws:depth" per pair per this interval (a snapshot's own view is forced).
inline constexpr shell::Millis kEmitInterval{250};
// Pause of a fetch task before its REST request.
inline constexpr shell::Millis kSnapshotFetchDelay{300};
// Earliest new request after a failed snapshot / after a replay that met a gap.
inline constexpr shell::Millis kRetryAfterSnapshotError{5000};
inline constexpr shell::Millis kRetryAfterReplayGap{600};

// --- texts of the exchange ---

// One price level of an increment, as views into the decoded push.
struct PriceLevelView {
    std::string_view price;
    std::string_view quantity;
};

// A version text of a depth push: digits only, one leading '+' allowed, no
// white space. Empty text, any other character or a value beyond 64 bits
// reads as 0 (and an increment whose to_version is 0 is always stale).
std::uint64_t parse_version_text(std::string_view text);

// The key of a price level: the price without surrounding white space; when
// it holds a '.', without its trailing '0's and then one trailing '.'.
// "100.500" -> "100.5", "100.0" -> "100", ".000" -> "", "0100" stays "0100".
// The result is a view into `price`.
std::string_view normalize_price_key(std::string_view price);

// True when the quantity, without surrounding white space, is empty or made
// only of '0' and '.': such a level removes the price from its side.
bool is_zero_quantity(std::string_view quantity);

// --- increments ---

// One increment as the stream hands it over, without owning its texts.
struct DepthUpdateView {
    std::span<const PriceLevelView> bids;
    std::span<const PriceLevelView> asks;
    std::uint64_t from_version = 0;
    std::uint64_t to_version = 0;
    std::int64_t time = 0;  // ms, the push's last_order_create_time
};

// One increment kept in a book's queue while it waits for a snapshot.
struct DepthUpdate {
    std::vector<records::Level> bids;
    std::vector<records::Level> asks;
    std::uint64_t from_version = 0;
    std::uint64_t to_version = 0;
    std::int64_t time = 0;

    static DepthUpdate copy_of(const DepthUpdateView& v);
};

// --- one side of a book ---

// Price key -> quantity text (as received), for any key at all. An
// open-addressing hash table over a dense array of levels: an increment costs
// one probe sequence and, in steady state, no allocation (removed levels keep
// their string buffers for the next insertion). Ordering happens only when a
// view is taken, by a scan of the whole table. BookSide keeps here only the
// levels its price ladder cannot hold (odd spellings, far-away prices).
class HashedLevels {
public:
    HashedLevels();

    // Applies one level: a zero quantity removes the key, any other sets it.
    void apply_level(std::string_view price, std::string_view quantity);
    void apply_levels(std::span<const PriceLevelView> levels);
    void apply_levels(std::span<const records::Level> levels);

    // Sets / removes an already-normalised key.
    void set(std::string_view key, std::string_view quantity);
    bool erase(std::string_view key);

    // The quantity stored for `price` (normalised first), or nullptr.
    const std::string* find(std::string_view price) const;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Removes every level; keeps the memory for the next levels.
    void clear();
    void reserve(std::size_t levels);

    // At most `limit` [key, quantity] pairs, best first: highest price first
    // when `descending` (bids), lowest first otherwise (asks). Keys that do not
    // read as a number are left out; a "NaN" key comes last; equal prices are
    // ordered by key text.
    std::vector<records::Level> top_levels(bool descending, std::size_t limit = kViewLevels) const;

private:
    enum class PriceState : std::uint8_t { Unread, Number, NotNumber };
    struct Entry {
        std::string key;
        std::string quantity;
        std::uint64_t hash = 0;
    };
    // The key read as a number, on the first view that meets it. Kept apart
    // from the entries so that a view scans a compact array.
    struct Price {
        double value = 0;  // valid when state == Number
        PriceState state = PriceState::Unread;
    };
    struct Ranked {
        double order;  // price, negated for bids: smaller is better
        std::uint32_t index;
    };

    std::size_t slot_of(std::uint64_t hash) const;
    std::size_t home_of(std::uint64_t slot_value) const;
    void grow();
    void insert_slot(std::uint64_t hash, std::uint32_t index);

    // Dense levels [0, size_); the tail past size_ holds spare entries whose
    // string buffers are reused.
    std::vector<Entry> entries_;
    mutable std::vector<Price> prices_;  // parallel to entries_
    std::size_t size_ = 0;
    // Slot value: 0 empty, else (upper 32 bits of the hash) << 32 | (index + 1).
    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    unsigned bits_ = 0;
    mutable std::vector<Ranked> ranked_;  // scratch of top_levels
    mutable std::vector<std::uint32_t> nan_;
    // Per direction (asks, bids): the worst price kept by the last view's
    // selection; prices beyond it are skipped by the next view when enough
    // remain. Infinity: no cut.
    mutable double cut_[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
};

// One side of a book: price key -> quantity text (as received).
//
// Prices spelled as plain decimals ("65000.5", "0.00012": no sign, no
// exponent, no leading zero) live on a price ladder: a flat array indexed by
// the price in fixed-point units (the finest number of decimals seen so far)
// minus the ladder's base, whose slots point into a dense pool of levels. An
// increment is one index computation and one slot; a view walks the ladder
// from the best price and stops after `limit` levels. The ladder spans at most
// kMaxLadderSlots units; it moves with the market (rebuilt around the levels
// it holds when a price falls outside it). Every other key (another spelling
// of a number, "NaN", text, a price the ladder cannot reach) is kept in a
// HashedLevels beside it, with the same rules, and views merge the two.
//
// A ladder level keeps its key inline and knows whether its quantity can go
// into JSON as it is, so that DepthBook::view_json writes the shown levels
// straight into the payload text without copying them into strings first.
class BookSide {
public:
    static constexpr std::size_t kMaxLadderSlots = std::size_t{1} << 17;
    static constexpr int kMaxScale = 12;

    BookSide() = default;

    // Applies one level: a zero quantity removes the key, any other sets it.
    void apply_level(std::string_view price, std::string_view quantity);
    void apply_levels(std::span<const PriceLevelView> levels);
    void apply_levels(std::span<const records::Level> levels);

    // Sets / removes an already-normalised key.
    void set(std::string_view key, std::string_view quantity);
    bool erase(std::string_view key);

    // The quantity stored for `price` (normalised first), or nullptr.
    const std::string* find(std::string_view price) const;

    std::size_t size() const { return ladder_levels_ + odd_.size(); }
    bool empty() const { return size() == 0; }
    // Removes every level; keeps the memory for the next levels.
    void clear();
    void reserve(std::size_t levels);

    // At most `limit` [key, quantity] pairs, best first: highest price first
    // when `descending` (bids), lowest first otherwise (asks). Keys that do not
    // read as a number are left out; a "NaN" key comes last; equal prices are
    // ordered by key text.
    std::vector<records::Level> top_levels(bool descending, std::size_t limit = kViewLevels) const;

    // Levels held outside the ladder (for tests).
    std::size_t odd_levels() const { return odd_.size(); }

private:
    friend class DepthBook;

    // Room for `["`, the longest key a ladder level can have (19 digits and
    // the '.') and `","`.
    static constexpr std::size_t kHeadBytes = 30;

    // One cache line a level. Its price is its slot's.
    struct alignas(64) Level {
        std::string quantity;
        // The level's JSON text up to its quantity: `["` key `","`. A key
        // never changes while its level lives.
        char head[kHeadBytes] = {};
        std::uint8_t head_size = 0;
        bool plain_quantity = false;  // printable ASCII without '"' or '\\': goes into JSON as it is
        std::string_view key_text() const { return {head + 2, static_cast<std::size_t>(head_size) - 5}; }
    };

    // The levels of a view, best first, when they can be written straight as
    // JSON: all on the ladder, every quantity plain.
    struct Shown {
        const Level* levels[kViewLevels];
        std::size_t count = 0;
        std::size_t text_bytes = 0;  // head and quantity bytes of the levels
    };
    bool shown_levels(bool descending, Shown& out) const;
    // Writes `[["key","quantity"],...]` at `p` and answers the end. Copies
    // heads in fixed-width blocks, so up to kHeadBytes bytes past the end may
    // be written over (the caller's buffer has that room).
    static char* write_json_levels(char* p, const Shown& shown);

    // Calls f(level) for the ladder's levels, best first, until f answers false.
    template <class F>
    void walk_ladder(bool descending, F&& f) const;

    // Set / erase of a key spelled as a plain decimal, worth `units` at
    // `decimals` decimals.
    void set_decimal(std::int64_t units, int decimals, std::string_view key, std::string_view quantity,
                     bool plain_quantity);
    bool erase_decimal(std::int64_t units, int decimals, std::string_view key);

    // The ladder slot of `units`, or npos when it lies outside.
    std::size_t slot_of(std::int64_t units) const;
    // Makes the ladder reach `units` at `scale` decimals when it can within
    // kMaxLadderSlots (rescaling or moving it), and answers the slot.
    std::optional<std::size_t> make_room(std::int64_t units, int scale);
    void rebuild(int scale, std::int64_t lo, std::int64_t hi);
    void erase_slot(std::size_t slot);

    int scale_ = -1;  // decimals of one unit; -1: the ladder is empty and unset
    std::int64_t base_ = 0;
    std::vector<std::uint32_t> ladder_;  // 0: empty, else pool index + 1
    std::size_t lo_ = 0, hi_ = 0;        // occupied slots lie in [lo_, hi_] when any
    std::size_t ladder_levels_ = 0;
    std::vector<Level> pool_;
    std::vector<std::uint32_t> free_;
    HashedLevels odd_;
};

// --- one book ---

enum class ApplyResult : std::uint8_t { Applied = 0, QueuedOrIgnored = 1, Gap = 2 };

class DepthBook {
public:
    // A new book is empty and waits for a snapshot.
    DepthBook() = default;

    // The increment rule: queue while waiting (emptying the queue when it is
    // full), ignore a stale increment, report a gap, or apply.
    ApplyResult apply(const DepthUpdateView& update);
    ApplyResult apply(const DepthUpdate& update);

    // Replaces both sides with the snapshot (zero-quantity levels skipped),
    // takes its version, leaves waiting, and replays the queued increments on
    // top. Returns true when the replay met a gap: the book then waits again
    // and the rest of the queue is dropped.
    bool apply_snapshot(const records::DepthSnapshot& snapshot);

    // Back to waiting for a snapshot, with no request in flight.
    void mark_resyncing();
    void mark_snapshot_requested() { snapshot_requested_ = true; }

    bool resyncing() const { return resyncing_; }
    bool snapshot_requested() const { return snapshot_requested_; }
    std::uint64_t last_version() const { return last_version_; }
    std::int64_t last_time() const { return last_time_; }
    const std::vector<DepthUpdate>& pending() const { return pending_; }
    const BookSide& bids() const { return bids_; }
    const BookSide& asks() const { return asks_; }
    BookSide& bids() { return bids_; }
    BookSide& asks() { return asks_; }

    // In step and not empty: the book may be shown.
    bool showable() const { return !resyncing_ && !(bids_.empty() && asks_.empty()); }
    // The "ws:depth" view: best first, at most kViewLevels per side,
    // version = last_version, cts = last_time.
    records::DepthSnapshot view(std::string symbol) const;
    // The same view as the payload's JSON text: byte for byte
    // depth_payload_json(view(symbol)), written straight from the levels
    // into one buffer (the general way when a side holds levels beside its
    // ladder, a quantity needs escaping or the symbol is not plain ASCII).
    std::string view_json(std::string_view symbol) const;

private:
    template <class Levels>
    ApplyResult apply_in_step(const Levels& bids, const Levels& asks, std::uint64_t from_version,
                              std::uint64_t to_version, std::int64_t time);

    std::vector<DepthUpdate> pending_;
    BookSide bids_;
    BookSide asks_;
    std::uint64_t last_version_ = 0;
    std::int64_t last_time_ = 0;
    bool resyncing_ = true;
    bool snapshot_requested_ = false;
};

// --- the stream's books ---

// What the stream does after handing an increment or a snapshot to the set.
struct BookStep {
    bool has_book = false;  // false: no book for the pair, nothing was done
    // Of an increment: as the increment rule answered. Of a snapshot result:
    // Applied, Gap when the replay of the queue met a hole, QueuedOrIgnored
    // for a failed fetch.
    ApplyResult result = ApplyResult::QueuedOrIgnored;
    // The "ws:depth" payload's JSON text, present only when it is due now.
    std::optional<std::string> payload;

    bool gap() const { return result == ApplyResult::Gap; }
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
};

// One book per pair with a depth subscription, with its emission and
// snapshot-request timing. Owned by the public stream's task.
class DepthBookSet {
public:
    DepthBookSet() = default;
    DepthBookSet(const DepthBookSet&) = delete;
    DepthBookSet& operator=(const DepthBookSet&) = delete;

    // Creates an empty, waiting book when the pair has none; false when it has.
    bool add(std::string_view symbol);
    // Removes the pair's book and its timing entries; false when it had none.
    bool remove(std::string_view symbol);

    DepthBook* find(std::string_view symbol);
    const DepthBook* find(std::string_view symbol) const;
    std::size_t size() const { return entries_.size(); }

    // One increment of the pair. An applied increment yields the payload when
    // the 250 ms throttle lets it through; otherwise the pair is held back and
    // falls due 250 ms after its last emission (take_held_payloads). A gap is
    // logged and makes the book eligible for a snapshot request.
    BookStep on_increment(std::string_view symbol, const DepthUpdateView& update, shell::SteadyTime now);

    // One snapshot result of the pair. An error is warned (throttled) and
    // delays the next request by 5 s; a snapshot is loaded, the queue
    // replayed (a gap there delays the next request by 600 ms) and the view
    // is emitted at once. A result for a pair without a book is dropped
    // silently (has_book false).
    BookStep on_snapshot(std::string_view symbol, Result<records::DepthSnapshot> result, shell::SteadyTime now);

    // The emission rule on its own: unless forced, nothing within 250 ms of
    // the pair's last emission (or when the clock reads earlier than it); then
    // the emission time is noted, and the payload's JSON text is built when
    // the book is in step and not empty. A payload that cannot be written is
    // logged at warn "no se pudo emitir ws:depth: {error}" and not given.
    std::optional<std::string> take_payload_if_due(std::string_view symbol, shell::SteadyTime now,
                                                   bool force = false);

    // When the earliest held-back pair falls due; nothing when none is held.
    // Never later than that instant; it may be earlier when the held pair was
    // shown another way (a snapshot) or removed meanwhile, and a wake-up then
    // simply finds nothing to emit.
    std::optional<shell::SteadyTime> held_due() const { return held_due_; }

    // The trailing emissions: every held-back pair whose 250 ms since its last
    // emission have passed is emitted now, once, as {symbol, payload}. A book
    // that cannot be shown then (waiting for a snapshot, empty) gives nothing
    // but its emission time is noted, as for take_payload_if_due. Pairs not
    // yet due stay held, and held_due() tells the next instant.
    std::vector<std::pair<std::string, std::string>> take_held_payloads(shell::SteadyTime now);

    // The pairs whose book waits for a snapshot, has no request in flight and
    // whose not-before time has come. Each is marked as requested; the caller
    // fetches them (kSnapshotLimit levels). Empty (no allocation) when none.
    std::vector<std::string> take_snapshot_requests(shell::SteadyTime now);

    // Timing entries, for the stream's tests.
    std::optional<shell::SteadyTime> snapshot_not_before(std::string_view symbol) const;
    std::optional<shell::SteadyTime> last_emit(std::string_view symbol) const;

private:
    struct Entry {
        DepthBook book;
        std::optional<shell::SteadyTime> last_emit;
        std::optional<shell::SteadyTime> snapshot_not_before;
        // An applied increment was held back by the throttle and the book has
        // not been emitted since.
        bool held = false;
    };
    using Entries = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;
    // Within 250 ms of the pair's last emission, or the clock reads earlier.
    static bool throttled(const Entry& entry, shell::SteadyTime now);
    // Notes the emission time (also when the book cannot be shown) and builds
    // the payload when the book is in step and not empty.
    std::optional<std::string> emit_now(Entry& entry, std::string_view symbol, shell::SteadyTime now);
    // The pair's entry. The last one found is remembered: a stream's
    // increments mostly come pair after pair of the same pair.
    Entries::value_type* lookup(std::string_view symbol);

    Entries entries_;
    Entries::value_type* last_ = nullptr;  // a node of entries_ (nodes stay put until erased)
    std::optional<shell::SteadyTime> held_due_;  // see held_due()
};

// --- "ws:depth" ---

// The payload as compact JSON text: byte for byte what
// records::to_json(snapshot).dump() writes, without building a JSON tree.
std::string depth_payload_json(const records::DepthSnapshot& snapshot);

// Emits "ws:depth" with the payload (a record, or its JSON text as
// DepthBook::view_json wrote it); a failure is logged at warn
// "no se pudo emitir ws:depth: {error}" and passed over.
void emit_depth_event(const shell::AppHandle& app, const records::DepthSnapshot& snapshot);
void emit_depth_event(const shell::AppHandle& app, std::string payload_json);

}  // namespace halvorix::quon::depth_book
