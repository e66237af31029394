#pragma once
// The user's exchange API key and secret, kept in "settings.json" as
// AES-256-GCM cipher texts under a random 32-byte device key that lives in the
// operating system's credential store (see device_key.hpp), never in the
// program's own files. The key is read again at every use, never cached.
//
// Stored form of one value: lower-case hex of nonce (12) ‖ ciphertext ‖ tag
// (16), so a value of n UTF-8 octets takes 2 × (n + 28) digits.

#include "common/result.hpp"
#include "shell/app_handle.hpp"
#include "store/secret_text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::shell {
class StoreFile;
}

namespace halvorix::store {

inline constexpr std::string_view kLogTarget = "halvorix::store";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kApiKeyKey = "quon_api_key";
inline constexpr std::string_view kApiSecretKey = "quon_api_secret";
inline constexpr std::string_view kKeySavedAtKey = "quon_key_saved_at";

inline constexpr std::size_t kDeviceKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// The device key. Cleared from memory when destroyed.
class DeviceKey {
public:
    DeviceKey() = default;
    explicit DeviceKey(const std::array<std::uint8_t, kDeviceKeyBytes>& bytes) : bytes_(bytes) {}
    DeviceKey(const DeviceKey&) = default;
    DeviceKey& operator=(const DeviceKey&) = default;
    ~DeviceKey();

    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return kDeviceKeyBytes; }
    bool operator==(const DeviceKey& o) const { return bytes_ == o.bytes_; }

private:
    std::array<std::uint8_t, kDeviceKeyBytes> bytes_{};
};

// The decrypted pair, exactly as it was saved; wiped when dropped. Loaded
// for one request and dropped once it is signed.
struct ApiCredentials {
    SecretText apiKey;
    SecretText apiSecret;
};

// The pair as a long-lived holder keeps it between requests (the private
// stream closes its listen key with the pair that obtained it): each value
// AES-256-GCM encrypted under a random key made for this process alone and
// never stored, so the pair lies decrypted in memory only while a request is
// signed.
struct SealedCredentials {
    std::string apiKey;
    std::string apiSecret;
};
Result<SealedCredentials> seal_credentials(const ApiCredentials& pair);
Result<ApiCredentials> open_credentials(const SealedCredentials& sealed);

// The application handle through which "settings.json" is opened. Set once by
// the setup hook; a later set keeps the first handle and answers false.
bool set_store_app_handle(shell::AppHandle handle);
std::optional<shell::AppHandle> store_app_handle();
// Empties the cell again (tests only).
void reset_store_app_handle_for_tests();

// The 32-byte device key from the OS credential store, created and stored on
// first use. Concurrent first uses in this process create one key only.
Result<DeviceKey> device_key();

// AES-256-GCM with a fresh random nonce: the stored form of `text`.
Result<std::string> encrypt_credential(const DeviceKey& key, std::string_view text);
// The text of a stored form, checked against its tag and as UTF-8.
Result<SecretText> decrypt_credential(const DeviceKey& key, std::string_view stored);

// None when nothing is stored; the pair; or an error text (one value missing,
// a value that does not decrypt, the device key or the store unusable). Looks
// the device key up (creating it) first, also when nothing is stored.
Result<std::optional<ApiCredentials>> load_credentials();

// Current UTC time in Unix milliseconds (on the clock seam).
std::int64_t now_unix_ms();

// Stores a key pair: trims both, encrypts each under the device key with its
// own nonce, records the save time and saves "settings.json".
Status store_api_keys(std::string_view api_key, std::string_view api_secret);

// What the settings panel shows of the stored pair; both empty when none.
struct ApiKeyInfo {
    std::optional<std::string> maskedKey;
    std::optional<std::int64_t> savedAt;
};
Result<ApiKeyInfo> api_key_info();

// "••••" followed by the last four characters of the key (all when shorter).
std::string mask_api_key(std::string_view api_key);

// The three keys of "settings.json" that belong to the stored pair.
const std::vector<std::string>& credential_store_keys();
// Removes the pair from `file` (in memory, not saved); answers how many of the
// three keys were present.
std::size_t remove_credentials(shell::StoreFile& file);

// Makes every earlier copy of the stored pair useless, wherever it lies:
//  1. the device key is replaced by a new random one, so that no cipher text
//     made before (in "settings.json", its ".bak" and ".corrupto" copies, the
//     temporary file of an interrupted save, a backup the user made) decrypts
//     any more; a failure to replace it is logged and the next steps still run;
//  2. the pair is removed from the last good copy "settings.json.bak", so that
//     a damaged "settings.json" restored from it brings nothing back.
// Replacing the key first means a crash in between leaves nothing readable.
// "settings.json" itself is the caller's (delete_stored_credentials,
// reset_all).
void forget_credential_copies();

// Removes the pair everywhere: forget_credential_copies, then the three keys
// from "settings.json", which is saved. Answers the count removed from it.
Result<std::size_t> delete_stored_credentials();

}  // namespace halvorix::store
