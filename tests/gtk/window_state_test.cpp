// Reading and writing the remembered window state, and the event script.

#include "shell/gtk/bridge_scripts.hpp"
#include "shell/gtk/window_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace halvorix::shell::gtk {
namespace {

const SizeLimits kLimits{1000, 620};

TEST(WindowState, SanitisesWhatItReads) {
    const struct {
        const char* text;
        std::optional<int> width, height, x, y;
        bool maximized, visible, fullscreen;
    } cases[] = {
        {R"({"main":{"width":1200,"height":800,"x":10,"y":-20,"maximized":true,"visible":true,"fullscreen":false}})",
         1200, 800, 10, -20, true, true, false},
        // Too small and too large sizes are clamped; a lone coordinate is dropped.
        {R"({"main":{"width":10,"height":99999,"x":5}})", 1000, 16384, {}, {}, false, true, false},
        // Wrong types fall back field by field; a lone size is dropped.
        {R"({"main":{"width":"wide","height":700,"x":1.5,"y":2,"maximized":"yes","fullscreen":1}})", {}, {}, {}, {},
         false, true, false},
        // Positions far off any screen are ignored.
        {R"({"main":{"width":1100,"height":700,"x":99999999,"y":0,"visible":false}})", 1100, 700, {}, {}, false, false,
         false},
    };
    for (const auto& c : cases) {
        auto s = parse_window_state(c.text, "main", kLimits);
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(s->width, c.width) << c.text;
        EXPECT_EQ(s->height, c.height) << c.text;
        EXPECT_EQ(s->x, c.x) << c.text;
        EXPECT_EQ(s->y, c.y) << c.text;
        EXPECT_EQ(s->maximized, c.maximized) << c.text;
        EXPECT_EQ(s->visible, c.visible) << c.text;
        EXPECT_EQ(s->fullscreen, c.fullscreen) << c.text;
    }
}

TEST(WindowState, UnreadableFilesRememberNothing) {
    for (const char* text : {"", "{", "[]", "null", R"({"other":{"width":1200,"height":800}})", R"({"main":7})"})
        EXPECT_FALSE(parse_window_state(text, "main", kLimits)) << text;
}

TEST(WindowState, RenderKeepsOtherWindowsAndRoundTrips) {
    WindowState s;
    s.width = 1300;
    s.height = 700;
    s.x = -40;
    s.y = 30;
    s.maximized = true;
    const std::string text = render_window_state(R"({"other":{"width":1}})", "main", s);
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["other"]["width"], 1);
    auto back = parse_window_state(text, "main", kLimits);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 1300);
    EXPECT_EQ(back->x, -40);
    EXPECT_TRUE(back->maximized);
    // A broken old file is replaced, not kept.
    EXPECT_TRUE(nlohmann::json::parse(render_window_state("{oops", "main", s)).contains("main"));
}

TEST(EventScript, CarriesAnyTextAsOneStringLiteral) {
    // The name and payload end up inside one ASCII JS string literal: quotes,
    // script end tags and line separators cannot break out of it.
    const std::string name = "we'ird\"</script>\u2028";
    auto script = event_dispatch_script(name, R"({"t":"a\u2029b","n":[1,2]})");
    ASSERT_TRUE(script);
    const std::string prefix = "document.dispatchEvent(new CustomEvent('halvorix:event',{detail:";
    ASSERT_TRUE(script->starts_with(prefix));
    ASSERT_TRUE(script->ends_with("}));"));
    const std::string literal = script->substr(prefix.size(), script->size() - prefix.size() - 4);
    for (unsigned char c : literal) EXPECT_LT(c, 0x80);
    const auto detail = nlohmann::json::parse(nlohmann::json::parse(literal).get<std::string>());
    EXPECT_EQ(detail["event"], name);
    EXPECT_EQ(detail["payload"]["t"], "a\u2029b");

    for (const char* bad : {"", "{", "1 2", "{}; alert(1)"}) EXPECT_FALSE(event_dispatch_script("e", bad)) << bad;
    EXPECT_FALSE(event_dispatch_script("\xff", "null"));
}

// The program's own payloads are escaped, not parsed again: the page reads
// the same detail, and any text at all stays inside the literal.
TEST(EventScript, OwnPayloadsAreEscapedInOnePass) {
    const std::string prefix = "document.dispatchEvent(new CustomEvent('halvorix:event',{detail:";
    auto literal_of = [&](const std::string& script) {
        EXPECT_TRUE(script.starts_with(prefix));
        EXPECT_TRUE(script.ends_with("}));"));
        const std::string literal = script.substr(prefix.size(), script.size() - prefix.size() - 4);
        for (unsigned char c : literal) EXPECT_TRUE(c >= 0x20 && c < 0x80) << int(c);
        return nlohmann::json::parse(literal).get<std::string>();
    };
    const std::vector<std::string> payloads = {
        R"({"bids":[["100.5","1"]],"asks":[],"symbol":"BTCUSDT"})",
        "{\"t\":\"ñ \u2028 \xf0\x9f\x98\x80 \\\" \\\\ </script>\"}",  // raw UTF-8, escaped quote and backslash
        "[1,2.5e-7,null,true,\"\\u0001\\n\"]",
    };
    for (const auto& payload : payloads) {
        auto own = event_dispatch_script_of_own_json("ws:depth", payload);
        auto checked = event_dispatch_script("ws:depth", payload);
        ASSERT_TRUE(own) << payload;
        ASSERT_TRUE(checked) << payload;
        const auto detail = nlohmann::json::parse(literal_of(*own));
        EXPECT_EQ(detail, nlohmann::json::parse(literal_of(*checked))) << payload;
        EXPECT_EQ(detail["payload"], nlohmann::json::parse(payload));
        EXPECT_EQ(detail["event"], "ws:depth");
    }
    // Not JSON, not UTF-8: still one literal, carried as text.
    const std::string hostile = "\"}));alert(1);//\xff\xc0\x80\xed\xa0\x80\n";
    auto own = event_dispatch_script_of_own_json("e", hostile);
    ASSERT_TRUE(own);
    const std::string text = literal_of(*own);
    EXPECT_EQ(text, "{\"event\":\"e\",\"payload\":\"}));alert(1);//\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\n}");
    EXPECT_FALSE(event_dispatch_script_of_own_json("\xff", "null"));
}

}  // namespace
}  // namespace halvorix::shell::gtk
