#include "common/json_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <ctime>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace halvorix;
using namespace halvorix::json;

// A small record exercising every accessor kind.
struct Sample {
    std::string name;
    std::int64_t time = 0;
    std::uint64_t version = 0;
    bool flag = false;
    std::optional<std::string> note;
    std::string mode;
    std::vector<std::int64_t> ids;
};

Result<Sample> read_sample(JsonRef v) {
    ObjectReader r(v, "struct Sample");
    Sample s;
    s.name = r.text("name");
    s.time = r.i64("time");
    s.version = r.u64("version");
    s.flag = r.boolean("flag");
    s.note = r.optional_text("note");
    s.mode = r.text_or("mode", "plain");
    s.ids = r.list<std::int64_t>("ids", [](JsonRef e) { return read_integer<std::int64_t>(e.json()); });
    return r.finish_or_error(std::move(s));
}

// Reads `text` through parse_strict and the reader; "" when it succeeds.
std::string sample_error(const std::string& text) {
    auto parsed = parse_strict(text);
    if (!parsed) return "parse: " + parsed.error();
    auto r = read_sample(*parsed);
    return r ? "" : r.error();
}

const std::string kBase = R"("name":"a","time":1,"version":2,"flag":true,"ids":[])";

TEST(JsonReader, ReadsAllKindsAndSkipsUnknownMembers) {
    auto parsed = parse_strict(R"({"extra":{"x":[1,2]},"ids":[3,-4],"name":"BTC","time":-5,)"
                               R"("version":18446744073709551615,"flag":false,"note":null,"extra2":1.5})");
    ASSERT_TRUE(parsed) << parsed.error();
    auto s = read_sample(*parsed);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->name, "BTC");
    EXPECT_EQ(s->time, -5);
    EXPECT_EQ(s->version, UINT64_MAX);
    EXPECT_FALSE(s->flag);
    EXPECT_FALSE(s->note.has_value());
    EXPECT_EQ(s->mode, "plain");
    EXPECT_EQ(s->ids, (std::vector<std::int64_t>{3, -4}));
}

TEST(JsonReader, FailureTexts) {
    struct Case {
        std::string members;  // appended to kBase or replacing it
        bool replace_base;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"("time":1,"version":2,"flag":true,"ids":[])", true, "missing field `name`"},
        {R"(,"name":"b")", false, "duplicate field `name`"},
        {R"("name":5,"time":1,"version":2,"flag":true,"ids":[])", true,
         "invalid type: integer `5`, expected a string"},
        {R"("name":"a","time":"5","version":2,"flag":true,"ids":[])", true,
         "invalid type: string \"5\", expected i64"},
        {R"("name":"a","time":1.5,"version":2,"flag":true,"ids":[])", true,
         "invalid type: floating point `1.5`, expected i64"},
        {R"("name":"a","time":1.0,"version":2,"flag":true,"ids":[])", true,
         "invalid type: floating point `1.0`, expected i64"},
        {R"("name":"a","time":1e2,"version":2,"flag":true,"ids":[])", true,
         "invalid type: floating point `100.0`, expected i64"},
        {R"("name":"a","time":9223372036854775808,"version":2,"flag":true,"ids":[])", true,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"("name":"a","time":-9223372036854775808,"version":2,"flag":true,"ids":[])", true, ""},
        {R"("name":"a","time":1,"version":-1,"flag":true,"ids":[])", true,
         "invalid value: integer `-1`, expected u64"},
        {R"("name":"a","time":1,"version":18446744073709551616,"flag":true,"ids":[])", true,
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"("name":"a","time":1,"version":2,"flag":"true","ids":[])", true,
         "invalid type: string \"true\", expected a boolean"},
        {R"("name":null,"time":1,"version":2,"flag":true,"ids":[])", true,
         "invalid type: null, expected a string"},
        {R"("name":["a"],"time":1,"version":2,"flag":true,"ids":[])", true,
         "invalid type: sequence, expected a string"},
        {R"("name":{},"time":1,"version":2,"flag":true,"ids":[])", true,
         "invalid type: map, expected a string"},
        {R"(,"note":7)", false, "invalid type: integer `7`, expected a string"},
        {R"(,"mode":null)", false, "invalid type: null, expected a string"},
        // A default only covers absence; a repeated unknown member is skipped.
        {R"(,"other":1,"other":2)", false, ""},
        {R"("name":"a","time":1,"version":2,"flag":true,"ids":{})", true,
         "invalid type: map, expected a sequence"},
        // The list fails as a whole with its first bad element's text.
        {R"("name":"a","time":1,"version":2,"flag":true,"ids":[1,"2",3.5])", true,
         "invalid type: string \"2\", expected i64"},
    };
    for (const Case& c : cases) {
        const std::string text = "{" + (c.replace_base ? c.members : kBase + c.members) + "}";
        EXPECT_EQ(sample_error(text), c.error) << text;
    }
}

TEST(JsonReader, NonObjectNamesTheRecord) {
    EXPECT_EQ(sample_error("[]"), "invalid type: sequence, expected struct Sample");
    EXPECT_EQ(sample_error("\"x\""), "invalid type: string \"x\", expected struct Sample");
}

// Repeated keys are seen at any depth and only when the reader asks for them.
TEST(JsonReader, DuplicateInNestedObjectAndList) {
    const auto read_outer = [](JsonRef v) -> Result<std::vector<Sample>> {
        ObjectReader r(v);
        auto list = r.list<Sample>("items", read_sample);
        return r.finish_or_error(std::move(list));
    };
    auto good = parse_strict(R"({"items":[{)" + kBase + R"(}]})");
    ASSERT_TRUE(good);
    EXPECT_TRUE(read_outer(*good));

    auto nested = parse_strict(R"({"items":[{)" + kBase + R"(},{)" + kBase + R"(,"time":2}]})");
    ASSERT_TRUE(nested);
    auto r = read_outer(*nested);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "duplicate field `time`");

    auto outer = parse_strict(R"({"items":[],"items":[]})");
    ASSERT_TRUE(outer);
    EXPECT_EQ(read_outer(*outer).error(), "duplicate field `items`");
    EXPECT_EQ(outer->duplicates().first(), "items");
}

// A repeated key's earlier object is kept alive, so its recorded repetition
// can never be mistaken for one in a later object at the same address.
TEST(JsonReader, ReplacedObjectsDoNotLeakRepetitions) {
    auto v = parse_strict(R"({"a":{"x":1,"x":2},"a":{"x":3},"b":{"x":4}})");
    ASSERT_TRUE(v);
    ObjectReader top(*v);
    auto b = top.member("b");
    ASSERT_TRUE(b);
    ObjectReader inner(*b);
    EXPECT_EQ(inner.i64("x"), 4);
    EXPECT_TRUE(inner.ok()) << inner.error();
    EXPECT_EQ(v->json()["a"]["x"], 3);  // like nlohmann: the last one stays
}

TEST(JsonReader, PlainNlohmannValuesUseTheSameReader) {
    const Json v = {{"name", "n"}, {"time", 7}, {"version", 8u}, {"flag", true}, {"ids", Json::array({1})}};
    auto s = read_sample(v);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->time, 7);
    Json bad = v;
    bad["time"] = 7.0;
    EXPECT_EQ(read_sample(bad).error(), "invalid type: floating point `7.0`, expected i64");
}

TEST(JsonReader, NarrowIntegersAreRangeChecked) {
    EXPECT_EQ(read_integer<std::int32_t>(Json(2147483648LL)).error(),
              "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(read_integer<std::uint32_t>(Json(-1)).error(), "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(*read_integer<std::uint8_t>(Json(255)), 255);
    EXPECT_EQ(*read_f64(Json(3)), 3.0);  // an integer is a valid f64
}

TEST(JsonReader, ParseErrors) {
    using namespace std::string_literals;
    for (const std::string& text : {""s, "{"s, "{\"a\":1} x"s, "{\"a\":01}"s, "[1,]"s, "1e400"s, "-1e400"s, "\"\xff\""s,
                                    "\"\\ud800\""s, "\"\\udc00x\""s, "{\"a\":1}\0x"s, "{\"a\":1}\0"s, "{\"a\":\"\0\"}"s}) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().rfind("[json.exception", 0), std::string::npos) << r.error();
        EXPECT_FALSE(r.error().empty());
    }
}

// Nesting is capped where the text is read: a deeper document is refused
// before any recursive copy or comparison could run out of stack.
TEST(JsonReader, NestingDepthIsCapped) {
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    EXPECT_TRUE(parse_strict(nested(kMaxDepth, '[', ']')));
    auto deeper = parse_strict(nested(kMaxDepth + 1, '[', ']'));
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error(), "nesting deeper than 512 levels");

    std::string objects;
    for (std::size_t i = 0; i <= kMaxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxDepth + 1, '}');
    EXPECT_FALSE(parse_strict(objects));

    // The shape that crashed the store: 200,000 brackets inside a member.
    auto huge = parse_strict("{\"paper_state\":" + nested(200000, '[', ']') + "}");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "nesting deeper than 512 levels");
}

// Many distinct keys, each given twice, in one object and in many objects:
// the work must grow with the size of the text, not with its square. The
// cost is this thread's CPU time (other processes on a loaded machine do
// not count), the least of two runs per size; a quadratic check makes the
// 4x text ~16x dearer, a linear one ~4x.
TEST(JsonReader, RepeatedKeysCostLinearTime) {
    const auto one_object = [](std::size_t n) {
        std::string t = "{";
        for (std::size_t i = 0; i < n; ++i) {
            const std::string k = "\"k" + std::to_string(i) + "\":1,";
            t += k + k;
        }
        t.back() = '}';
        return t;
    };
    const auto many_objects = [](std::size_t n) {
        std::string t = "[";
        for (std::size_t i = 0; i < n; ++i) t += "{\"a\":1,\"a\":2},";
        t.back() = ']';
        return t;
    };
    const auto fastest = [](const std::string& text) {
        const auto cpu_now = [] {
            timespec ts{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
        };
        double best = 1e9;
        for (int run = 0; run < 2; ++run) {
            const double t0 = cpu_now();
            auto v = parse_strict(text);
            const double spent = cpu_now() - t0;
            EXPECT_TRUE(v && !v->duplicates().empty());
            best = std::min(best, spent);
        }
        return best;
    };
    for (const auto& make : {std::function<std::string(std::size_t)>(one_object),
                             std::function<std::string(std::size_t)>(many_objects)}) {
        const double small = fastest(make(20000));
        const double large = fastest(make(80000));
        EXPECT_LT(large, small * 9) << "20k repeats: " << small << " s, 80k repeats: " << large << " s";
    }
    // Looking a repeated key up is as cheap as adding it.
    auto v = parse_strict(one_object(50000));
    ASSERT_TRUE(v);
    ObjectReader r(*v);
    for (int i = 0; i < 50000; i += 1000) EXPECT_FALSE(r.member("k" + std::to_string(i)));
    EXPECT_EQ(r.error(), "duplicate field `k0`");
    EXPECT_EQ(v->duplicates().first(), "k0");
}

// nlohmann reads floats with strtod; under a locale with ',' as decimal
// point it must still read "0.5" and write 0.5 with a '.'.
TEST(JsonReader, FloatsIgnoreSpanishLocale) {
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "es_ES.UTF-8")) GTEST_SKIP() << "es_ES.UTF-8 is not installed";
    auto v = parse_strict(R"({"p":0.5,"q":1.25e-3})");
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*read_f64(v->json()["p"]), 0.5);
    EXPECT_EQ(*read_f64(v->json()["q"]), 0.00125);
    std::setlocale(LC_ALL, "es_ES.UTF-8");
    const std::string written = dump_compact(v->json());
    const std::string error = invalid_type(v->json()["p"], "a string");
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(written, R"({"p":0.5,"q":0.00125})");
    EXPECT_EQ(error, "invalid type: floating point `0.5`, expected a string");
}

TEST(JsonWriter, KeepsCallOrderAndUnsignedWidth) {
    const auto v = ObjectWriter()
                       .add("z", std::string("t"))
                       .add("a", std::uint64_t{9223372036854775808ULL})
                       .add("m", std::int64_t{-1})
                       .add("b", false)
                       .take();
    EXPECT_EQ(dump_compact(v), R"({"z":"t","a":9223372036854775808,"m":-1,"b":false})");
    // Bad UTF-8 in a text is replaced, never thrown.
    EXPECT_EQ(dump_compact(ObjectWriter().add("s", std::string("a\xff")).take()), "{\"s\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
