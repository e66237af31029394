// Where the data and log folders go, from the user's environment.

#include "shell/app_handle.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace halvorix::shell {
namespace {

// Sets (or, for nullopt, removes) a variable for the life of the object.
class ScopedEnv {
public:
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned. name is kept as a bare pointer, so it has to outlive the object; the string
    // literals used here do.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AppFolders, RelativePathsNeverPutDataUnderTheWorkingFolder) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string data_dir;  // empty: no data folder
    };
    // An absolute XDG path wins; a relative or empty one falls back on HOME, which must itself be
    // absolute. With neither there is no data folder at all.
    const std::vector<Case> cases = {
        {"/x/data", "/home/u", "/x/data/com.halvorix.app"},
        {"rel/data", "/home/u", "/home/u/.local/share/com.halvorix.app"},  // a relative XDG path is ignored
        {"", "/home/u", "/home/u/.local/share/com.halvorix.app"},
        {std::nullopt, "/home/u", "/home/u/.local/share/com.halvorix.app"},
        {std::nullopt, "relative-home", ""},
        {"rel", ".", ""},
        {std::nullopt, "", ""},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg.value_or("<unset>") + " | " + c.home.value_or("<unset>"));
        // Both variables must be set before resolve_folders reads them. They are restored at the
        // end of each row, so no row sees the values of another.
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        AppContext ctx;
        resolve_folders(ctx);
        EXPECT_EQ(ctx.data_dir.string(), c.data_dir);
        // Without a data folder there is no log folder either, and folder_error carries the
        // reason.
        if (c.data_dir.empty()) {
            EXPECT_TRUE(ctx.log_dir.empty());
            EXPECT_EQ(ctx.folder_error, "no se encontró la carpeta personal del usuario (HOME)");
        } else {
            EXPECT_EQ(ctx.log_dir, ctx.data_dir / "logs");
        }
    }
}

}  // namespace
}  // namespace halvorix::shell
