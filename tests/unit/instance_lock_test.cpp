// One running copy per data folder: the lock the program takes at start-up.

#include "shell/instance_lock.hpp"

#include "test_app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace halvorix::shell {

// Outcomes by name in failure messages.
void PrintTo(InstanceLock::Outcome o, std::ostream* os) {
    constexpr const char* names[] = {"taken", "busy", "failed"};
    *os << names[static_cast<int>(o)];
}

namespace {

namespace fs = std::filesystem;
using Outcome = InstanceLock::Outcome;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// flock locks belong to open file descriptions, not processes: two takes in
// one process conflict exactly as two running copies would.
TEST(InstanceLock, OneHolderPerFolderUntilReleased) {
    test::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const fs::path data = tmp.path() / "share" / "com.halvorix.app";  // neither folder exists yet

    std::optional<InstanceLock> first = InstanceLock::try_take(data);
    ASSERT_EQ(first->outcome(), Outcome::taken) << first->reason();
    EXPECT_EQ(mode_of(tmp.path() / "share"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / kInstanceLockName), 0600u);

    const InstanceLock second = InstanceLock::try_take(data);
    EXPECT_EQ(second.outcome(), Outcome::busy);
    EXPECT_TRUE(second.reason().empty()) << second.reason();

    // Another data folder is another lock.
    EXPECT_EQ(InstanceLock::try_take(tmp.path() / "other").outcome(), Outcome::taken);

    // Moving the holder keeps the lock; a moved-from object releases nothing.
    InstanceLock moved = std::move(*first);
    first.reset();
    EXPECT_EQ(InstanceLock::try_take(data).outcome(), Outcome::busy);

    // Releasing it (the process ending) lets the next copy start, over the
    // lock file the first one left behind.
    { InstanceLock gone = std::move(moved); }
    const InstanceLock next = InstanceLock::try_take(data);
    EXPECT_EQ(next.outcome(), Outcome::taken) << next.reason();
}

// A folder the lock cannot be made in answers at once with a reason, never
// as "busy" (which would keep the program from starting) and never by waiting.
TEST(InstanceLock, UnusableFolderAnswersAReason) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> prepare;  // answers the data folder to lock
        bool needs_non_root;                               // root writes into read-only folders
    };
    const std::vector<Case> cases = {
        {"a file where a parent folder should be",
         [](const fs::path& t) {
             test::write_file(t / "file", "x");
             return t / "file" / "com.halvorix.app";
         },
         false},
        {"a folder at the lock file's name",
         [](const fs::path& t) {
             fs::create_directories(t / "data" / kInstanceLockName);
             return t / "data";
         },
         false},
        {"a link at the lock file's name",
         [](const fs::path& t) {
             fs::create_directories(t / "data");
             fs::create_symlink(t / "elsewhere", t / "data" / kInstanceLockName);
             return t / "data";
         },
         false},
        {"a read-only folder",
         [](const fs::path& t) {
             fs::create_directories(t / "data");
             fs::permissions(t / "data", fs::perms::owner_read | fs::perms::owner_exec);
             return t / "data";
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && ::geteuid() == 0) continue;
        test::TempDir tmp;
        ASSERT_FALSE(tmp.path().empty());
        const fs::path data = c.prepare(tmp.path());
        const InstanceLock lock = InstanceLock::try_take(data);
        EXPECT_EQ(lock.outcome(), Outcome::failed);
        EXPECT_NE(lock.reason().find(data.string()), std::string::npos) << lock.reason();
        std::error_code ec;  // let TempDir remove what the case made read-only
        fs::permissions(tmp.path() / "data", fs::perms::owner_all, ec);
    }
}

}  // namespace
}  // namespace halvorix::shell
