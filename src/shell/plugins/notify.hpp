#pragma once
// Desktop notifications through libnotify. Every D-Bus exchange runs on one
// worker thread of its own and the caller waits for it a bounded time: with
// no notification service, no session bus or a bus that never answers, the
// caller gets a text instead of hanging.

#include "common/result.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace halvorix::shell {

inline constexpr std::chrono::milliseconds kNotificationWait{3000};

// Shows a notification; fails with a text when there is no notification
// service or it does not answer within `wait`. Blocks the caller at most
// `wait` (so not for the main thread of a window).
Status show_notification(std::string_view title, std::string_view body,
                         std::chrono::milliseconds wait = kNotificationWait);

// Notifications queued by post_notification and not yet shown, at most.
inline constexpr std::size_t kMaxPendingNotifications = 32;
// The page's notifications (post_page_notification) waiting, at most,
// counted apart: the engines' notifications never take their places.
inline constexpr std::size_t kMaxPendingPageNotifications = 32;

// `text` with '&', '<' and '>' written as entities, for a notification
// service that reads its texts as markup.
std::string escape_notification_markup(std::string_view text);

// The texts handed to the service for plain `title` and `body`: a service
// shows the title as plain text always, and reads the body as markup when
// it says so ("body-markup"); only then is the body escaped.
struct ShownNotification {
    std::string title;
    std::string body;
};
ShownNotification notification_texts_for_service(std::string title, std::string body, bool body_markup);

// Shows a notification whose texts are plain text (they may hold text from
// outside) without waiting: the bus exchange runs on the notification thread.
// A failure is reported to `on_error` on that thread (or at once, when too
// many notifications are waiting already).
void post_notification(std::string title, std::string body, std::function<void(std::string)> on_error);

// The same for the page's notifications, in a queue of their own; `done`
// receives the outcome (empty when shown) on the notification thread, or at
// once when too many of the page's are waiting already.
void post_page_notification(std::string title, std::string body, std::function<void(Status)> done);

// Tests: replaces the desktop for post_notification; `show` receives the
// plain texts on the notification thread. An empty function restores it,
// after the notifications already posted have been handed to the old sink.
using NotificationSink = std::function<Status(const std::string& title, const std::string& body)>;
void set_notification_sink_for_testing(NotificationSink show);

}  // namespace halvorix::shell
