/*
 * Parses JSON text into a tree that remembers repeated keys, and reads typed fields from it with
 * errors that say what was found and what was expected. parse_strict drives StrictBuilder, which
 * fills a StrictValue; ObjectReader then looks up fields in one object of it. A repeated key does
 * not fail the parse, but it fails the lookup of that key. The reader keeps its first error, so
 * callers can read several fields and check status() once. It points into the tree, which must
 * outlive it.
 */
#include "common/json_reader.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace halvorix::json {

// --- repeated keys ---

std::size_t DuplicateIndex::Hash::operator()(const EntryView& e) const noexcept {
    // The object's address is mixed into the key's hash, so the same key repeated in two objects
    // gives two separate entries.
    const std::size_t h = std::hash<std::string_view>{}(e.key);
    return h ^ (std::hash<const void*>{}(e.object) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void DuplicateIndex::add(const Json::object_t* object, std::string key) {
    // Must come before the insert, which moves the key away. Later repeats leave first_ alone, so
    // it names the earliest one in the text.
    if (!first_) first_ = key;
    entries_.insert(Entry{object, std::move(key)});
}

// Searches with a view of the key, so no string is built. Documents without repeats return before
// hashing anything.
bool DuplicateIndex::contains(const Json::object_t* object, std::string_view key) const {
    if (entries_.empty()) return false;
    return entries_.find(EntryView{object, key}) != entries_.end();
}

std::optional<std::string> DuplicateIndex::first() const { return first_; }

// --- parsing ---

// Builds the DOM like nlohmann's own SAX DOM parser, but notices repeated
// keys. A repeated key keeps the later value (as nlohmann would); the earlier
// one is parked in StrictValue::replaced_.
class StrictBuilder {
public:
    explicit StrictBuilder(StrictValue& out) : out_(out) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
    bool string(std::string& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t&) { return false; }  // not produced by JSON text

    bool start_object(std::size_t) { return open(Json::object()); }
    // Creates or finds the member and leaves slot_ pointing at it; place() puts the next value
    // there.
    bool key(std::string& k) {
        Json& object = *stack_.back();
        auto& members = object.get_ref<Json::object_t&>();
        auto it = members.find(k);
        if (it != members.end()) {
            out_.duplicates_.add(&members, k);
            // The earlier value is kept alive because the index knows objects by address. In
            // {"a":{"x":1,"x":2},"a":{"x":3}} freeing the first inner object could let the second
            // take its address, and its single "x" would then look repeated.
            out_.replaced_.push_back(std::move(it->second));
            it->second = Json();
            slot_ = &it->second;
        } else {
            slot_ = &members.emplace(std::move(k), Json()).first->second;
        }
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    // Keeps the text for parse_strict and returns false, which ends the parse.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

    const std::string& error() const { return error_; }

private:
    // Where the next value goes: the root, the member named by the last key,
    // or the end of the open array.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            out_.value_ = std::move(v);
            return &out_.value_;
        }
        Json& parent = *stack_.back();
        // An array takes values at its end and needs no key, so slot_ is left out of it.
        if (parent.is_array()) {
            auto& a = parent.get_ref<Json::array_t&>();
            a.push_back(std::move(v));
            return &a.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& v) {
        // Checked before the container is placed: with kMaxDepth containers open, one more is
        // refused. The limit also bounds code that walks the tree by recursion later, such as
        // nlohmann's dump.
        if (stack_.size() >= kMaxDepth) {
            error_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        // The address is taken after the value has reached its final place; a pointer to the
        // argument would dangle.
        stack_.push_back(place(std::move(v)));
        return true;
    }

    StrictValue& out_;
    // Open containers. Pointers into a parent array stay valid while a child
    // is open because nothing is appended to the parent until it closes.
    std::vector<Json*> stack_;
    // Member that the last key() chose. A nested object overwrites it, but the outer object's next
    // value comes after a key of its own, which sets it again.
    Json* slot_ = nullptr;
    std::string error_;
};

namespace {

// Text without a leading '[' or a closing "] " is returned unchanged.
std::string strip_exception_tag(std::string text) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

}  // namespace

// Parses a whole document or returns one line of error text; a partly built tree is not handed
// out.
Result<StrictValue> parse_strict(std::string_view text) {
    // nlohmann stops at a NUL byte as if the input ended there. No JSON text
    // holds one (inside a string it must be escaped), so refuse it at once.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return err("syntax error: NUL byte at offset " + std::to_string(nul));
    StrictValue out;
    StrictBuilder builder(out);
    bool ok = false;
    try {
        // sax_parse is strict by default, so text left over after the first value is an error too.
        ok = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {  // allocation failure and the like
        return err(strip_exception_tag(e.what()));
    }
    if (!ok) {
        // The builder has its own text for excessive depth and for syntax errors; the general
        // wording covers a stop that left none.
        const std::string& e = builder.error();
        return err(e.empty() ? std::string("invalid JSON") : strip_exception_tag(e));
    }
    // Moving the result keeps each object at its heap address, which the index of repeated keys
    // relies on. A deep copy would give the objects new addresses and the entries would no longer
    // match.
    return out;
}

// --- describing values in errors ---

std::string describe_unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        // nlohmann parses whole numbers without a minus sign as unsigned. They are printed as
        // such, so 18446744073709551615 does not come out negative.
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: {
            // A float always shows a decimal point so "1.0" is visibly not
            // the integer 1.
            std::string t = text::format_shortest(value.get<double>());
            // A plain "3" becomes "3.0". The letter n is looked for so that "nan" and "inf" get no
            // suffix.
            if (t.find_first_of(".nN") == std::string::npos) t += ".0";
            return "floating point `" + t + "`";
        }
        case Json::value_t::string: {
            std::string out = "string ";
            // Dumping through nlohmann adds quotes and escapes control characters. Invalid UTF-8
            // is replaced, since the default handler would throw while an error is being
            // described.
            out += nlohmann::json(value.get_ref<const std::string&>())
                       .dump(-1, ' ', false, Json::error_handler_t::replace);
            return out;
        }
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::discarded:
            break;
    }
    return "value";
}

// Reading 5 as text gives "invalid type: integer `5`, expected a string".
std::string invalid_type(const Json& value, std::string_view expected) {
    std::string out = "invalid type: ";
    out += describe_unexpected(value);
    out += ", expected ";
    out += expected;
    return out;
}

namespace detail {
// Differs from invalid_type in blaming the value, not its type: 300 with "u8" expected gives
// "invalid value: integer `300`, expected u8".
std::string invalid_integer_value(const Json& value, std::string_view expected) {
    std::string out = "invalid value: ";
    out += describe_unexpected(value);
    out += ", expected ";
    out += expected;
    return out;
}
}  // namespace detail

Result<std::string> read_text(const Json& value) {
    if (!value.is_string()) return err(invalid_type(value, "a string"));
    return value.get_ref<const std::string&>();
}

Result<bool> read_bool(const Json& value) {
    if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

// Whole numbers are accepted too and converted; beyond 2^53 the double may not hold them exactly.
Result<double> read_f64(const Json& value) {
    if (!value.is_number()) return err(invalid_type(value, "f64"));
    return value.get<double>();
}

// --- ObjectReader ---

ObjectReader::ObjectReader(JsonRef value, std::string_view expected) : dups_(value.duplicates()) {
    const Json& v = value.json();
    if (v.is_object()) {
        object_ = &v.get_ref<const Json::object_t&>();
        // An empty index is dropped, so lookups skip the check for repeats.
        if (dups_ && dups_->empty()) dups_ = nullptr;
    } else {
        error_ = invalid_type(v, expected);
    }
}

const Json* ObjectReader::find(std::string_view key) {
    // This test also protects object_, which is not set when the value was not an object; in that
    // case the constructor has recorded an error.
    if (error_) return nullptr;
    auto it = object_->find(key);  // transparent comparator: no copy of the key
    if (it == object_->end()) return nullptr;
    // Repeats count for the keys that are asked for. A repeated key that no caller reads goes
    // unnoticed here.
    if (dups_ && dups_->contains(object_, key)) {
        fail("duplicate field `" + std::string(key) + "`");
        return nullptr;
    }
    return &it->second;
}

const Json* ObjectReader::require(std::string_view key) {
    if (error_) return nullptr;
    const Json* v = find(key);
    // find() also returns null for a repeated key, with its error already set; the test keeps that
    // case from being called missing. A member holding JSON null counts as present.
    if (!v && !error_) fail("missing field `" + std::string(key) + "`");
    return v;
}

void ObjectReader::fail(std::string text) {
    // The first error wins, as later ones may just follow from it.
    if (!error_) error_ = std::move(text);
}

const std::string& ObjectReader::error() const {
    // Gives the returned reference something lasting to point to when there is no error.
    static const std::string none;
    return error_ ? *error_ : none;
}

Status ObjectReader::status() const {
    if (error_) return err(*error_);
    return {};
}

// These readers return a bare value with no sign of failure, so check status() before using what
// they gave.
std::string ObjectReader::text(std::string_view key) { return take(key, read_text, std::string()); }
bool ObjectReader::boolean(std::string_view key) { return take(key, read_bool, false); }
double ObjectReader::f64(std::string_view key) { return take(key, read_f64, 0.0); }

std::optional<std::string> ObjectReader::optional_text(std::string_view key) {
    return take_optional<decltype(read_text)&, std::string>(key, read_text);
}
std::optional<bool> ObjectReader::optional_boolean(std::string_view key) {
    return take_optional<decltype(read_bool)&, bool>(key, read_bool);
}
std::optional<double> ObjectReader::optional_f64(std::string_view key) {
    return take_optional<decltype(read_f64)&, double>(key, read_f64);
}
std::optional<std::int64_t> ObjectReader::optional_i64(std::string_view key) {
    return take_optional<decltype(read_integer<std::int64_t>)&, std::int64_t>(
        key, read_integer<std::int64_t>);
}
std::optional<std::uint64_t> ObjectReader::optional_u64(std::string_view key) {
    return take_optional<decltype(read_integer<std::uint64_t>)&, std::uint64_t>(
        key, read_integer<std::uint64_t>);
}

// The fallback is returned for an absent key without an error, and for a wrong type with one.
// {"a":null} read with "x" as fallback returns "x" but records "invalid type: null, expected a
// string".
std::string ObjectReader::text_or(std::string_view key, std::string fallback) {
    const Json* v = find(key);
    if (!v) return fallback;
    auto r = read_text(*v);
    if (!r) {
        fail(r.error());
        return fallback;
    }
    return std::move(r).value();
}

bool ObjectReader::boolean_or(std::string_view key, bool fallback) {
    const Json* v = find(key);
    if (!v) return fallback;
    auto r = read_bool(*v);
    if (!r) {
        fail(r.error());
        return fallback;
    }
    return *r;
}

std::int64_t ObjectReader::i64_or(std::string_view key, std::int64_t fallback) {
    const Json* v = find(key);
    if (!v) return fallback;
    auto r = read_integer<std::int64_t>(*v);
    if (!r) {
        fail(r.error());
        return fallback;
    }
    return *r;
}

// Hands the index of repeated keys on with the member, so a reader built on the nested value
// detects repeats as well. An absent optional member gives nothing and records no error.
std::optional<JsonRef> ObjectReader::member(std::string_view key, bool required) {
    const Json* v = required ? require(key) : find(key);
    if (!v) return std::nullopt;
    return JsonRef(*v, dups_);
}

// --- writing ---

std::string dump_compact(const OrderedJson& value) {
    // An indent of -1 writes everything on one line. Invalid UTF-8 is written as the replacement
    // character, where the default handler would throw.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace halvorix::json
