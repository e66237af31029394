#pragma once
// Where the device key lives: one secret of the operating system's credential
// store (the Secret Service on Linux), reached through a small interface so
// that unit tests can put an in-memory store in its place. The secret is the
// key written as 64 lower-case hexadecimal digits.

#include "common/result.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::store {

// Service and user name of the entry that holds the device key.
inline constexpr std::string_view kDeviceKeyService = "com.halvorix.app";
inline constexpr std::string_view kDeviceKeyUser = "credentials-key";

// Answer of one look-up of the device key's entry.
struct DeviceKeyLookup {
    enum class Outcome {
        Found,        // `secret` holds the stored text
        NotFound,     // the store works and has no such entry
        Unavailable,  // the store (or its entry) cannot be opened; `error` says why
        ReadFailed,   // the store is there but reading failed; `error` says why
    };
    Outcome outcome = Outcome::NotFound;
    std::string secret;
    std::string error;

    static DeviceKeyLookup found(std::string s) { return {Outcome::Found, std::move(s), {}}; }
    static DeviceKeyLookup not_found() { return {Outcome::NotFound, {}, {}}; }
    static DeviceKeyLookup unavailable(std::string e) { return {Outcome::Unavailable, {}, std::move(e)}; }
    static DeviceKeyLookup read_failed(std::string e) { return {Outcome::ReadFailed, {}, std::move(e)}; }
};

class DeviceKeyBackend {
public:
    virtual ~DeviceKeyBackend() = default;
    // Reads the entry. Blocking, but bounded in time by the implementation.
    virtual DeviceKeyLookup lookup() = 0;
    // Creates or replaces the entry's secret. The error text is the store's
    // own and never carries the secret.
    virtual Status store(std::string_view secret) = 0;
};

// The operating system's credential store through libsecret. Every call runs
// on a worker thread of its own and is given up after `timeout` (the blocking
// D-Bus call is then cancelled), so a missing or stuck Secret Service can
// never hang the caller.
std::shared_ptr<DeviceKeyBackend> make_secret_service_backend(
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// An in-memory credential store for tests, with failures that can be switched
// on and a count of the secrets written.
class MemoryDeviceKeyBackend : public DeviceKeyBackend {
public:
    DeviceKeyLookup lookup() override;
    Status store(std::string_view secret) override;

    void set_secret(std::optional<std::string> secret);
    std::optional<std::string> secret() const;
    // When set, lookup() answers Unavailable / ReadFailed and store() fails
    // with these texts.
    void fail_open(std::optional<std::string> text);
    void fail_read(std::optional<std::string> text);
    void fail_store(std::optional<std::string> text);
    // Lengthens every look-up, to widen races between first uses in tests.
    void set_lookup_delay(std::chrono::microseconds d);
    std::size_t store_count() const;
    std::size_t lookup_count() const;

private:
    mutable std::mutex mu_;
    std::optional<std::string> secret_;
    std::optional<std::string> open_error_, read_error_, store_error_;
    std::chrono::microseconds lookup_delay_{0};
    std::size_t stores_ = 0;
    std::size_t lookups_ = 0;
};

// Installs the backend that device_key() uses (tests); nullptr restores the
// Secret Service.
void set_device_key_backend(std::shared_ptr<DeviceKeyBackend> backend);
// The backend in use (the Secret Service unless a test installed another).
std::shared_ptr<DeviceKeyBackend> device_key_backend();

}  // namespace halvorix::store
