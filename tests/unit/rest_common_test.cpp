/*
 * Checks the helpers that sign REST requests and turn the exchange's answers into values or short
 * error texts. A request goes from encoded parameters through an HMAC signature to a complete URL;
 * an answer goes through the rate-limit check, the status check, JSON parsing and then a typed
 * reader. Clock, base URL, clock offset and cool-down are process-wide state, so the fixtures
 * install them before a test and put them back afterwards. Expected texts are compared literally,
 * Spanish wording included.
 */
#include "quon/rest/rest_common.hpp"

#include "rate_limit/rate_limit.hpp"
#include "shell/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace halvorix;
using namespace halvorix::quon;
using rest::Params;

// Parameters are joined in the order given, and bytes of a value outside the unreserved set become
// %XX with upper-case digits. Encoding works on UTF-8 bytes, so "ñ" turns into the two escapes
// %C3%B1. A space is %20, not "+", and an empty value still leaves "v=".
TEST(EncodeQuery, EncodesValuesByteByByteAndKeepsNames) {
    struct Case {
        Params params;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{{"symbol", "BTCUSDT"}}, "symbol=BTCUSDT"},
        {{{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
        {{{"v", "x y"}}, "v=x%20y"},
        {{{"v", "1,2"}}, "v=1%2C2"},
        {{{"v", "user@host:80"}}, "v=user%40host%3A80"},
        {{{"v", "ñ"}}, "v=%C3%B1"},
        {{{"v", "-._~"}}, "v=-._~"},
        {{{"v", "a/b+c=d&e"}}, "v=a%2Fb%2Bc%3Dd%26e"},
        {{{"v", ""}}, "v="},
        {{{"a b", "c"}}, "a b=c"},  // a name is never encoded
    };
    for (const auto& c : cases) EXPECT_EQ(rest::encode_query(c.params), c.expected) << c.expected;
}

// Compares the digest, as 64 lower-case hex digits, with published answers. The case number is
// kept only to label a failure; vector 5 is left out because it concerns truncated output, which
// this function does not offer.
TEST(HmacSha256, MatchesRfc4231Vectors) {
    struct Case {
        int number;
        std::string key;
        std::string data;
        std::string expected;
    };
    std::string key4;
    // Fills the key with the 25 consecutive bytes 0x01 to 0x19, so it contains control characters
    // and has to be handled as raw bytes.
    for (char c = 0x01; c <= 0x19; ++c) key4.push_back(c);
    // SHA-256 works on 64-byte blocks, so a 131-byte key takes the HMAC branch that hashes the key
    // before padding it. The shorter keys above do not reach that branch.
    const std::string long_key(131, '\xaa');
    const std::vector<Case> cases = {
        {1, std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {2, "Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {3, std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {4, key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {6, long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {7, long_key,
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(rest::hmac_sha256_hex(c.key, c.data), c.expected) << "case " << c.number;
}

// Makes signed URLs reproducible: the timestamp is part of the signed text, so with a running
// clock the signature would differ on each run.
class SignedUrl : public ::testing::Test {
protected:
    void SetUp() override {
        shell::set_clock(std::make_shared<shell::ManualClock>(1'700'000'000'000));
        rest::set_rest_base_url_for_testing("https://api.example.test");
    }
    // Undoes the shared settings, including the offset that only one test changes; a leftover 250
    // ms would alter the timestamp and signature expected by the next test.
    void TearDown() override {
        rest::clock_offset_ms.store(0);
        rest::set_rest_base_url_for_testing("");
        shell::set_clock(nullptr);
    }
};

TEST_F(SignedUrl, SignsTheEncodedQueryWithOffsetTimestampLast) {
    // The offset is added to the local time when the URL is built: 1700000000000 + 250 gives the
    // timestamp 1700000000250.
    rest::clock_offset_ms.store(250);
    // The order matters. Caller parameters stay in their given order, recvWindow and timestamp
    // follow, and the signature is computed over that already encoded text before being appended.
    // Signing the raw note, or sorting the parameters, would produce a different digest.
    const std::string url = rest::build_signed_url("/api/v3/order", "fake-api-secret",
                                                   {{"symbol", "BTCUSDT"}, {"note", "a b@c:ñ"}, {"side", "BUY"}});
    // Known answer: openssl dgst -sha256 -hmac fake-api-secret over the query.
    EXPECT_EQ(url,
              "https://api.example.test/api/v3/order?symbol=BTCUSDT&note=a%20b%40c%3A%C3%B1&side=BUY"
              "&recvWindow=5000&timestamp=1700000000250"
              "&signature=4f5bcac6fa11832e3d901beb754856a9be6aa102445f203466245923a1235aef");
}

// With no parameters the query must start directly with recvWindow, without a stray "&" after the
// question mark. The offset is zero here, so the timestamp is the manual clock's own value.
TEST_F(SignedUrl, WithoutParametersSendsRecvWindowThenTimestamp) {
    EXPECT_EQ(rest::build_signed_url("/api/v3/userDataStream", "fake-api-secret", {}),
              "https://api.example.test/api/v3/userDataStream?recvWindow=5000&timestamp=1700000000000"
              "&signature=c8e81c176d967cb5bdecf8ca5eee0ab5c2fd7284b59dfe3d2fbf9753fa2adc77");
}

TEST(ApiKeyHeader, IsTrimmedBeforeItGoesIntoTheHeader) {
    net::HttpRequest request;
    // A pasted key often carries blanks or a line end. The CR and LF would make it an invalid
    // header value, so the surrounding whitespace is removed and only "key-123" is stored.
    rest::set_api_key_header(request, " \tkey-123\r\n");
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].first, "x-quon-apikey");
    EXPECT_EQ(request.headers[0].second, "key-123");
}

TEST(HttpErrorText, BuildsTheTextFromTheErrorBody) {
    struct Case {
        unsigned status;
        std::string body;
        std::string expected;
    };
    // A non-empty text "msg" is preferred; otherwise an object or array body falls back to the
    // status line, and a body that is not JSON is quoted after trimming. An integer code is added
    // in either case: {"msg":42,"code":-1003} ignores the numeric message but still ends in
    // "(código -1003)".
    const std::vector<Case> cases = {
        {400, R"({"code":-1121,"msg":"Invalid symbol."})", "Invalid symbol. (código -1121)"},
        {400, R"({"code":10072})", "HTTP 400 Bad Request (código 10072)"},
        {404, R"({"msg":"no such path"})", "no such path"},
        {502, "  <html><body>Bad gateway</body></html>\n", "<html><body>Bad gateway</body></html>"},
        {503, "", "HTTP 503 Service Unavailable"},
        {400, R"({"code":"-1121","msg":""})", "HTTP 400 Bad Request"},       // a code as text is no code
        {400, R"({"code":1.5,"msg":"half"})", "half"},                       // nor is a fraction
        {400, R"({"code":9223372036854775808,"msg":"big"})", "big"},         // nor one beyond i64
        {500, "[1,2]", "HTTP 500 Internal Server Error"},                    // JSON but not an object
        {599, "", "HTTP 599 <unknown status code>"},
        {418, R"({"msg":42,"code":-1003})", "HTTP 418 I'm a teapot (código -1003)"},
    };
    for (const auto& c : cases) EXPECT_EQ(rest::http_error_text(c.status, c.body), c.expected) << c.body;
}

// An answer of any size gives a short text: a large page, a body nested too
// deep to read, a long "msg"; the cut never splits a UTF-8 character.
TEST(HttpErrorText, QuotesAtMostAShortPrefixOfTheBody) {
    // Expectations are derived from the constant, so changing the limit does not require new
    // literals.
    const std::size_t cap = rest::kMaxQuotedErrorBytes;
    const std::string page = "<html>" + std::string(400 * 1024, 'x') + "</html>";
    const std::string deep(200000, '[');
    // One leading ASCII byte puts the start of each two-byte "é" at an odd offset. With an even
    // cap, the last byte allowed is then the first half of a character. For a cap of 8, the "é" at
    // offsets 7 and 8 would be split, so the text is cut to 7 bytes, which is the cap - 1 expected
    // below.
    std::string utf8 = "a";
    while (utf8.size() < cap + 10) utf8 += "é";  // the cap falls inside a two-byte "é"
    struct Case {
        std::string body;
        std::string expected;
    };
    // The limit counts bytes of the trimmed text, and "…" is added only when something was
    // removed. In the "msg" case the message is cut before the code is appended, so the code stays
    // visible behind a long text.
    const std::vector<Case> cases = {
        {page, page.substr(0, cap) + "…"},
        {deep, deep.substr(0, cap) + "…"},
        {"  " + utf8 + "  ", utf8.substr(0, cap - 1) + "…"},
        {nlohmann::json{{"msg", page}, {"code", -1}}.dump(), page.substr(0, cap) + "… (código -1)"},
        {std::string(cap, 'y'), std::string(cap, 'y')},  // exactly the cap: whole
    };
    for (const auto& c : cases) {
        const std::string text = rest::http_error_text(502, c.body);
        EXPECT_EQ(text, c.expected) << c.body.substr(0, 40);
        // The limit covers the quoted part only. The ellipsis takes 3 bytes and " (código -1)"
        // takes 13, so 16 of the 32 spare bytes are used here.
        EXPECT_LE(text.size(), cap + 32);
    }
    // A success whose body cannot be read: the reader's text quotes what it
    // read last (here the whole unterminated string), so it is cut too.
    net::HttpResponse ok;
    ok.status = 200;
    // The opening quote is never closed, which makes the parser read the page to its end as one
    // string before failing.
    ok.body = "\"" + page;
    const auto read = rest::read_json_response(ok);
    ASSERT_FALSE(read.ok());
    // rfind with position 0 can only match at the start, so this is a prefix test that does not
    // depend on the parser's own wording.
    EXPECT_EQ(read.error().rfind("respuesta inesperada de Quon: ", 0), 0u);
    EXPECT_LE(read.error().size(), cap + 64);
}

TEST(ListenKeyRedaction, KeysNeverSurviveAnExchangeText) {
    // Must run before the cases: a key standing alone has no "listenKey" beside it, so it can be
    // recognised only because it was remembered.
    quon::rest::remember_listen_key("rememberedKeyAAA1");
    struct Case {
        std::string in;
        std::string out;
    };
    // Two routes lead to "***". A remembered key is replaced wherever it appears; an unknown one
    // is found through the name next to it, in any letter case. After "=" even the short "abc" is
    // hidden, up to the "&" or quote that ends it, while a loose word after the name has to look
    // like a key, as pqrs1234tuvw does.
    const std::vector<Case> cases = {
        {"listenKey rememberedKeyAAA1 does not exist", "listenKey *** does not exist"},
        {"rememberedKeyAAA1", "***"},
        {"GET /api/v3/userDataStream?listenKey=abc&x=1", "GET /api/v3/userDataStream?listenKey=***&x=1"},
        {"?LISTENKEY=whatever-it-is\"", "?LISTENKEY=***\""},
        {"unknown listenKey: pqrs1234tuvw expired", "unknown listenKey: *** expired"},
        {R"({"listenKey":"pq5rstuvwxyz"})", R"({"listenKey":"***"})"},
        // Words stay: no digit, too short, or glued to the name.
        {"listenKey does not exist", "listenKey does not exist"},
        {"listenKey not exist", "listenKey not exist"},
        {"listenKeyNotFound123", "listenKeyNotFound123"},
        {"nothing to hide", "nothing to hide"},
    };
    for (const auto& c : cases) EXPECT_EQ(quon::rest::redact_listen_keys(c.in), c.out) << c.in;
}

// Accepts an unsigned 64-bit count with surrounding blanks and an optional plus sign, under a
// header name in any letter case. Anything else yields nullopt, which leaves the choice of a
// default to the caller.
TEST(RetryAfter, ParsesWholeSecondsOnly) {
    struct Case {
        net::HttpHeaders headers;
        std::optional<std::uint64_t> expected;
    };
    // 18446744073709551615 is the largest 64-bit value and is kept; one more overflows and is
    // refused instead of wrapping to 0. Zero is a real answer, distinct from a missing header. An
    // HTTP date is not converted into a delay.
    const std::vector<Case> cases = {
        {{{"Retry-After", "120"}}, 120},
        {{{"retry-after", " 7\t"}}, 7},
        {{{"Retry-After", "+5"}}, 5},
        {{{"Retry-After", "0"}}, 0},
        {{{"Retry-After", "18446744073709551615"}}, 18446744073709551615ull},
        {{}, std::nullopt},
        {{{"Retry-After", ""}}, std::nullopt},
        {{{"Retry-After", "+"}}, std::nullopt},
        {{{"Retry-After", "-1"}}, std::nullopt},
        {{{"Retry-After", "1.5"}}, std::nullopt},
        {{{"Retry-After", "18446744073709551616"}}, std::nullopt},
        {{{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
        {{{"Retry-After", "1\x01"}}, std::nullopt},
        {{{"Retry-After", "\xef\xbc\x91"}}, std::nullopt},  // a full-width digit
        {{{"Retry-After", "soon"}, {"Retry-After", "5"}}, std::nullopt},  // only the first counts
    };
    // Failures are labelled by index because several cases contain control characters or no header
    // at all.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(rest::parse_retry_after(cases[i].headers), cases[i].expected) << "case " << i;
}

// Separates credentials the exchange refuses from failures that say nothing about them, such as an
// internal error or an expired listen key.
TEST(UserStreamRejection, ClassifiesRefusedCredentials) {
    struct Case {
        unsigned status;
        std::string body;
        bool rejected;
        std::string text;
    };
    // Either the status, the code or the wording can mark a refusal: 401 does so with an empty
    // body, and "bad APIKEY" without a code. The word "key" alone must not decide, since
    // "listenKey not exist" is no refusal. The text is the bare message or plain body; unlike
    // http_error_text, it gets no code or status line and may be empty.
    const std::vector<Case> cases = {
        {400, R"({"code":10072,"msg":"Api Key info invalid"})", true, "Api Key info invalid"},
        {400, R"({"msg":"bad APIKEY"})", true, "bad APIKEY"},
        {400, R"({"code":700002,"msg":"Signature for this request is not valid."})", true,
         "Signature for this request is not valid."},
        {400, R"({"code":700006,"msg":"IP [1.2.3.4] not allowed"})", true, "IP [1.2.3.4] not allowed"},
        {400, R"({"msg":"No PERMISSION to access the endpoint."})", true, "No PERMISSION to access the endpoint."},
        {400, R"({"msg":"IP Non White List"})", true, "IP Non White List"},
        {400, R"({"msg":"Invalid Access"})", true, "Invalid Access"},
        {401, "", true, ""},
        {403, R"({"code":1})", true, ""},
        {502, "key not found at gateway", true, "key not found at gateway"},
        {400, R"({"code":730706,"msg":"listenKey not exist"})", false, "listenKey not exist"},
        {503, R"({"code":-1001})", false, ""},
        {500, R"({"msg":"Internal error"})", false, "Internal error"},
    };
    for (const auto& c : cases) {
        const auto e = rest::classify_user_stream_rejection(c.status, c.body);
        EXPECT_EQ(e.rejected, c.rejected) << c.body;
        EXPECT_EQ(e.text, c.text) << c.body;
    }
}

// The argument is a signed offset in milliseconds, and exactly one second in either direction is
// still silent.
TEST(ClockSkewWarning, WarnsFromOneSecondAndOneMillisecondEitherWay) {
    EXPECT_EQ(rest::clock_skew_warning_text(0), std::nullopt);
    EXPECT_EQ(rest::clock_skew_warning_text(1000), std::nullopt);
    EXPECT_EQ(rest::clock_skew_warning_text(-1000), std::nullopt);
    const std::string prefix = "el reloj del PC va ";
    const std::string suffix =
        " s desviado respecto a Quon; se corrige al firmar las peticiones (ajusta la hora del sistema)";
    EXPECT_EQ(rest::clock_skew_warning_text(1001), prefix + "1" + suffix);
    EXPECT_EQ(rest::clock_skew_warning_text(-1001), prefix + "-1" + suffix);
    // Seconds are cut toward zero, not rounded: -5999 ms is reported as -5. Likewise 1001 ms gives
    // 1, so a warning does not show 0 seconds.
    EXPECT_EQ(rest::clock_skew_warning_text(-5999), prefix + "-5" + suffix);
}

// The reading steps on answers built in memory; the cool-down is measured on
// a manual clock.
class ReadAnswer : public ::testing::Test {
protected:
    // The cool-down belongs to the process, so it is cleared on entry as well as on exit; one left
    // by an earlier test would be seen by the checks here. With the manual clock standing still,
    // the remaining time can be compared exactly.
    void SetUp() override {
        shell::set_clock(std::make_shared<shell::ManualClock>());
        rate_limit::reset_for_tests();
    }
    void TearDown() override {
        rate_limit::reset_for_tests();
        shell::set_clock(nullptr);
    }
    // Builds an answer as if it had arrived whole. A test that needs a broken transfer sets
    // body_error on the result.
    static net::HttpResponse answer(unsigned status, std::string body, net::HttpHeaders headers = {}) {
        net::HttpResponse r;
        r.status = status;
        r.body = std::move(body);
        r.headers = std::move(headers);
        return r;
    }
};

TEST_F(ReadAnswer, RateLimitStatusesStartTheCooldownBeforeAnythingElse) {
    struct Case {
        net::HttpResponse response;
        std::string text;
        std::chrono::seconds cooldown;
    };
    // Status and headers arrived but the body was cut off. The 90 s cool-down must start all the
    // same, although the reported error is the read failure, so the rate-limit step has to come
    // before the body is looked at.
    auto cut = answer(429, "", {{"Retry-After", "90"}});
    cut.body_error = "se cortó la respuesta: fin de flujo";
    // A usable Retry-After sets both the wait and the number in the text. The date in the second
    // case does not parse as seconds, so the wait falls back to 60 s.
    const std::vector<Case> cases = {
        {answer(429, "{}", {{"Retry-After", "120"}}),
         "Quon ha limitado las peticiones de esta cuenta (HTTP 429 Too Many Requests): no se enviará nada más durante "
         "120 s.",
         std::chrono::seconds(120)},
        {answer(418, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
         "Quon ha limitado las peticiones de esta cuenta (HTTP 418 I'm a teapot): no se enviará nada más durante 60 s.",
         std::chrono::seconds(60)},
        {cut, "no se pudo leer la respuesta de Quon: se cortó la respuesta: fin de flujo", std::chrono::seconds(90)},
    };
    for (const auto& c : cases) {
        // Each case starts without a cool-down; otherwise the 120 s of the first could still be
        // running when the 60 s of the second is checked.
        rate_limit::reset_for_tests();
        auto r = rest::read_json_response(c.response);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
        EXPECT_EQ(rate_limit::cooldown_remaining(), std::optional<rate_limit::Duration>(c.cooldown)) << c.text;
    }
}

// Follows an answer through the later steps: status, then JSON, then the typed record. A failure
// at any of them comes back as an error text in the result.
TEST_F(ReadAnswer, SuccessIsJsonAndOtherStatusesAreErrorTexts) {
    auto ok = rest::read_json_response(answer(200, R"({"serverTime":1700000000123})"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->json().at("serverTime"), 1700000000123);

    // A 2xx answer is never examined for an error code.
    EXPECT_TRUE(rest::read_json_response(answer(200, R"({"code":-1121,"msg":"x"})")).ok());

    auto refused = rest::read_json_response(answer(400, R"({"code":-1121,"msg":"Invalid symbol."})"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Invalid symbol. (código -1121)");

    auto not_json = rest::read_json_response(answer(200, "<html>"));
    ASSERT_FALSE(not_json.ok());
    EXPECT_EQ(not_json.error().rfind("respuesta inesperada de Quon: ", 0), 0u) << not_json.error();

    // A 300 KB answer nested 150,000 deep is refused where it is read, with
    // the reader's error, before any reader (whose copies recurse) sees it.
    const std::string deep = std::string(150000, '[') + std::string(150000, ']');
    // The nesting is tried both at the top level and below an object member, so the depth limit
    // has to hold inside "msg" as well.
    for (const std::string& body : {deep, R"({"msg":)" + deep + "}"}) {
        auto refused_deep = rest::read_json_response(answer(200, body));
        ASSERT_FALSE(refused_deep.ok());
        EXPECT_EQ(refused_deep.error(), "respuesta inesperada de Quon: nesting deeper than 512 levels");
    }

    // The JSON itself is valid here, so the failure comes from the record reader. Its text gets
    // the same prefix as a parse error, and the string "12" is not converted to a number.
    auto record = rest::read_json_response_as<rest::ServerTime>(answer(200, R"({"serverTime":"12"})"),
                                                                 rest::read_server_time);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), "respuesta inesperada de Quon: invalid type: string \"12\", expected i64");
    // Neither the refused 400 nor the unreadable answers may start a cool-down, which would hold
    // back later requests without cause.
    EXPECT_FALSE(rate_limit::cooldown_remaining().has_value());
}

// A code without a registered phrase still gives a printable text that keeps the number, so
// callers need no special case for it.
TEST(StatusText, UsesTheStandardReasonPhrase) {
    EXPECT_EQ(net::status_text(429), "429 Too Many Requests");
    EXPECT_EQ(net::status_text(404), "404 Not Found");
    EXPECT_EQ(net::status_text(299), "299 <unknown status code>");
}

// The function returns nullopt for an acceptable value and an error text otherwise. Bytes above
// 0x7f pass, so the UTF-8 "ñ" is allowed; line breaks are refused because they would end the
// header early.
TEST(HeaderValue, ControlCharactersOtherThanTabAreRefused) {
    EXPECT_EQ(net::invalid_header_value("x-quon-apikey", "abc\tdef"), std::nullopt);
    EXPECT_EQ(net::invalid_header_value("x-quon-apikey", "ñ"), std::nullopt);
    // The explicit length 3 is needed for the last value: without it the string would stop at the
    // NUL and be just "a", which is valid.
    for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"), std::string("a\0b", 3)}) {
        auto text = net::invalid_header_value("x-quon-apikey", bad);
        ASSERT_TRUE(text.has_value());
        // The header carries the API key, so the error must not repeat the refused value, which
        // could otherwise end up in a log or on screen.
        EXPECT_EQ(text->find(bad), std::string::npos);
    }
}

}  // namespace
