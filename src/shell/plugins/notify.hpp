#pragma once
// Desktop notifications through libnotify. Every D-Bus exchange runs on one
// worker thread of its own and the caller waits for it a bounded time: with
// no notification service, no session bus or a bus that never answers, the
// caller gets a text instead of hanging.

#include "common/result.hpp"

#include <chrono>
#include <string_view>

namespace halvorix::shell {

inline constexpr std::chrono::milliseconds kNotificationWait{3000};

// Shows a notification; fails with a text when there is no notification
// service or it does not answer within `wait`. Blocks the caller at most
// `wait` (so not for the main thread of a window).
Status show_notification(std::string_view title, std::string_view body,
                         std::chrono::milliseconds wait = kNotificationWait);

}  // namespace halvorix::shell
