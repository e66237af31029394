#pragma once
// Strict reading of JSON that comes from outside the program (the exchange's
// answers, stored state) and the writer side of the records.
//
// Reading rules shared by every record reader:
//   - member names match exactly; members the reader does not ask for are
//     skipped whatever their value;
//   - every member is required unless the reader names a default;
//   - a member given twice fails ("duplicate field `x`"), a missing one fails
//     ("missing field `x`"), a value of the wrong JSON type fails with
//     "invalid type: <what was found>, expected <what was wanted>";
//   - an integer member must be written as an integer (no fraction, no
//     exponent: 1.0 and 1e2 are floating point) and lie in the target's range
//     ("invalid value: integer `-1`, expected u64");
//   - a list fails as a whole with the text of its first bad element.
//
// Duplicates: nlohmann keeps the last of two equal keys silently, so
// parse_strict() builds the value through the SAX interface and remembers
// every (object, key) pair that was given more than once. A reader that asks
// for such a key fails; a repeated key nobody reads is skipped like any
// other unknown member. Values built in code as nlohmann::json cannot hold
// duplicates and are read by the same ObjectReader.
//
// Number kinds: nlohmann already keeps what the text said: a number without
// fraction or exponent is an integer (signed when negative, unsigned
// otherwise); an integer too large for 64 bits becomes floating point.
//
// Limits: containers nest at most kMaxDepth deep (nlohmann parses deep input
// without recursion, but copying, comparing or writing a value recurses, so
// a document nested 100,000 deep would overflow the stack later, far from
// where it came in). A NUL byte anywhere fails the text (nlohmann would take
// it for the end of the input and ignore what follows); so do numbers beyond
// the range of a double and lone UTF-16 surrogate escapes.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace halvorix::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects parse_strict() accepts.
inline constexpr std::size_t kMaxDepth = 512;

// Keys given more than once in one object of a parsed text. Adding and
// looking up cost constant time whatever the number of repetitions.
class DuplicateIndex {
public:
    void add(const Json::object_t* object, std::string key);
    bool contains(const Json::object_t* object, std::string_view key) const;
    bool empty() const { return entries_.empty(); }
    // The first repeated key met in the text, for callers that refuse any
    // repetition anywhere in a document.
    std::optional<std::string> first() const;

private:
    struct Entry {
        const Json::object_t* object;
        std::string key;
    };
    struct EntryView {
        const Json::object_t* object;
        std::string_view key;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(const EntryView& e) const noexcept;
        std::size_t operator()(const Entry& e) const noexcept { return (*this)(EntryView{e.object, e.key}); }
    };
    struct Equal {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.object == b.object && std::string_view(a.key) == std::string_view(b.key);
        }
    };
    std::unordered_set<Entry, Hash, Equal> entries_;
    std::optional<std::string> first_;
};

// A parsed document together with its repeated keys. Move-only: the
// repetitions are recorded by the address of their object, which a move
// keeps and a copy would not.
class StrictValue {
public:
    StrictValue() = default;
    StrictValue(StrictValue&&) noexcept = default;
    StrictValue& operator=(StrictValue&&) noexcept = default;
    StrictValue(const StrictValue&) = delete;
    StrictValue& operator=(const StrictValue&) = delete;

    const Json& json() const { return value_; }
    const DuplicateIndex& duplicates() const { return duplicates_; }
    // Moves the value out, for callers that do not read repeated keys.
    Json release() && { return std::move(value_); }

private:
    friend class StrictBuilder;
    Json value_;
    DuplicateIndex duplicates_;
    // Values replaced by a later equal key stay alive here so that no address
    // recorded in duplicates_ is ever reused by another object.
    std::vector<Json> replaced_;
};

// Parses one whole JSON text (nothing but white space may follow it).
// The error text is the parser's message without nlohmann's bracketed tag.
// Fails on the limits described at the top.
Result<StrictValue> parse_strict(std::string_view text);

// A read position inside a document: the value and, when it came from
// parse_strict(), the document's repeated keys.
class JsonRef {
public:
    JsonRef(const Json& value) : value_(&value) {}
    JsonRef(const StrictValue& value) : value_(&value.json()), dups_(&value.duplicates()) {}
    JsonRef(const Json& value, const DuplicateIndex* dups) : value_(&value), dups_(dups) {}

    const Json& json() const { return *value_; }
    const DuplicateIndex* duplicates() const { return dups_; }
    JsonRef child(const Json& value) const { return JsonRef(value, dups_); }

private:
    const Json* value_;
    const DuplicateIndex* dups_ = nullptr;
};

// "integer `5`", "string \"5\"", "floating point `1.5`", "boolean `true`",
// "null", "map", "sequence": how a wrong value is named in error texts.
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);

// Conversions of one value, with the texts described at the top.
Result<std::string> read_text(const Json& value);
Result<bool> read_bool(const Json& value);
Result<double> read_f64(const Json& value);  // integers are accepted too

template <class T>
constexpr std::string_view integer_name() {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
}

namespace detail {
std::string invalid_integer_value(const Json& value, std::string_view expected);
}

template <class T>
Result<T> read_integer(const Json& value) {
    constexpr auto name = integer_name<T>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return err(detail::invalid_integer_value(value, name));
        return static_cast<T>(u);
    }
    if (value.is_number_integer()) {  // signed, i.e. negative as written
        const auto i = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return err(detail::invalid_integer_value(value, name));
            if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
                return err(detail::invalid_integer_value(value, name));
        } else {
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                return err(detail::invalid_integer_value(value, name));
        }
        return static_cast<T>(i);
    }
    return err(invalid_type(value, name));
}

// Reads the members of one object. Each accessor returns the member's value
// or, after the first failure, a default; the first error is kept and
// reported by finish_or_error()/status(). Typical use:
//
//   ObjectReader r(value, "struct Balance");
//   Balance b;
//   b.asset = r.text("asset");
//   ...
//   return r.finish_or_error(std::move(b));
class ObjectReader {
public:
    // `expected` names the record in the error when the value is not an
    // object ("invalid type: sequence, expected struct WsFill").
    explicit ObjectReader(JsonRef value, std::string_view expected = "a map");

    std::string text(std::string_view key);
    bool boolean(std::string_view key);
    double f64(std::string_view key);
    std::int64_t i64(std::string_view key) { return integer<std::int64_t>(key); }
    std::uint64_t u64(std::string_view key) { return integer<std::uint64_t>(key); }
    template <class T>
    T integer(std::string_view key) {
        return take(key, [](const Json& v) { return read_integer<T>(v); }, T{});
    }

    // Absent or null gives nothing; any other value must have the type.
    std::optional<std::string> optional_text(std::string_view key);
    std::optional<bool> optional_boolean(std::string_view key);
    std::optional<double> optional_f64(std::string_view key);
    std::optional<std::int64_t> optional_i64(std::string_view key);
    std::optional<std::uint64_t> optional_u64(std::string_view key);

    // Absent gives the default; a present value (null included) must have
    // the type.
    std::string text_or(std::string_view key, std::string fallback);
    bool boolean_or(std::string_view key, bool fallback);
    std::int64_t i64_or(std::string_view key, std::int64_t fallback);

    // The member's raw value for a nested reader; a missing member fails
    // unless `required` is false, when nothing is returned.
    std::optional<JsonRef> member(std::string_view key, bool required = true);

    // A nested value read by `read` (a function JsonRef -> Result<T>).
    template <class T, class F>
    T nested(std::string_view key, F&& read) {
        return take_ref(key, std::forward<F>(read), T{});
    }

    // A list member; `read` reads one element. One bad element fails it all.
    template <class T, class F>
    std::vector<T> list(std::string_view key, F&& read);

    // Records a failure found by the caller (a value out of its domain).
    void fail(std::string text);

    bool ok() const { return !error_; }
    const std::string& error() const;
    Status status() const;
    template <class T>
    Result<T> finish_or_error(T value) const {
        if (error_) return err(*error_);
        return Result<T>(std::move(value));
    }

private:
    // The member's value, or nothing when absent; a repeated key fails.
    const Json* find(std::string_view key);
    const Json* require(std::string_view key);

    template <class F, class T>
    T take(std::string_view key, F&& convert, T fallback) {
        const Json* v = require(key);
        if (!v) return fallback;
        auto r = convert(*v);
        if (!r) {
            fail(r.error());
            return fallback;
        }
        return std::move(r).value();
    }
    template <class F, class T>
    T take_ref(std::string_view key, F&& read, T fallback) {
        const Json* v = require(key);
        if (!v) return fallback;
        auto r = read(JsonRef(*v, dups_));
        if (!r) {
            fail(r.error());
            return fallback;
        }
        return std::move(r).value();
    }
    template <class F, class T>
    std::optional<T> take_optional(std::string_view key, F&& convert);

    const Json::object_t* object_ = nullptr;
    const DuplicateIndex* dups_ = nullptr;
    std::optional<std::string> error_;
};

// A JSON array whose every element is read by `read` (JsonRef -> Result<T>).
template <class T, class F>
Result<std::vector<T>> read_list(JsonRef value, F&& read) {
    const Json& v = value.json();
    if (!v.is_array()) return err(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& element : v) {
        auto r = read(value.child(element));
        if (!r) return err(r.error());
        out.push_back(std::move(r).value());
    }
    return out;
}

template <class T, class F>
std::vector<T> ObjectReader::list(std::string_view key, F&& read) {
    return take_ref(
        key, [&](JsonRef v) { return read_list<T>(v, read); }, std::vector<T>{});
}

template <class F, class T>
std::optional<T> ObjectReader::take_optional(std::string_view key, F&& convert) {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    auto r = convert(*v);
    if (!r) {
        fail(r.error());
        return std::nullopt;
    }
    return std::move(r).value();
}

// Builds a record's JSON object member by member, in the order of the calls
// (the record's declared order). Appends without looking for an earlier equal
// key, which a record never has.
class ObjectWriter {
public:
    ObjectWriter() : value_(OrderedJson::object()) {}

    ObjectWriter& add(std::string_view key, OrderedJson value) {
        value_.get_ref<OrderedJson::object_t&>().emplace_back(std::string(key), std::move(value));
        return *this;
    }
    // Keeps a uint64 at or above 2^63 unsigned (never cast through int64).
    ObjectWriter& add(std::string_view key, std::uint64_t value) {
        return add(key, OrderedJson(static_cast<OrderedJson::number_unsigned_t>(value)));
    }
    ObjectWriter& add(std::string_view key, std::int64_t value) {
        return add(key, OrderedJson(static_cast<OrderedJson::number_integer_t>(value)));
    }
    ObjectWriter& add(std::string_view key, bool value) { return add(key, OrderedJson(value)); }
    ObjectWriter& add(std::string_view key, const std::string& value) {
        return add(key, OrderedJson(value));
    }
    ObjectWriter& add(std::string_view key, const char* value) {
        return add(key, OrderedJson(value));
    }

    OrderedJson take() { return std::move(value_); }

private:
    OrderedJson value_;
};

// A list of records as a JSON array, each element written by to_json(x).
template <class T>
OrderedJson write_list(const std::vector<T>& items) {
    OrderedJson out = OrderedJson::array();
    auto& array = out.get_ref<OrderedJson::array_t&>();
    array.reserve(items.size());
    for (const T& item : items) array.push_back(to_json(item));
    return out;
}

// Compact JSON text. Text members that are not valid UTF-8 get U+FFFD for
// their bad bytes instead of making the writer throw, so writing a record
// never fails.
std::string dump_compact(const OrderedJson& value);
std::string dump_compact(const Json& value);

}  // namespace halvorix::json
