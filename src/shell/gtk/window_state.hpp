#pragma once
// The remembered state of the application's windows (".window-state.json" in
// the application-data folder): one object per window label with width,
// height, x, y (X11 only), maximized, visible and fullscreen. Reading is
// forgiving: an unreadable file, a foreign shape or a silly value yields
// "nothing remembered" for that field, never an error.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvorix::shell::gtk {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowState {
    std::optional<int> width;
    std::optional<int> height;
    std::optional<int> x;
    std::optional<int> y;
    bool maximized = false;
    bool visible = true;
    bool fullscreen = false;
};

struct SizeLimits {
    int min_width = 1;
    int min_height = 1;
};

// The state of `label` in the file's text, sanitised: sizes clamped to
// [min, 16384], positions kept only inside ±32768, a size or position kept
// only as a pair. nullopt when the text holds nothing for `label`.
std::optional<WindowState> parse_window_state(std::string_view file_text, std::string_view label,
                                              SizeLimits limits);

// The file's new text with `label` set to `state`; the other labels of the
// old text (when it was an object) are kept.
std::string render_window_state(std::string_view old_text, std::string_view label, const WindowState& state);

}  // namespace halvorix::shell::gtk
