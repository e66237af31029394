/*
 * Each test gets its own fake exchange, temporary folder and headless shell, and SetUp points the
 * process-wide state (REST origin, clock offset, rate limiter, symbol catalogue, paper engine,
 * device-key backend, store handle) at them before the body runs. A command goes through call()
 * into the shell, whose handler passes it to dispatch_command, and call() blocks until the reply
 * comes; requests_to() then shows what reached the exchange. TearDown undoes the wiring, so a
 * derived fixture that overrides either method has to call this one too.
 */
#pragma once
// A headless application with the program's dispatcher, its REST origin on
// the fake exchange and a stored key pair the fake accepts: commands go in as
// the page sends them (name and raw JSON text), answers come back as the page
// receives them.

#include "commands/dispatch.hpp"
#include "fake_exchange/fake_exchange.hpp"
#include "fake_exchange/market_routes.hpp"
#include "paper/paper.hpp"
#include "quon/net/https_client.hpp"
#include "quon/rest/orders.hpp"
#include "quon/rest/rest_common.hpp"
#include "rate_limit/rate_limit.hpp"
#include "shell/headless/headless_shell.hpp"
#include "store/credential_store.hpp"
#include "store/device_key.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace halvorix::test {

class CommandsFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static std::once_flag once;
        // SetUpTestSuite runs once for each suite derived from this fixture, while the added CA
        // belongs to the whole process, so the flag keeps it to one registration.
        std::call_once(once, [] { quon::net::add_trusted_ca_for_testing(fake::FakeExchange::pki().ca.cert_pem); });
    }

    void SetUp() override {
        quon::rest::set_rest_base_url_for_testing(exchange_.origin());
        quon::rest::clock_offset_ms = 0;
        rate_limit::reset_for_tests();
        quon::rest::reset_symbol_catalogue_for_testing();
        paper::reset_paper_engine_for_testing();
        store::set_device_key_backend(device_keys_);
        store::reset_store_app_handle_for_tests();
        // A fatal failure inside SetUp makes gtest skip the test body.
        ASSERT_TRUE(store::set_store_app_handle(shell_.app()));
        shell_.set_command_handler([](const shell::AppHandle& app, shell::InvokeRequest&& req,
                                      shell::InvokeReply reply) {
            return commands::dispatch_command(app, std::move(req), std::move(reply));
        });
    }

    void TearDown() override {
        store::reset_store_app_handle_for_tests();
        store::set_device_key_backend(nullptr);
        quon::rest::reset_symbol_catalogue_for_testing();
        rate_limit::reset_for_tests();
        paper::reset_paper_engine_for_testing();
        quon::rest::set_rest_base_url_for_testing("");
    }

    void store_keys() { ASSERT_TRUE(store::store_api_keys("fake-api-key", "fake-api-secret")); }

    // Sends one command as the page does and waits for its answer.
    shell::InvokeResult call(std::string name, std::string args = "{}", int timeout_s = 20) {
        auto f = shell_.invoke(std::move(name), std::move(args));
        // A missing answer becomes a rejected result, so the test fails on its text instead of
        // hanging.
        if (f.wait_for(std::chrono::seconds(timeout_s)) != std::future_status::ready)
            return {false, "sin respuesta", false};
        return f.get();
    }

    // The path is compared without the query string, and the matches are copies, so they outlive a
    // later clear_requests().
    std::vector<fake::FakeRequest> requests_to(const std::string& method, const std::string& path) const {
        std::vector<fake::FakeRequest> out;
        for (auto& r : exchange_.requests())
            if (r.method == method && r.path == path) out.push_back(r);
        return out;
    }

    void set_catalogue(const std::vector<nlohmann::json>& entries) {
        nlohmann::json body{{"timezone", "CST"}, {"serverTime", 0}, {"symbols", entries}};
        routes_.set_exchange_info_body(body.dump());
    }

    // Order matters here: routes_ is built on exchange_ and shell_ on dir_, and destruction runs
    // backwards, so the shell goes before its folder and the exchange.
    fake::FakeExchange exchange_;
    fake::MarketRoutes routes_{exchange_};
    std::shared_ptr<store::MemoryDeviceKeyBackend> device_keys_ = std::make_shared<store::MemoryDeviceKeyBackend>();
    TempDir dir_;
    shell::HeadlessShell shell_{dir_.path()};
};

inline std::string ok_text(const shell::InvokeResult& r) { return (r.ok ? "ok " : "rejected ") + r.text; }

}  // namespace halvorix::test
