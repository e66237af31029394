// What the release program does to its own process before anything starts,
// each run in a child process of its own (the changes cannot be undone).

#include "shell/process_guard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvorix::shell {
namespace {

[[noreturn]] void inspector_variables_removed() {
    ::setenv("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9222", 1);
    ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9223", 1);
    ::setenv("WEBKIT_INSPECTOR_SERVER_OTHER", "kept", 1);
    close_inspector_access();
    const bool gone = !std::getenv("WEBKIT_INSPECTOR_SERVER") && !std::getenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    const char* other = std::getenv("WEBKIT_INSPECTOR_SERVER_OTHER");
    std::_Exit(gone && other && std::string_view(other) == "kept" ? 0 : 1);
}

TEST(ProcessGuard, ReleaseProcessSettings) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(inspector_variables_removed(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvorix::shell
