#include "quon/depth_book/depth_book.hpp"

#include "common/text.hpp"
#include "log_throttle/log_throttle.hpp"
#include "shell/app_handle.hpp"
#include "shell/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>
#include <limits>
#include <utility>

namespace halvorix::quon::depth_book {

namespace {

constexpr std::uint64_t kIndexMask = 0xffff'ffffULL;
constexpr unsigned kInitialBits = 4;  // 16 slots

// Surrounding white space removed. Exchange texts are plain ASCII numbers, so
// the common case is decided by the first and last byte alone; anything else
// goes through the Unicode-aware trim.
std::string_view trim(std::string_view s) {
    if (s.empty()) return s;
    const auto plain = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x80;
    };
    if (plain(s.front()) && plain(s.back())) return s;
    return text::trim_unicode(s);
}

// A fast hash of short texts (price keys, symbols): 8 bytes at a time,
// finished with the 64-bit finaliser of MurmurHash3 so that the top bits,
// which pick the slot, depend on every byte.
std::uint64_t hash_text(std::string_view s) noexcept {
    constexpr std::uint64_t k = 0x9E37'79B9'7F4A'7C15ULL;
    std::uint64_t h = k ^ (s.size() * 0xbf58'476d'1ce4'e5b9ULL);
    const char* p = s.data();
    std::size_t n = s.size();
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * k;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * k;
        h ^= h >> 29;
    }
    h ^= h >> 33;
    h *= 0xff51'afd7'ed55'8ccdULL;
    h ^= h >> 33;
    h *= 0xc4ce'b9fe'1a85'ec53ULL;
    h ^= h >> 33;
    return h;
}

// A price key as a 64-bit floating-point number: one leading '+' is allowed,
// and "NaN", "inf" and exponents read as usual. Anything else (including the
// empty key and values beyond the double range) is not a number.
std::optional<double> read_price(std::string_view key) {
    if (!key.empty() && key.front() == '+') {
        key.remove_prefix(1);
        if (!key.empty() && (key.front() == '+' || key.front() == '-')) return std::nullopt;
    }
    double v = 0;
    const char* end = key.data() + key.size();
    const auto [ptr, ec] = std::from_chars(key.data(), end, v, std::chars_format::general);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return v;
}

bool has_non_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

bool has_non_ascii(const records::DepthSnapshot& s) {
    if (has_non_ascii(s.symbol)) return true;
    for (const auto* side : {&s.bids, &s.asks})
        for (const records::Level& l : *side)
            if (has_non_ascii(l[0]) || has_non_ascii(l[1])) return true;
    return false;
}

// A JSON string of ASCII text, escaped as the JSON library escapes it.
void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto plain = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && c != '"' && c != '\\';
    };
    if (std::all_of(s.begin(), s.end(), plain)) {
        out.append(s);
        out.push_back('"');
        return;
    }
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    const auto u = static_cast<unsigned char>(c);
                    out += "\\u00";
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 0xf]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

void append_levels(std::string& out, const std::vector<records::Level>& levels) {
    out.push_back('[');
    bool first = true;
    for (const records::Level& l : levels) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('[');
        append_json_string(out, l[0]);
        out.push_back(',');
        append_json_string(out, l[1]);
        out.push_back(']');
    }
    out.push_back(']');
}

template <class Int>
void append_integer(std::string& out, Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Text that goes into a JSON string as it is: printable ASCII without '"'
// or '\\' (what append_json_string copies unchanged and the JSON library
// never sees).
bool plain_json_text(std::string_view s) {
    bool plain = true;
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        plain &= u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    }
    return plain;
}

// What a quantity does to its level, read in one pass when trimming could not
// change it (first and last byte printable ASCII); Unknown otherwise, and the
// caller takes the general way.
enum class QuantityKind : std::uint8_t { Zero, Plain, NeedsEscaping, Unknown };

QuantityKind scan_quantity(std::string_view q) {
    if (q.empty()) return QuantityKind::Zero;
    const auto printable = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x80;
    };
    if (!printable(q.front()) || !printable(q.back())) return QuantityKind::Unknown;
    // Per byte: 1 when it may belong to a zero quantity ('0', '.'), 2 when
    // JSON takes it as it is.
    static constexpr auto kClass = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned u = 0x20; u < 0x80; ++u) t[u] = (u == '"' || u == '\\') ? 0 : 2;
        t['0'] |= 1;
        t['.'] |= 1;
        return t;
    }();
    unsigned acc = 3;
    for (const char c : q) acc &= kClass[static_cast<unsigned char>(c)];
    if (acc & 1) return QuantityKind::Zero;
    return (acc & 2) ? QuantityKind::Plain : QuantityKind::NeedsEscaping;
}

// Copies n bytes to `p` and answers the end. Texts up to 16 bytes (every
// quantity the exchange writes) move as two overlapping fixed-size blocks,
// without a call.
inline char* copy_text(char* p, const char* s, std::size_t n) {
    if (n >= 8) {
        if (n <= 16) {
            std::memcpy(p, s, 8);
            std::memcpy(p + n - 8, s + n - 8, 8);
        } else {
            std::memcpy(p, s, n);
        }
    } else if (n >= 4) {
        std::memcpy(p, s, 4);
        std::memcpy(p + n - 4, s + n - 4, 4);
    } else if (n > 0) {
        p[0] = s[0];
        p[n / 2] = s[n / 2];
        p[n - 1] = s[n - 1];
    }
    return p + n;
}

// Copies a string literal's text to `p`; answers the end.
template <std::size_t N>
char* put(char* p, const char (&text)[N]) {
    std::memcpy(p, text, N - 1);
    return p + (N - 1);
}

}  // namespace

// --- texts ---

std::uint64_t parse_version_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

std::string_view normalize_price_key(std::string_view price) {
    std::string_view t = trim(price);
    if (t.find('.') == std::string_view::npos) return t;
    while (!t.empty() && t.back() == '0') t.remove_suffix(1);
    if (!t.empty() && t.back() == '.') t.remove_suffix(1);
    return t;
}

bool is_zero_quantity(std::string_view quantity) {
    const std::string_view q = trim(quantity);
    return q.find_first_not_of("0.") == std::string_view::npos;
}

DepthUpdate DepthUpdate::copy_of(const DepthUpdateView& v) {
    DepthUpdate u;
    u.bids.reserve(v.bids.size());
    for (const PriceLevelView& l : v.bids) u.bids.push_back({std::string(l.price), std::string(l.quantity)});
    u.asks.reserve(v.asks.size());
    for (const PriceLevelView& l : v.asks) u.asks.push_back({std::string(l.price), std::string(l.quantity)});
    u.from_version = v.from_version;
    u.to_version = v.to_version;
    u.time = v.time;
    return u;
}

// --- HashedLevels ---

HashedLevels::HashedLevels() : slots_(std::size_t{1} << kInitialBits, 0), mask_((std::size_t{1} << kInitialBits) - 1),
                       bits_(kInitialBits) {}

std::size_t HashedLevels::slot_of(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> (64 - bits_)); }

std::size_t HashedLevels::home_of(std::uint64_t slot_value) const {
    // The slot keeps the hash's upper 32 bits, which hold the slot number.
    return static_cast<std::size_t>((slot_value >> 32) >> (32 - bits_));
}

void HashedLevels::insert_slot(std::uint64_t hash, std::uint32_t index) {
    std::size_t i = slot_of(hash);
    while (slots_[i] != 0) i = (i + 1) & mask_;
    slots_[i] = ((hash >> 32) << 32) | (static_cast<std::uint64_t>(index) + 1);
}

void HashedLevels::grow() {
    ++bits_;
    slots_.assign(std::size_t{1} << bits_, 0);
    mask_ = slots_.size() - 1;
    for (std::size_t i = 0; i < size_; ++i) insert_slot(entries_[i].hash, static_cast<std::uint32_t>(i));
}

void HashedLevels::reserve(std::size_t levels) {
    while (levels * 2 > slots_.size()) grow();
    if (entries_.capacity() < levels) {
        entries_.reserve(levels);
        prices_.reserve(levels);
    }
}

void HashedLevels::clear() {
    size_ = 0;
    cut_[0] = cut_[1] = std::numeric_limits<double>::infinity();
    std::fill(slots_.begin(), slots_.end(), 0);
}

void HashedLevels::set(std::string_view key, std::string_view quantity) {
    const std::uint64_t h = hash_text(key);
    const std::uint64_t tag = h >> 32;
    std::size_t i = slot_of(h);
    for (std::uint64_t v; (v = slots_[i]) != 0; i = (i + 1) & mask_) {
        if ((v >> 32) != tag) continue;
        Entry& e = entries_[(v & kIndexMask) - 1];
        if (e.key == key) {
            e.quantity.assign(quantity);
            return;
        }
    }
    // A new level. The table stays at most half full.
    if ((size_ + 1) * 2 > slots_.size()) {
        grow();
        i = slot_of(h);
        while (slots_[i] != 0) i = (i + 1) & mask_;
    }
    const auto index = static_cast<std::uint32_t>(size_);
    if (size_ < entries_.size()) {
        Entry& e = entries_[size_];
        e.key.assign(key);
        e.quantity.assign(quantity);
        e.hash = h;
        prices_[size_] = Price{};
    } else {
        entries_.push_back(Entry{std::string(key), std::string(quantity), h});
        prices_.emplace_back();
    }
    ++size_;
    slots_[i] = (tag << 32) | (static_cast<std::uint64_t>(index) + 1);
}

bool HashedLevels::erase(std::string_view key) {
    const std::uint64_t h = hash_text(key);
    const std::uint64_t tag = h >> 32;
    std::size_t i = slot_of(h);
    std::uint64_t found = 0;
    for (std::uint64_t v; (v = slots_[i]) != 0; i = (i + 1) & mask_) {
        if ((v >> 32) == tag && entries_[(v & kIndexMask) - 1].key == key) {
            found = v;
            break;
        }
    }
    if (found == 0) return false;
    const std::size_t index = (found & kIndexMask) - 1;

    // Backward-shift deletion: later members of the probe run move into the
    // hole unless their home slot lies cyclically in (hole, j].
    std::size_t hole = i;
    for (std::size_t j = (i + 1) & mask_; slots_[j] != 0; j = (j + 1) & mask_) {
        const std::size_t home = home_of(slots_[j]);
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (stays) continue;
        slots_[hole] = slots_[j];
        hole = j;
    }
    slots_[hole] = 0;

    // Keep the levels dense: the last one takes the freed place, and the freed
    // entry (with its string buffers) becomes the spare past the end.
    const std::size_t last = size_ - 1;
    if (index != last) {
        Entry& dst = entries_[index];
        Entry& src = entries_[last];
        dst.key.swap(src.key);
        dst.quantity.swap(src.quantity);
        std::swap(dst.hash, src.hash);
        std::swap(prices_[index], prices_[last]);
        std::size_t p = slot_of(dst.hash);
        while ((slots_[p] & kIndexMask) != last + 1) p = (p + 1) & mask_;
        slots_[p] = (slots_[p] & ~kIndexMask) | (static_cast<std::uint64_t>(index) + 1);
    }
    --size_;
    return true;
}

void HashedLevels::apply_level(std::string_view price, std::string_view quantity) {
    const std::string_view key = normalize_price_key(price);
    if (is_zero_quantity(quantity)) {
        erase(key);
    } else {
        set(key, quantity);
    }
}

void HashedLevels::apply_levels(std::span<const PriceLevelView> levels) {
    for (const PriceLevelView& l : levels) apply_level(l.price, l.quantity);
}

void HashedLevels::apply_levels(std::span<const records::Level> levels) {
    for (const records::Level& l : levels) apply_level(l[0], l[1]);
}

const std::string* HashedLevels::find(std::string_view price) const {
    const std::string_view key = normalize_price_key(price);
    const std::uint64_t h = hash_text(key);
    const std::uint64_t tag = h >> 32;
    for (std::size_t i = slot_of(h); slots_[i] != 0; i = (i + 1) & mask_) {
        const std::uint64_t v = slots_[i];
        if ((v >> 32) != tag) continue;
        const Entry& e = entries_[(v & kIndexMask) - 1];
        if (e.key == key) return &e.quantity;
    }
    return nullptr;
}

std::vector<records::Level> HashedLevels::top_levels(bool descending, std::size_t limit) const {
    // Numbers go to `ranked_` (price negated for bids, so smaller is better),
    // NaN keys to `nan_`. Only prices at or better than the cut kept from the
    // previous view of this direction are kept for the selection: a book
    // changes little between two views, so that is a few more than `limit`
    // levels instead of thousands, found without a branch per level.
    double& cut = cut_[descending ? 1 : 0];
    ranked_.resize(size_);
    nan_.clear();
    // Locals, so that the stores into the scratch do not force reloads.
    const double keep_up_to = cut;
    Ranked* const ranked = ranked_.data();
    Price* const prices = prices_.data();
    std::size_t kept = 0;
    std::size_t numbers = 0;
    for (std::size_t i = 0, n = size_; i < n; ++i) {
        Price& p = prices[i];
        if (p.state == PriceState::Unread) {
            // A key never changes while its level lives, so it is read once.
            const auto read = read_price(entries_[i].key);
            p.state = read ? PriceState::Number : PriceState::NotNumber;
            p.value = read.value_or(0);
        }
        if (p.state == PriceState::NotNumber) continue;
        if (std::isnan(p.value)) {
            nan_.push_back(static_cast<std::uint32_t>(i));
            continue;
        }
        const double order = descending ? -p.value : p.value;
        ranked[kept] = Ranked{order, static_cast<std::uint32_t>(i)};
        kept += order <= keep_up_to ? 1 : 0;
        ++numbers;
    }
    if (kept < std::min(limit, numbers)) {
        // Too many of the previous best are gone: take every number.
        kept = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            const Price& p = prices_[i];
            if (p.state != PriceState::Number || std::isnan(p.value)) continue;
            ranked_[kept++] = Ranked{descending ? -p.value : p.value, static_cast<std::uint32_t>(i)};
        }
    }

    // Selection by price (linear on average) of the best `limit` plus a
    // margin, whose worst price becomes the next cut; then a full order of
    // the shown ones, equal prices by key so that a view does not depend on
    // where the levels lie in the table.
    const auto by_price = [](const Ranked& a, const Ranked& b) { return a.order < b.order; };
    const std::size_t with_margin = limit + limit / 4 + 8;
    const auto begin = ranked_.begin();
    if (kept > with_margin) {
        std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(with_margin - 1),
                         begin + static_cast<std::ptrdiff_t>(kept), by_price);
        cut = ranked_[with_margin - 1].order;
        kept = with_margin;
    } else if (numbers <= with_margin) {
        cut = std::numeric_limits<double>::infinity();  // a shallow side needs no cut
    }
    const std::size_t n = std::min(limit, kept);
    if (n < kept) std::nth_element(begin, begin + static_cast<std::ptrdiff_t>(n), begin + static_cast<std::ptrdiff_t>(kept),
                                   by_price);
    const auto key_of = [this](std::uint32_t index) -> const std::string& { return entries_[index].key; };
    std::sort(begin, begin + static_cast<std::ptrdiff_t>(n), [&](const Ranked& a, const Ranked& b) {
        if (a.order != b.order) return a.order < b.order;
        return key_of(a.index) < key_of(b.index);
    });
    const std::size_t nans = std::min(limit - n, nan_.size());
    std::sort(nan_.begin(), nan_.end(), [&](std::uint32_t a, std::uint32_t b) { return key_of(a) < key_of(b); });

    std::vector<records::Level> out;
    out.reserve(n + nans);
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& e = entries_[ranked_[i].index];
        out.push_back({e.key, e.quantity});
    }
    for (std::size_t i = 0; i < nans; ++i) {
        const Entry& e = entries_[nan_[i]];
        out.push_back({e.key, e.quantity});
    }
    return out;
}

// --- BookSide ---

namespace {

constexpr std::int64_t kPow10[19] = {1,
                                     10,
                                     100,
                                     1'000,
                                     10'000,
                                     100'000,
                                     1'000'000,
                                     10'000'000,
                                     100'000'000,
                                     1'000'000'000,
                                     10'000'000'000,
                                     100'000'000'000,
                                     1'000'000'000'000,
                                     10'000'000'000'000,
                                     100'000'000'000'000,
                                     1'000'000'000'000'000,
                                     10'000'000'000'000'000,
                                     100'000'000'000'000'000,
                                     1'000'000'000'000'000'000};

// A normalised key spelled as a plain decimal, as its value in units of
// 10^-decimals: digits without a leading zero (or a lone "0"), then
// optionally '.' and 1 to kMaxScale decimals, the last not '0'. Any other
// spelling, or a value beyond 64 bits, is not one.
struct PlainDecimal {
    std::int64_t units = 0;
    int decimals = 0;
};

std::optional<PlainDecimal> read_plain_decimal(std::string_view key) {
    const std::size_t n = key.size();
    std::size_t i = 0;
    std::int64_t whole = 0;
    while (i < n && key[i] >= '0' && key[i] <= '9') {
        if (i == 18) return std::nullopt;
        whole = whole * 10 + (key[i] - '0');
        ++i;
    }
    if (i == 0 || (key[0] == '0' && i > 1)) return std::nullopt;
    if (i == n) return PlainDecimal{whole, 0};
    if (key[i] != '.') return std::nullopt;
    const std::size_t first = ++i;
    std::int64_t frac = 0;
    while (i < n && key[i] >= '0' && key[i] <= '9') {
        if (i - first == static_cast<std::size_t>(BookSide::kMaxScale)) return std::nullopt;
        frac = frac * 10 + (key[i] - '0');
        ++i;
    }
    if (i != n || i == first || key[n - 1] == '0') return std::nullopt;
    const int decimals = static_cast<int>(n - first);
    std::int64_t units = 0;
    if (__builtin_mul_overflow(whole, kPow10[decimals], &units) || __builtin_add_overflow(units, frac, &units))
        return std::nullopt;
    return PlainDecimal{units, decimals};
}

// read_plain_decimal(normalize_price_key(price)) in one pass over the price
// as received, for the exchange's usual spelling: digits, optionally '.' and
// digits (trailing '0's and a bare '.' are what normalising drops). Answers
// the value and the length of the normalised key, which is a prefix of
// `price`. Nothing for any other text: the caller then takes the general way.
struct PlainPrice {
    std::int64_t units = 0;
    int decimals = 0;
    std::size_t key_size = 0;
};

std::optional<PlainPrice> read_plain_price(std::string_view price) {
    const char* const s = price.data();
    const std::size_t n = price.size();
    const auto digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
    std::size_t i = 0;
    std::int64_t whole = 0;
    while (i < n && digit(s[i])) {
        if (i == 18) return std::nullopt;
        whole = whole * 10 + (s[i] - '0');
        ++i;
    }
    if (i == 0 || (s[0] == '0' && i > 1)) return std::nullopt;
    if (i == n) return PlainPrice{whole, 0, n};
    if (s[i] != '.') return std::nullopt;
    const std::size_t point = i++;
    std::size_t last = point;  // the last decimal other than '0'
    for (; i < n; ++i) {
        if (!digit(s[i])) return std::nullopt;
        if (s[i] != '0') last = i;
    }
    if (last == point) return PlainPrice{whole, 0, point};
    const auto decimals = static_cast<int>(last - point);
    if (decimals > BookSide::kMaxScale) return std::nullopt;
    std::int64_t frac = 0;
    for (std::size_t j = point + 1; j <= last; ++j) frac = frac * 10 + (s[j] - '0');
    std::int64_t units = 0;
    if (__builtin_mul_overflow(whole, kPow10[decimals], &units) || __builtin_add_overflow(units, frac, &units))
        return std::nullopt;
    return PlainPrice{units, decimals, last + 1};
}

// `units` at `from` decimals expressed at `to` (>= from) decimals.
std::optional<std::int64_t> rescale(std::int64_t units, int from, int to) {
    if (from == to) return units;
    std::int64_t out = 0;
    if (__builtin_mul_overflow(units, kPow10[to - from], &out)) return std::nullopt;
    return out;
}

}  // namespace

std::size_t BookSide::slot_of(std::int64_t units) const {
    if (units < base_) return std::string_view::npos;
    const auto offset = static_cast<std::uint64_t>(units - base_);
    return offset < ladder_.size() ? static_cast<std::size_t>(offset) : std::string_view::npos;
}

void BookSide::rebuild(int scale, std::int64_t lo, std::int64_t hi) {
    // Room around the levels, so that a market moving a little does not
    // rebuild again at once.
    const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>(kMaxLadderSlots, std::max<std::uint64_t>(1024, span * 2)));
    const std::int64_t base = lo - static_cast<std::int64_t>((size - span) / 2);

    std::vector<std::uint32_t> old;
    old.swap(ladder_);
    const std::size_t old_lo = lo_, old_hi = hi_;
    const std::int64_t old_base = base_;
    const bool had_levels = ladder_levels_ > 0;
    const int factor_exp = scale_ < 0 ? 0 : scale - scale_;
    ladder_.assign(size, 0);
    base_ = base;
    scale_ = scale;
    lo_ = size;
    hi_ = 0;
    if (had_levels) {
        for (std::size_t i = old_lo; i <= old_hi; ++i) {
            if (old[i] == 0) continue;
            // A level's value is its slot's; the new scale was checked by the caller.
            const std::int64_t units = (old_base + static_cast<std::int64_t>(i)) * kPow10[factor_exp];
            const std::size_t slot = static_cast<std::size_t>(units - base_);
            ladder_[slot] = old[i];
            lo_ = std::min(lo_, slot);
            hi_ = std::max(hi_, slot);
        }
    }
    if (lo_ > hi_) lo_ = hi_ = 0;
}

std::optional<std::size_t> BookSide::make_room(std::int64_t units, int decimals) {
    if (decimals == scale_ && ladder_levels_ > 0) {
        // The usual case: a price at the ladder's own scale, within its reach.
        if (const std::size_t slot = slot_of(units); slot != std::string_view::npos) return slot;
    }
    if (scale_ < 0 || ladder_levels_ == 0) {
        // An empty ladder takes the scale of its first level.
        const int scale = std::max(decimals, std::max(scale_, 0));
        auto u = rescale(units, decimals, scale);
        if (!u) return std::nullopt;
        ladder_levels_ = 0;
        scale_ = -1;
        rebuild(scale, *u, *u);
        return slot_of(*u);
    }
    const int scale = std::max(scale_, decimals);
    auto u = rescale(units, decimals, scale);
    if (!u) return std::nullopt;
    if (scale == scale_) {
        if (const std::size_t slot = slot_of(*u); slot != std::string_view::npos) return slot;
    }
    // Rebuild around what the ladder holds and the new price, when that fits.
    auto lo = rescale(base_ + static_cast<std::int64_t>(lo_), scale_, scale);
    auto hi = rescale(base_ + static_cast<std::int64_t>(hi_), scale_, scale);
    if (!lo || !hi) return std::nullopt;
    const std::int64_t new_lo = std::min(*lo, *u);
    const std::int64_t new_hi = std::max(*hi, *u);
    if (static_cast<std::uint64_t>(new_hi - new_lo) >= kMaxLadderSlots) return std::nullopt;
    rebuild(scale, new_lo, new_hi);
    return slot_of(*u);
}

void BookSide::set(std::string_view key, std::string_view quantity) {
    if (const auto d = read_plain_decimal(key)) {
        set_decimal(d->units, d->decimals, key, quantity, plain_json_text(quantity));
        return;
    }
    odd_.set(key, quantity);
}

void BookSide::set_decimal(std::int64_t units, int decimals, std::string_view key, std::string_view quantity,
                           bool plain_quantity) {
    // A plain decimal key has at most 19 digits and the '.' (its value fits
    // 63 bits): always within the head's room; the check only guards the copy.
    if (key.size() + 5 <= kHeadBytes) {
        if (const auto slot = make_room(units, decimals)) {
            std::uint32_t& cell = ladder_[*slot];
            if (cell != 0) {
                Level& l = pool_[cell - 1];
                l.quantity.assign(quantity);
                l.plain_quantity = plain_quantity;
                return;
            }
            // The key may have waited beside the ladder while it was out of reach.
            if (!odd_.empty()) odd_.erase(key);
            std::uint32_t index;
            if (!free_.empty()) {
                index = free_.back();
                free_.pop_back();
            } else {
                index = static_cast<std::uint32_t>(pool_.size());
                pool_.emplace_back();
            }
            Level& l = pool_[index];
            l.quantity.assign(quantity);
            l.plain_quantity = plain_quantity;
            char* h = put(l.head, "[\"");
            std::memcpy(h, key.data(), key.size());
            h = put(h + key.size(), "\",\"");
            l.head_size = static_cast<std::uint8_t>(h - l.head);
            cell = index + 1;
            if (ladder_levels_++ == 0) {
                lo_ = hi_ = *slot;
            } else {
                lo_ = std::min(lo_, *slot);
                hi_ = std::max(hi_, *slot);
            }
            return;
        }
    }
    odd_.set(key, quantity);
}

void BookSide::erase_slot(std::size_t slot) {
    free_.push_back(ladder_[slot] - 1);
    ladder_[slot] = 0;
    if (--ladder_levels_ == 0) {
        lo_ = hi_ = 0;
        return;
    }
    if (slot == lo_)
        while (ladder_[lo_] == 0) ++lo_;
    if (slot == hi_)
        while (ladder_[hi_] == 0) --hi_;
}

bool BookSide::erase(std::string_view key) {
    if (const auto d = read_plain_decimal(key)) return erase_decimal(d->units, d->decimals, key);
    return !odd_.empty() && odd_.erase(key);
}

bool BookSide::erase_decimal(std::int64_t units, int decimals, std::string_view key) {
    if (ladder_levels_ > 0 && decimals <= scale_) {
        if (const auto u = rescale(units, decimals, scale_)) {
            if (const std::size_t slot = slot_of(*u); slot != std::string_view::npos && ladder_[slot] != 0) {
                erase_slot(slot);
                return true;
            }
        }
    }
    return !odd_.empty() && odd_.erase(key);
}

void BookSide::apply_level(std::string_view price, std::string_view quantity) {
    // The exchange's usual texts (a plain decimal price, a quantity that
    // trimming leaves alone) are read in one pass each.
    if (const QuantityKind kind = scan_quantity(quantity); kind != QuantityKind::Unknown) {
        if (const auto p = read_plain_price(price)) {
            const std::string_view key = price.substr(0, p->key_size);
            if (kind == QuantityKind::Zero) {
                erase_decimal(p->units, p->decimals, key);
            } else {
                set_decimal(p->units, p->decimals, key, quantity, kind == QuantityKind::Plain);
            }
            return;
        }
    }
    const std::string_view key = normalize_price_key(price);
    if (is_zero_quantity(quantity)) {
        erase(key);
    } else {
        set(key, quantity);
    }
}

void BookSide::apply_levels(std::span<const PriceLevelView> levels) {
    for (const PriceLevelView& l : levels) apply_level(l.price, l.quantity);
}

void BookSide::apply_levels(std::span<const records::Level> levels) {
    for (const records::Level& l : levels) apply_level(l[0], l[1]);
}

const std::string* BookSide::find(std::string_view price) const {
    const std::string_view key = normalize_price_key(price);
    if (ladder_levels_ > 0) {
        if (const auto d = read_plain_decimal(key); d && d->decimals <= scale_) {
            if (const auto u = rescale(d->units, d->decimals, scale_)) {
                if (const std::size_t slot = slot_of(*u); slot != std::string_view::npos && ladder_[slot] != 0)
                    return &pool_[ladder_[slot] - 1].quantity;
            }
        }
    }
    return odd_.empty() ? nullptr : odd_.find(key);
}

void BookSide::clear() {
    if (ladder_levels_ > 0) std::fill(ladder_.begin() + static_cast<std::ptrdiff_t>(lo_),
                                      ladder_.begin() + static_cast<std::ptrdiff_t>(hi_) + 1, 0);
    ladder_levels_ = 0;
    lo_ = hi_ = 0;
    scale_ = -1;
    free_.clear();
    for (std::size_t i = pool_.size(); i > 0; --i) free_.push_back(static_cast<std::uint32_t>(i - 1));
    odd_.clear();
}

void BookSide::reserve(std::size_t levels) {
    if (pool_.capacity() < levels) {
        pool_.reserve(levels);
        free_.reserve(levels);
    }
}

template <class F>
void BookSide::walk_ladder(bool descending, F&& f) const {
    if (ladder_levels_ == 0) return;
    const std::uint32_t* const ladder = ladder_.data();
    if (descending) {
        for (std::size_t i = hi_ + 1; i-- > lo_;) {
            if (const std::uint32_t cell = ladder[i]) {
                if (!f(pool_[cell - 1])) return;
            }
        }
    } else {
        for (std::size_t i = lo_; i <= hi_; ++i) {
            if (const std::uint32_t cell = ladder[i]) {
                if (!f(pool_[cell - 1])) return;
            }
        }
    }
}

bool BookSide::shown_levels(bool descending, Shown& out) const {
    out.count = 0;
    out.text_bytes = 0;
    if (!odd_.empty()) return false;
    bool plain = true;
    std::size_t count = 0, bytes = 0;
    walk_ladder(descending, [&](const Level& l) {
        plain = l.plain_quantity;
        out.levels[count++] = &l;
        bytes += l.head_size + l.quantity.size();
        return plain && count < kViewLevels;
    });
    out.count = count;
    out.text_bytes = bytes;
    return plain;
}

char* BookSide::write_json_levels(char* p, const Shown& shown) {
    *p++ = '[';
    for (std::size_t i = 0; i < shown.count; ++i) {
        const Level& l = *shown.levels[i];
        // The whole head block, then the pointer moves by its true length;
        // what lies past it is written over next.
        std::memcpy(p, l.head, kHeadBytes);
        p += l.head_size;
        p = copy_text(p, l.quantity.data(), l.quantity.size());
        p = put(p, "\"],");
    }
    if (shown.count > 0) --p;  // the last ','
    *p++ = ']';
    return p;
}

std::vector<records::Level> BookSide::top_levels(bool descending, std::size_t limit) const {
    std::vector<records::Level> out;
    if (limit == 0) return out;
    out.reserve(std::min(limit, ladder_levels_) + (odd_.empty() ? 0 : limit));
    walk_ladder(descending, [&](const Level& l) {
        out.push_back({std::string(l.key_text()), l.quantity});
        return out.size() < limit;
    });
    if (odd_.empty()) return out;

    // Levels beside the ladder: merged by price (then key), NaN last.
    std::vector<records::Level> odd = odd_.top_levels(descending, limit);
    auto order = [descending](const records::Level& l) {
        const double v = read_price(l[0]).value_or(std::numeric_limits<double>::quiet_NaN());
        return descending ? -v : v;
    };
    auto before = [&](const records::Level& a, const records::Level& b) {
        const double x = order(a), y = order(b);
        if (x != y) return x < y;
        return a[0] < b[0];
    };
    auto nan_from = std::find_if(odd.begin(), odd.end(), [&](const records::Level& l) { return std::isnan(order(l)); });
    std::vector<records::Level> merged;
    merged.reserve(out.size() + odd.size());
    std::merge(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()),
               std::make_move_iterator(odd.begin()), std::make_move_iterator(nan_from), std::back_inserter(merged),
               before);
    std::move(nan_from, odd.end(), std::back_inserter(merged));
    if (merged.size() > limit) merged.resize(limit);
    return merged;
}

// --- DepthBook ---

template <class Levels>
ApplyResult DepthBook::apply_in_step(const Levels& bids, const Levels& asks, std::uint64_t from_version,
                                     std::uint64_t to_version, std::int64_t time) {
    if (last_version_ >= to_version) return ApplyResult::QueuedOrIgnored;  // stale
    if (last_version_ + 1 < from_version) {
        log::warn(kLogTarget, "libro de órdenes: hueco de versiones ({} → {}, esperaba {}), se pedirá un snapshot nuevo",
                  from_version, to_version, last_version_ + 1);
        mark_resyncing();
        return ApplyResult::Gap;
    }
    bids_.apply_levels(bids);
    asks_.apply_levels(asks);
    last_version_ = to_version;
    last_time_ = time;
    return ApplyResult::Applied;
}

namespace {

// While waiting: queue, or on the 401st increment empty the queue and drop
// the increment too. Answers whether the increment went into the queue.
template <class MakeCopy>
bool queue_or_overflow(std::vector<DepthUpdate>& pending, MakeCopy&& make_copy) {
    if (pending.size() < kMaxPending) {
        pending.push_back(make_copy());
        return true;
    }
    pending.clear();
    log::warn(kLogTarget, "libro de órdenes: cola de incrementos desbordada, se pide un snapshot nuevo");
    return false;
}

}  // namespace

ApplyResult DepthBook::apply(const DepthUpdateView& u) {
    if (resyncing_) {
        if (!queue_or_overflow(pending_, [&] { return DepthUpdate::copy_of(u); })) mark_resyncing();
        return ApplyResult::QueuedOrIgnored;
    }
    return apply_in_step(u.bids, u.asks, u.from_version, u.to_version, u.time);
}

ApplyResult DepthBook::apply(const DepthUpdate& u) {
    if (resyncing_) {
        if (!queue_or_overflow(pending_, [&] { return u; })) mark_resyncing();
        return ApplyResult::QueuedOrIgnored;
    }
    return apply_in_step(std::span<const records::Level>(u.bids), std::span<const records::Level>(u.asks),
                         u.from_version, u.to_version, u.time);
}

void DepthBook::mark_resyncing() {
    resyncing_ = true;
    snapshot_requested_ = false;
}

bool DepthBook::apply_snapshot(const records::DepthSnapshot& snapshot) {
    bids_.clear();
    asks_.clear();
    bids_.reserve(snapshot.bids.size());
    asks_.reserve(snapshot.asks.size());
    for (const records::Level& l : snapshot.bids)
        if (!is_zero_quantity(l[1])) bids_.set(normalize_price_key(l[0]), l[1]);
    for (const records::Level& l : snapshot.asks)
        if (!is_zero_quantity(l[1])) asks_.set(normalize_price_key(l[0]), l[1]);
    last_version_ = snapshot.version;
    resyncing_ = false;
    snapshot_requested_ = false;

    std::vector<DepthUpdate> queued;
    queued.swap(pending_);
    bool gap = false;
    for (const DepthUpdate& u : queued) {
        if (apply(u) == ApplyResult::Gap) {
            gap = true;  // the book waits again; the rest of the queue is dropped
            break;
        }
    }
    if (pending_.empty()) {
        // Keep the queue's memory for the next wait.
        queued.clear();
        pending_.swap(queued);
    }
    return gap;
}

records::DepthSnapshot DepthBook::view(std::string symbol) const {
    records::DepthSnapshot s;
    s.symbol = std::move(symbol);
    s.bids = bids_.top_levels(true);
    s.asks = asks_.top_levels(false);
    s.version = last_version_;
    s.cts = last_time_;
    return s;
}

std::string DepthBook::view_json(std::string_view symbol) const {
    BookSide::Shown bids, asks;
    if (!plain_json_text(symbol) || !bids_.shown_levels(true, bids) || !asks_.shown_levels(false, asks))
        return depth_payload_json(view(std::string(symbol)));
    // Member names, brackets and both numbers; each level adds its head, its
    // quantity and 3 bytes; plus room for the block copies.
    constexpr std::size_t kFrame = 128;
    constexpr std::size_t kRoom = 32;
    static_assert(kRoom >= BookSide::kHeadBytes && kRoom >= 16);
    std::string out;
    out.resize(kFrame + symbol.size() + bids.text_bytes + asks.text_bytes + 3 * (bids.count + asks.count) + kRoom);
    char* p = out.data();
    p = put(p, "{\"symbol\":\"");
    std::memcpy(p, symbol.data(), symbol.size());
    p += symbol.size();
    p = put(p, "\",\"bids\":");
    p = BookSide::write_json_levels(p, bids);
    p = put(p, ",\"asks\":");
    p = BookSide::write_json_levels(p, asks);
    p = put(p, ",\"version\":");
    p = std::to_chars(p, p + 24, last_version_).ptr;
    p = put(p, ",\"cts\":");
    p = std::to_chars(p, p + 24, last_time_).ptr;
    *p++ = '}';
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

// --- DepthBookSet ---

std::size_t StringHash::operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(hash_text(s));
}

bool DepthBookSet::add(std::string_view symbol) { return entries_.try_emplace(std::string(symbol)).second; }

bool DepthBookSet::remove(std::string_view symbol) {
    const auto it = entries_.find(symbol);
    if (it == entries_.end()) return false;
    if (last_ == &*it) last_ = nullptr;
    entries_.erase(it);
    return true;
}

DepthBookSet::Entries::value_type* DepthBookSet::lookup(std::string_view symbol) {
    if (last_ != nullptr && last_->first == symbol) return last_;
    const auto it = entries_.find(symbol);
    if (it == entries_.end()) return nullptr;
    last_ = &*it;
    return last_;
}

DepthBook* DepthBookSet::find(std::string_view symbol) {
    auto* const e = lookup(symbol);
    return e == nullptr ? nullptr : &e->second.book;
}

const DepthBook* DepthBookSet::find(std::string_view symbol) const {
    const auto it = entries_.find(symbol);
    return it == entries_.end() ? nullptr : &it->second.book;
}

bool DepthBookSet::throttled(const Entry& entry, shell::SteadyTime now) {
    return entry.last_emit && (now < *entry.last_emit || now - *entry.last_emit < kEmitInterval);
}

std::optional<std::string> DepthBookSet::emit_now(Entry& entry, std::string_view symbol, shell::SteadyTime now) {
    // Noted even when the book cannot be shown: whatever was held back is
    // settled by this emission too.
    entry.last_emit = now;
    entry.held = false;
    if (!entry.book.showable()) return std::nullopt;
    try {
        return entry.book.view_json(symbol);
    } catch (const std::exception& e) {
        // Texts that are not UTF-8 (the JSON library refuses them).
        log::warn(kStreamLogTarget, "no se pudo emitir {}: {}", kDepthEvent,
                  std::string("no se pudo serializar el evento: ") + e.what());
        return std::nullopt;
    }
}

BookStep DepthBookSet::on_increment(std::string_view symbol, const DepthUpdateView& update, shell::SteadyTime now) {
    BookStep step;
    auto* const it = lookup(symbol);
    if (it == nullptr) return step;
    step.has_book = true;
    Entry& entry = it->second;
    step.result = entry.book.apply(update);
    if (step.result == ApplyResult::Applied) {
        if (!throttled(entry, now)) {
            step.payload = emit_now(entry, symbol, now);
        } else {
            // Shown once the interval has passed, whether or not another
            // increment comes by then.
            entry.held = true;
            const shell::SteadyTime due = *entry.last_emit + kEmitInterval;
            if (!held_due_ || due < *held_due_) held_due_ = due;
        }
    } else if (step.result == ApplyResult::Gap) {
        log::warn(kStreamLogTarget, "libro de órdenes de {}: hueco de versiones, snapshot nuevo", symbol);
    }
    return step;
}

BookStep DepthBookSet::on_snapshot(std::string_view symbol, Result<records::DepthSnapshot> result,
                                   shell::SteadyTime now) {
    BookStep step;
    auto* const it = lookup(symbol);
    if (it == nullptr) return step;  // unsubscribed meanwhile
    step.has_book = true;
    Entry& entry = it->second;
    if (!result.ok()) {
        warn_throttled(fmt::format("no se pudo obtener el snapshot del libro de {}", symbol), result.error());
        entry.book.mark_resyncing();
        entry.snapshot_not_before = now + kRetryAfterSnapshotError;
        step.result = ApplyResult::QueuedOrIgnored;
        return step;
    }
    const records::DepthSnapshot& snapshot = result.value();
    if (entry.book.apply_snapshot(snapshot)) {
        log::warn(kStreamLogTarget, "libro de órdenes de {}: la cola de incrementos tenía un hueco, se pedirá otro snapshot",
                  symbol);
        entry.snapshot_not_before = now + kRetryAfterReplayGap;
        step.result = ApplyResult::Gap;
    } else {
        step.result = ApplyResult::Applied;
    }
    log::info(kStreamLogTarget, "libro de órdenes de {}: snapshot con {} bids y {} asks (version {})", symbol,
              snapshot.bids.size(), snapshot.asks.size(), snapshot.version);
    step.payload = emit_now(entry, symbol, now);
    return step;
}

std::optional<std::string> DepthBookSet::take_payload_if_due(std::string_view symbol, shell::SteadyTime now,
                                                             bool force) {
    auto* const it = lookup(symbol);
    if (it == nullptr) return std::nullopt;
    if (!force && throttled(it->second, now)) return std::nullopt;
    return emit_now(it->second, symbol, now);
}

std::vector<std::pair<std::string, std::string>> DepthBookSet::take_held_payloads(shell::SteadyTime now) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!held_due_ || now < *held_due_) return out;
    held_due_.reset();
    for (auto& [symbol, entry] : entries_) {
        if (!entry.held) continue;
        if (throttled(entry, now)) {
            const shell::SteadyTime due = *entry.last_emit + kEmitInterval;
            if (!held_due_ || due < *held_due_) held_due_ = due;
            continue;
        }
        if (auto payload = emit_now(entry, symbol, now)) out.emplace_back(symbol, std::move(*payload));
    }
    return out;
}

std::vector<std::string> DepthBookSet::take_snapshot_requests(shell::SteadyTime now) {
    std::vector<std::string> out;
    for (auto& [symbol, entry] : entries_) {
        DepthBook& book = entry.book;
        if (!book.resyncing() || book.snapshot_requested()) continue;
        if (entry.snapshot_not_before && *entry.snapshot_not_before > now) continue;
        book.mark_snapshot_requested();
        log::debug(kStreamLogTarget, "libro de órdenes: pidiendo snapshot de {}", symbol);
        out.push_back(symbol);
    }
    return out;
}

std::optional<shell::SteadyTime> DepthBookSet::snapshot_not_before(std::string_view symbol) const {
    const auto it = entries_.find(symbol);
    return it == entries_.end() ? std::nullopt : it->second.snapshot_not_before;
}

std::optional<shell::SteadyTime> DepthBookSet::last_emit(std::string_view symbol) const {
    const auto it = entries_.find(symbol);
    return it == entries_.end() ? std::nullopt : it->second.last_emit;
}

// --- "ws:depth" ---

std::string depth_payload_json(const records::DepthSnapshot& s) {
    // Texts beyond ASCII take the JSON library's path, which also checks
    // their UTF-8; the exchange's numbers and pairs never need it.
    if (has_non_ascii(s)) return records::to_json(s).dump();
    std::string out;
    std::size_t estimate = 64 + s.symbol.size();
    for (const auto* side : {&s.bids, &s.asks})
        for (const records::Level& l : *side) estimate += l[0].size() + l[1].size() + 8;
    out.reserve(estimate);
    out += "{\"symbol\":";
    append_json_string(out, s.symbol);
    out += ",\"bids\":";
    append_levels(out, s.bids);
    out += ",\"asks\":";
    append_levels(out, s.asks);
    out += ",\"version\":";
    append_integer(out, s.version);
    out += ",\"cts\":";
    append_integer(out, s.cts);
    out.push_back('}');
    return out;
}

void emit_depth_event(const shell::AppHandle& app, const records::DepthSnapshot& snapshot) {
    std::string text;
    try {
        text = depth_payload_json(snapshot);
    } catch (const std::exception& e) {
        log::warn(kStreamLogTarget, "no se pudo emitir {}: {}", kDepthEvent,
                  std::string("no se pudo serializar el evento: ") + e.what());
        return;
    }
    emit_depth_event(app, std::move(text));
}

void emit_depth_event(const shell::AppHandle& app, std::string payload_json) {
    const Status sent = app.emit_raw(kDepthEvent, std::move(payload_json));
    if (!sent) log::warn(kStreamLogTarget, "no se pudo emitir {}: {}", kDepthEvent, sent.error());
}

}  // namespace halvorix::quon::depth_book
