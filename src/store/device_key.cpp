/*
 * Chooses the backend that serves the device key and implements the in-memory one. An installed
 * backend takes precedence; otherwise a system backend is built on first need and shared from then
 * on. The in-memory backend guards its secret, its failures and its counters with one mutex, so
 * tests can change them while other threads use it.
 */
#include "store/device_key.hpp"

#include <thread>

namespace halvorix::store {
namespace {

struct BackendSlot {
    std::mutex mu;
    std::shared_ptr<DeviceKeyBackend> installed;
};
BackendSlot& slot() {
    static BackendSlot s;
    return s;
}

}  // namespace

void set_device_key_backend(std::shared_ptr<DeviceKeyBackend> backend) {
    auto& s = slot();
    std::lock_guard lk(s.mu);
    s.installed = std::move(backend);
}

std::shared_ptr<DeviceKeyBackend> device_key_backend() {
    {
        auto& s = slot();
        std::lock_guard lk(s.mu);
        // The caller gets shared ownership, so its backend stays alive even if another one is
        // installed meanwhile.
        if (s.installed) return s.installed;
    }
    // Reached only with nothing installed, so a test that installs its backend first never builds
    // this one.
    static const std::shared_ptr<DeviceKeyBackend> system = make_secret_service_backend();
    return system;
}

DeviceKeyLookup MemoryDeviceKeyBackend::lookup() {
    std::chrono::microseconds delay;
    {
        std::lock_guard lk(mu_);
        ++lookups_;
        delay = lookup_delay_;
    }
    // Sleeps without the lock so that look-ups can overlap. The state is read afterwards, so a
    // secret stored during the delay is found.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lk(mu_);
    // An open failure takes precedence over a read failure, and either hides a stored secret.
    if (open_error_) return DeviceKeyLookup::unavailable(*open_error_);
    if (read_error_) return DeviceKeyLookup::read_failed(*read_error_);
    if (!secret_) return DeviceKeyLookup::not_found();
    return DeviceKeyLookup::found(*secret_);
}

Status MemoryDeviceKeyBackend::store(std::string_view secret) {
    std::lock_guard lk(mu_);
    // A refused write keeps the old secret and is not counted.
    if (store_error_) return err(*store_error_);
    secret_ = std::string(secret);
    ++stores_;
    return {};
}

void MemoryDeviceKeyBackend::set_secret(std::optional<std::string> secret) {
    std::lock_guard lk(mu_);
    secret_ = std::move(secret);
}

std::optional<std::string> MemoryDeviceKeyBackend::secret() const {
    std::lock_guard lk(mu_);
    return secret_;
}

void MemoryDeviceKeyBackend::fail_open(std::optional<std::string> text) {
    std::lock_guard lk(mu_);
    open_error_ = std::move(text);
}

void MemoryDeviceKeyBackend::fail_read(std::optional<std::string> text) {
    std::lock_guard lk(mu_);
    read_error_ = std::move(text);
}

void MemoryDeviceKeyBackend::fail_store(std::optional<std::string> text) {
    std::lock_guard lk(mu_);
    store_error_ = std::move(text);
}

void MemoryDeviceKeyBackend::set_lookup_delay(std::chrono::microseconds d) {
    std::lock_guard lk(mu_);
    lookup_delay_ = d;
}

std::size_t MemoryDeviceKeyBackend::store_count() const {
    std::lock_guard lk(mu_);
    return stores_;
}

std::size_t MemoryDeviceKeyBackend::lookup_count() const {
    std::lock_guard lk(mu_);
    return lookups_;
}

}  // namespace halvorix::store
