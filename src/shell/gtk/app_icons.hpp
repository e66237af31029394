#pragma once
// The application icon as PNG images (32, 128 and 256 px), built into the
// executable from app-config/icons; the window and its task-bar entry use them.

#include <span>

namespace halvorix::shell::gtk {

std::span<const std::span<const unsigned char>> app_icon_pngs();

}  // namespace halvorix::shell::gtk
