/*
 * Converts between the JSON text of remembered window states and a WindowState, without touching
 * the disk. Parsing picks one label's object out of the document and filters each field on its
 * own, so one bad value does not discard the rest. Rendering reads the old text again and replaces
 * just that label's object.
 */
#include "shell/gtk/window_state.hpp"

#include "common/json_reader.hpp"

#include <algorithm>

namespace halvorix::shell::gtk {
namespace {

constexpr int kMaxSize = 16384;
constexpr int kMaxCoord = 32768;

// With `clamp` an out-of-range number is pulled to the nearest limit; without it the number is
// dropped. For limits 400 and 16384, a clamped 50 becomes 400, while an x of 40000 against ±32768
// gives nullopt. A value written as 800.0 is not an integer to the JSON library and also gives
// nullopt. `lo` must not exceed `hi`, as std::clamp requires.
std::optional<int> int_field(const nlohmann::json& o, const char* key, int lo, int hi, bool clamp) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    const auto v = it->get<long long>();
    if (clamp) return static_cast<int>(std::clamp<long long>(v, lo, hi));
    if (v < lo || v > hi) return std::nullopt;
    return static_cast<int>(v);
}

bool bool_field(const nlohmann::json& o, const char* key, bool fallback) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

std::optional<WindowState> parse_window_state(std::string_view file_text, std::string_view label,
                                              SizeLimits limits) {
    auto parsed = json::parse_strict(file_text);  // depth-capped: the file is outside input
    if (!parsed || !parsed->json().is_object()) return std::nullopt;
    const auto& doc = parsed->json();
    auto it = doc.find(label);
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    const auto& o = *it;

    WindowState s;
    // A minimum of zero or less still yields a size of at least 1.
    s.width = int_field(o, "width", std::max(1, limits.min_width), kMaxSize, true);
    s.height = int_field(o, "height", std::max(1, limits.min_height), kMaxSize, true);
    // Half a pair is useless: a width without a valid height clears both.
    if (!s.width || !s.height) s.width = s.height = std::nullopt;
    s.x = int_field(o, "x", -kMaxCoord, kMaxCoord, false);
    s.y = int_field(o, "y", -kMaxCoord, kMaxCoord, false);
    if (!s.x || !s.y) s.x = s.y = std::nullopt;
    s.maximized = bool_field(o, "maximized", false);
    s.visible = bool_field(o, "visible", true);
    s.fullscreen = bool_field(o, "fullscreen", false);
    return s;
}

std::string render_window_state(std::string_view old_text, std::string_view label, const WindowState& state) {
    auto parsed = json::parse_strict(old_text);
    // Old text that cannot be parsed, or is not an object, is replaced by a fresh document.
    nlohmann::json doc = parsed && parsed->json().is_object() ? std::move(*parsed).release() : nlohmann::json::object();
    nlohmann::json o = nlohmann::json::object();
    if (state.width && state.height) {
        o["width"] = *state.width;
        o["height"] = *state.height;
    }
    if (state.x && state.y) {
        o["x"] = *state.x;
        o["y"] = *state.y;
    }
    o["maximized"] = state.maximized;
    o["visible"] = state.visible;
    o["fullscreen"] = state.fullscreen;
    // The label's object is replaced whole, so a size or position missing from `state` disappears
    // from the text instead of surviving from the old one.
    doc[std::string(label)] = std::move(o);
    return doc.dump(2);
}

}  // namespace halvorix::shell::gtk
