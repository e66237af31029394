// The device key in the Secret Service (gnome-keyring, KWallet...) through
// libsecret. The entry is matched by its two attributes only, so an entry
// written by another Secret Service client with the same attributes is found
// too.

#include "shell/log.hpp"
#include "store/credential_store.hpp"
#include "store/device_key.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace halvorix::store {
namespace {

const std::string kService(kDeviceKeyService);
const std::string kUser(kDeviceKeyUser);
constexpr const char* kLabel = "Halvorix: clave de cifrado de las credenciales";

const SecretSchema* device_key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.halvorix.app.CredentialsKey";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The message of a GError, which is then freed.
std::string take_message(GError*& e) {
    std::string text = e && e->message ? e->message : "error desconocido del servicio de secretos";
    g_clear_error(&e);
    return text;
}

struct CancellableRef {
    GCancellable* c;
    explicit CancellableRef(GCancellable* p) : c(p) {}
    CancellableRef(const CancellableRef& o) : c(static_cast<GCancellable*>(g_object_ref(o.c))) {}
    CancellableRef& operator=(const CancellableRef&) = delete;
    ~CancellableRef() { g_object_unref(c); }
};

template <class T>
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
};

// Runs the blocking call `fn(cancellable)` on a thread of its own and waits
// for it at most `timeout`. On time-out the call is cancelled and left to
// finish by itself; the caller gets nothing. libsecret's sync calls run their
// own main context, so they need nothing from the calling thread (and never
// block the GTK main loop from here).
template <class T, class Fn>
std::optional<T> run_bounded(Fn fn, std::chrono::milliseconds timeout, std::string& failure) {
    auto pending = std::make_shared<Pending<T>>();
    CancellableRef cancel(g_cancellable_new());
    try {
        std::thread([pending, fn = std::move(fn), cancel]() mutable {
            T r = fn(cancel.c);
            {
                std::lock_guard lk(pending->mu);
                pending->result = std::move(r);
            }
            pending->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        failure = fmt::format("no se pudo iniciar la consulta al servicio de secretos: {}", e.what());
        return std::nullopt;
    }
    std::unique_lock lk(pending->mu);
    if (!pending->cv.wait_for(lk, timeout, [&] { return pending->result.has_value(); })) {
        g_cancellable_cancel(cancel.c);
        failure = fmt::format("el servicio de secretos no respondió en {} s",
                              std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
        return std::nullopt;
    }
    return std::move(pending->result);
}

class SecretServiceBackend final : public DeviceKeyBackend {
public:
    explicit SecretServiceBackend(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    DeviceKeyLookup lookup() override {
        auto opened = std::make_shared<std::atomic<bool>>(false);
        std::string failure;
        auto answer = run_bounded<DeviceKeyLookup>(
            [opened](GCancellable* c) {
                GError* e = nullptr;
                SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &e);
                if (!service) return DeviceKeyLookup::unavailable(take_message(e));
                g_object_unref(service);
                opened->store(true);
                gchar* pw = secret_password_lookup_sync(device_key_schema(), c, &e, "service", kService.c_str(),
                                                        "user", kUser.c_str(), nullptr);
                if (e) {
                    if (pw) secret_password_free(pw);
                    return DeviceKeyLookup::read_failed(take_message(e));
                }
                if (!pw) return DeviceKeyLookup::not_found();
                DeviceKeyLookup found = DeviceKeyLookup::found(pw);
                secret_password_free(pw);  // clears the copy of libsecret
                return found;
            },
            timeout_, failure);
        if (answer) return std::move(*answer);
        return opened->load() ? DeviceKeyLookup::read_failed(failure) : DeviceKeyLookup::unavailable(failure);
    }

    Status store(std::string_view secret) override {
        std::string failure;
        auto answer = run_bounded<Status>(
            [secret = std::string(secret)](GCancellable* c) mutable -> Status {
                struct Wipe {
                    std::string& s;
                    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
                } wipe{secret};
                GError* e = nullptr;
                if (secret_password_store_sync(device_key_schema(), SECRET_COLLECTION_DEFAULT, kLabel,
                                               secret.c_str(), c, &e, "service", kService.c_str(), "user",
                                               kUser.c_str(), nullptr))
                    return {};
                // No fallback to the session collection: a device key kept
                // there vanishes with the desktop session and takes every
                // stored credential with it.
                return err(take_message(e));
            },
            timeout_, failure);
        if (answer) return std::move(*answer);
        return err(failure);
    }

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<DeviceKeyBackend> make_secret_service_backend(std::chrono::milliseconds timeout) {
    return std::make_shared<SecretServiceBackend>(timeout);
}

}  // namespace halvorix::store
