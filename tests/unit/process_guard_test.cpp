// What the release program does to its own process before anything starts,
// each run in a child process of its own (the changes cannot be undone).

#include "shell/process_guard.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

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

[[noreturn]] void memory_kept_out_of_dumps() {
    if (::prctl(PR_GET_DUMPABLE) != 1) std::_Exit(2);  // the check must be able to see the change
    const bool answered = keep_memory_out_of_dumps();
    rlimit core{};
    const bool no_core = ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
    std::_Exit(answered && no_core && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
}

TEST(ProcessGuard, ReleaseProcessSettings) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(inspector_variables_removed(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(memory_kept_out_of_dumps(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvorix::shell
