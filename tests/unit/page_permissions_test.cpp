// The page's permission list: which plug-in commands reach the shell, and
// which store files and keys the page may touch.
#include "app-config/permissions.hpp"
#include "shell/bridge.hpp"
#include "test_app.hpp"

#include <gtest/gtest.h>

namespace halvorix {
namespace {

using nlohmann::json;
using test::TempDir;
using test::TestApp;

// Collects the outcome of one bridge call: ok tells which callback ran, and text holds the JSON
// result or the error message.
struct Answer {
    bool ok = false;
    std::string text;
    // Both callbacks write through this, so the Answer must stay in place until the reply has been
    // used.
    shell::InvokeReply reply() {
        return shell::InvokeReply([this](std::string j) { ok = true, text = std::move(j); },
                                  [this](std::string t) { ok = false, text = std::move(t); });
    }
};

class PagePermissions : public ::testing::Test {
protected:
    // Relies on the declaration order below: the directory exists before the app that is given its
    // path, and the app before the bridge that is given its handle.
    PagePermissions() : app_(dir_.path()), bridge_(app_.handle(), "app://localhost", nullptr) {
        bridge_.add_plugin(app_config::make_page_store_plugin());
        app_config::grant(bridge_, "store", app_config::page_store_commands());
    }

    // Sends one command as the page would: the origin equals the one the bridge was built with, in
    // the top frame. The reply has to arrive before invoke returns, because it writes into the
    // local a.
    Answer call(const std::string& command, json args) {
        shell::InvokeRequest r;
        r.command = command;
        r.args = std::move(args);
        r.origin = "app://localhost";
        r.top_frame = true;
        Answer a;
        bridge_.invoke(r, a.reply());
        return a;
    }

    TempDir dir_;
    TestApp app_;
    shell::Bridge bridge_;
};

TEST_F(PagePermissions, TheInterfaceKeysOfItsTwoFilesAreReadAndWritten) {
    EXPECT_TRUE(call("plugin:store|load", {{"path", "settings.json"}}).ok);
    EXPECT_TRUE(call("plugin:store|set", {{"path", "settings.json"}, {"key", "preferences"}, {"value", {{"theme", "ivory"}}}}).ok);
    EXPECT_TRUE(call("plugin:store|save", {{"path", "settings.json"}}).ok);
    const auto got = call("plugin:store|get", {{"path", "settings.json"}, {"key", "preferences"}});
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.text, R"({"theme":"ivory"})");
    // history.json is neither loaded nor written here, yet the get succeeds: ok means the key is
    // permitted, not that a value was found.
    EXPECT_TRUE(call("plugin:store|get", {{"path", "history.json"}, {"key", "kline_history"}}).ok);
}

TEST_F(PagePermissions, OtherFilesKeysAndCommandsAreRefused) {
    // The backend's own keys in the same file, and its state file.
    auto a = call("plugin:store|get", {{"path", "settings.json"}, {"key", "quon_api_secret"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "clave de store no permitida: quon_api_secret");
    a = call("plugin:store|set", {{"path", "settings.json"}, {"key", "quon_api_key"}, {"value", "x"}});
    EXPECT_EQ(a.text, "clave de store no permitida: quon_api_key");
    // The key is one the page may use in settings.json, so the refusal can come from the file name
    // alone.
    a = call("plugin:store|get", {{"path", "state.json"}, {"key", "preferences"}});
    EXPECT_EQ(a.text, "archivo de store no permitido: state.json");
    a = call("plugin:store|set", {{"path", "settings.json"}, {"value", 1}});
    EXPECT_EQ(a.text, "clave de store no permitida: (ninguna)");
    // Operations the interface does not use, and those that list or clear
    // whole files, are not granted.
    for (const char* c : {"delete", "has", "keys", "entries", "values", "clear", "reset", "reload", "length"}) {
        // These are stopped by the command grant, before the store's own file and key checks,
        // hence the different wording of the message.
        a = call(std::string("plugin:store|") + c, {{"path", "settings.json"}});
        EXPECT_EQ(a.text, std::string("Command plugin:store|") + c + " not allowed by ACL");
    }
    // "load" cannot slip keys in through its defaults.
    EXPECT_TRUE(call("plugin:store|load", {{"path", "settings.json"}, {"options", {{"defaults", {{"quon_api_key", "k"}}}}}}).ok);
    // Opens the store through the app handle, past the page's key check, to see what the load
    // really left in it.
    auto store = app_.handle().stores().open("settings.json");
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->has("quon_api_key"));
}

}  // namespace
}  // namespace halvorix
