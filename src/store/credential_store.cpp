/*
 * Keeps a pair of credential texts encrypted in the settings file and hands them back decrypted.
 * Saving trims the pair, gets the device key from the backend in use (creating it when missing),
 * encrypts both values and saves the file; loading follows the same path backwards. Sealing runs
 * the same cipher code under a key that stays inside the process. Deleting replaces the device key
 * first, then strips the backup copy, then the settings file. The application handle must be set
 * before the settings file can be opened. Where both locks are needed, the pair lock is taken
 * before the key-creation lock.
 */
#include "store/credential_store.hpp"

#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "shell/store.hpp"
#include "store/device_key.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <random>

namespace halvorix::store {
namespace {

// ---- small text helpers ---------------------------------------------------

// Overwrites a text that held a secret before it is released.
void wipe(std::string& s) { wipe_string(s); }

// Holds a reference, so the guard must be declared after the string it covers. It wipes whatever
// the string holds when the scope ends, on early error returns too.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { wipe(s); }
};

std::string to_hex(const std::uint8_t* data, std::size_t n) {
    return text::hex_encode(std::string_view(reinterpret_cast<const char*>(data), n));
}

// Answers -1 for a bad character, because 0 is the value of a real digit. For 'b' the result is 98
// - 97 + 10 = 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes hexadecimal digits of either case. The error text names the fault
// and its position, never the input (it may be a secret).
Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    // Checked first so that the loop can read text[i + 1] without a bounds test. Empty text passes
    // and gives an empty vector.
    if (text.size() % 2 != 0) return err("número impar de dígitos hexadecimales");
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            // The pairs decoded so far may be part of a key, so they are cleared before the buffer
            // is freed.
            OPENSSL_cleanse(out.data(), out.size());
            // The high digit is tested first, so the position is that of the first bad character:
            // "a0g1" reports 2 and "a01g" reports 3.
            return err(fmt::format("carácter no hexadecimal en la posición {}", hi < 0 ? i : i + 1));
        }
        out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

// Decodes one UTF-8 sequence at `i`; answers its length, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included). `cp` receives the scalar value.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    // Bytes are read as unsigned; a plain char may be negative from 0x80 up, which would upset the
    // comparisons and shifts below.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    if (c0 < 0x80) { cp = c0; return 1; }
    std::size_t len;
    // The smallest value that really needs `len` bytes. It exposes overlong forms: C0 80 decodes
    // to 0, which is below 0x80, and is refused.
    char32_t min;
    if ((c0 & 0xE0) == 0xC0) { len = 2; cp = c0 & 0x1F; min = 0x80; }
    else if ((c0 & 0xF0) == 0xE0) { len = 3; cp = c0 & 0x0F; min = 0x800; }
    else if ((c0 & 0xF8) == 0xF0) { len = 4; cp = c0 & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is refused here, before its missing bytes would be
    // read.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts with cp = 3 and becomes 3 × 64 + 41 =
        // 233, U+00E9.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Steps from one sequence to the next and stops at the first malformed one. Empty text counts as
// valid.
bool is_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Reports the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a
// later failure is not explained by a stale entry.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "error desconocido de OpenSSL";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Lets the smart pointer free the context on each return path of the cipher functions, which have
// many early exits.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// ---- application handle --------------------------------------------------

struct HandleCell {
    std::mutex mu;
    std::optional<shell::AppHandle> handle;
};
// A function-local static is built on first use and thread-safely, so the cell does not depend on
// the initialisation order of other globals.
HandleCell& handle_cell() {
    static HandleCell cell;
    return cell;
}

constexpr std::string_view kNotInitialised = "El store no está inicializado";

// Works on a copy of the handle, so the cell's lock is already released while the file is being
// opened.
Result<std::shared_ptr<shell::StoreFile>> open_settings() {
    auto handle = store_app_handle();
    if (!handle) return err(std::string(kNotInitialised));
    return handle->stores().open(kSettingsFile);
}

// A stored credential value: a JSON text, anything else counts as absent.
std::optional<std::string> stored_text(const shell::StoreFile& file, std::string_view key) {
    auto v = file.get(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// ---- device key ----------------------------------------------------------

// Serialises the creation of a missing key, so that two first uses in this
// process cannot each store a key (the later would replace the earlier, and
// whatever was encrypted under the earlier could no longer be read).
std::mutex& creation_mutex() {
    static std::mutex mu;
    return mu;
}

// Held while a pair is encrypted and written, and while the pair is deleted
// and the device key replaced: a save never encrypts under a key that a
// delete is about to throw away.
std::mutex& pair_write_mutex() {
    static std::mutex mu;
    return mu;
}

// Takes the secret by value so that the guard wipes this function's own copy. Whitespace around
// the digits is tolerated; any other stray character makes the key count as corrupt.
Result<DeviceKey> decode_device_key(std::string secret) {
    WipeOnExit wipe_secret{secret};
    auto bytes = from_hex(text::trim_unicode(secret));
    if (!bytes) return err(fmt::format("la clave del dispositivo está corrupta: {}", bytes.error()));
    auto& raw = *bytes;
    // 64 digits give the required 32 bytes. 62 valid digits would decode without error to 31 bytes
    // and are refused here.
    if (raw.size() != kDeviceKeyBytes) {
        OPENSSL_cleanse(raw.data(), raw.size());
        return err(fmt::format("la clave del dispositivo debe tener {} bytes", kDeviceKeyBytes));
    }
    std::array<std::uint8_t, kDeviceKeyBytes> arr;
    // DeviceKey takes a fixed-size array, so the bytes pass through `arr`. Both temporary buffers
    // are cleared once copied, leaving the bytes in `key`, which clears itself.
    std::copy(raw.begin(), raw.end(), arr.begin());
    OPENSSL_cleanse(raw.data(), raw.size());
    DeviceKey key(arr);
    OPENSSL_cleanse(arr.data(), arr.size());
    return key;
}

// Error text of a look-up that found no usable answer, or none when the
// outcome is Found / NotFound.
std::optional<std::string> lookup_failure(const DeviceKeyLookup& l) {
    switch (l.outcome) {
        case DeviceKeyLookup::Outcome::Unavailable:
            return fmt::format("no se pudo abrir el almacén de credenciales del sistema: {}", l.error);
        case DeviceKeyLookup::Outcome::ReadFailed:
            return fmt::format("no se pudo leer la clave del dispositivo del almacén del SO: {}", l.error);
        // Found and NotFound are both usable answers, and the callers must tell them apart:
        // device_key creates a missing key, while replace_device_key leaves it missing.
        default:
            return std::nullopt;
    }
}

// A new random device key, written over the stored one; answers whether one
// was replaced. Without a stored key nothing is written: nothing can have
// been encrypted under a key that does not exist.
Result<bool> replace_device_key() {
    // Fetched once, so that the look-up and the write reach the same backend even if another one
    // is installed in between.
    auto backend = device_key_backend();
    // Shared with the creation path of device_key. The mutex is not recursive, so device_key must
    // not be called while it is held.
    std::lock_guard lk(creation_mutex());
    DeviceKeyLookup current = backend->lookup();
    WipeOnExit wipe_old{current.secret};
    if (auto e = lookup_failure(current)) return err(std::move(*e));
    // The old secret is not decoded, so a corrupt stored text is replaced as well.
    if (current.outcome != DeviceKeyLookup::Outcome::Found) return false;
    std::array<std::uint8_t, kDeviceKeyBytes> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        OPENSSL_cleanse(raw.data(), raw.size());
        return err(fmt::format("no se pudo generar la clave del dispositivo: {}", openssl_error()));
    }
    std::string hex = to_hex(raw.data(), raw.size());
    OPENSSL_cleanse(raw.data(), raw.size());
    WipeOnExit wipe_hex{hex};
    if (Status st = backend->store(hex); !st) return Error{st.error()};
    return true;
}

// Removes the pair's keys from the last good copy of "settings.json" (a copy
// that does not read as an object is left to the key replacement).
void strip_backup_copy(const std::filesystem::path& settings_path) {
    std::filesystem::path bak = settings_path;
    // Appends to the whole name, giving "settings.json.bak"; replacing the extension would give
    // "settings.bak".
    bak += ".bak";
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link under this name is skipped just
    // like a missing file.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(bak, ec))) return;
    auto text = shell::read_regular_file(bak);
    if (!text) {
        log::warn(kLogTarget, "no se pudo leer {}: {}", bak.filename().string(), text.error());
        return;
    }
    auto parsed = json::parse_strict(*text);
    if (!parsed || !parsed->json().is_object()) return;
    nlohmann::json copy = std::move(*parsed).release();
    std::size_t removed = 0;
    // erase answers 0 or 1 for each key. A total of 0 means the copy holds none of them, and the
    // file is then not rewritten.
    for (const auto& k : credential_store_keys()) removed += copy.erase(k);
    if (removed == 0) return;
    if (Status w = shell::write_file_atomic(bak, copy.dump(2)); !w)
        log::warn(kLogTarget, "no se pudieron quitar las credenciales de {}: {}", bak.filename().string(), w.error());
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset of memory about to die may be optimised away.
// Copies of a key hold their own bytes, and each clears its own.
DeviceKey::~DeviceKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool set_store_app_handle(shell::AppHandle handle) {
    auto& cell = handle_cell();
    std::lock_guard lk(cell.mu);
    if (cell.handle) return false;
    cell.handle = std::move(handle);
    return true;
}

// Answers a copy made under the lock, so a caller's handle stays its own when the cell is emptied
// later.
std::optional<shell::AppHandle> store_app_handle() {
    auto& cell = handle_cell();
    std::lock_guard lk(cell.mu);
    return cell.handle;
}

void reset_store_app_handle_for_tests() {
    auto& cell = handle_cell();
    std::lock_guard lk(cell.mu);
    cell.handle.reset();
}

// Looks up without the lock first, so the usual case of an existing key never waits for the mutex.
// Only a missing key leads to the locked second look-up and, if it is still missing, to creation.
Result<DeviceKey> device_key() {
    auto backend = device_key_backend();

    DeviceKeyLookup first = backend->lookup();
    // A failed look-up must end here. Treating it as a missing key would write a new one over a
    // key that may exist, and the stored cipher texts could no longer be decrypted.
    if (auto e = lookup_failure(first)) return err(std::move(*e));
    // A stored text that does not decode is answered as an error; it is not replaced by a new key
    // here.
    if (first.outcome == DeviceKeyLookup::Outcome::Found) return decode_device_key(std::move(first.secret));

    std::lock_guard lk(creation_mutex());
    // Another first use may have created the key while this one waited.
    DeviceKeyLookup again = backend->lookup();
    if (auto e = lookup_failure(again)) return err(std::move(*e));
    if (again.outcome == DeviceKeyLookup::Outcome::Found) return decode_device_key(std::move(again.secret));

    std::array<std::uint8_t, kDeviceKeyBytes> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
        return err(fmt::format("no se pudo generar la clave del dispositivo: {}", openssl_error()));
    // The key and its hex text must both be taken from `raw` before the next step clears it.
    DeviceKey key(raw);
    std::string hex = to_hex(raw.data(), raw.size());
    OPENSSL_cleanse(raw.data(), raw.size());
    WipeOnExit wipe_hex{hex};

    // The new key is handed out only after it has been stored. Otherwise values could be encrypted
    // under a key that the next look-up does not find.
    if (Status st = backend->store(hex); !st)
        return err(fmt::format("no se pudo guardar la clave del dispositivo en el sistema: {}", st.error()));
    log::info(kLogTarget, "clave de cifrado del dispositivo generada y guardada en el almacén del SO");
    return key;
}

Result<std::string> encrypt_credential(const DeviceKey& key, std::string_view text) {
    const auto fail = [](std::string why) {
        return err(fmt::format("no se pudieron cifrar las credenciales: {}", why));
    };
    // One EVP update takes an int length; far below GCM's own limit.
    if (text.size() > static_cast<std::size_t>(INT_MAX) - kNonceBytes - kTagBytes)
        return fail("el texto es demasiado largo");

    // One buffer holds all three parts in stored order. A 5-byte text takes 12 + 5 + 16 = 33
    // bytes: nonce at 0, cipher text at 12, tag at 17, and 66 digits once written as hex.
    std::vector<std::uint8_t> out(kNonceBytes + text.size() + kTagBytes);
    std::uint8_t* nonce = out.data();
    std::uint8_t* cipher = nonce + kNonceBytes;
    std::uint8_t* tag = cipher + text.size();
    // GCM loses its protection when a nonce repeats under the same key, so each call draws a new
    // one and a failed draw ends the encryption.
    if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return fail(openssl_error());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error());
    int len = 0;
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are the key and nonce given, since the nonce is read at the length in force.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1)
        return fail(openssl_error());
    // Empty text skips the update and still gets a nonce and a tag, so its stored form is 28 bytes
    // or 56 digits.
    if (!text.empty() &&
        EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1)
        return fail(openssl_error());
    int tail = 0;
    // The tag exists only after the final step. GCM has no padding, so that step adds no bytes and
    // `tail` stays 0.
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) != 1)
        return fail(openssl_error());

    return to_hex(out.data(), out.size());
}

Result<SecretText> decrypt_credential(const DeviceKey& key, std::string_view stored) {
    auto decoded = from_hex(stored);
    if (!decoded) return err(fmt::format("credencial cifrada inválida: {}", decoded.error()));
    const auto& bytes = *decoded;
    // Up to 12 bytes count as incomplete, and 13 to 27 bytes, too short for a tag, get the
    // wrong-key text below. 28 bytes are the shortest accepted form and stand for an empty text.
    if (bytes.size() <= kNonceBytes) return err("credencial cifrada incompleta");

    const Error wrong_key{"no se pudieron descifrar las credenciales (¿clave del dispositivo distinta?)"};
    const std::size_t rest = bytes.size() - kNonceBytes;
    if (rest < kTagBytes) return wrong_key;
    const std::size_t cipher_len = rest - kTagBytes;
    if (cipher_len > static_cast<std::size_t>(INT_MAX)) return wrong_key;

    const std::uint8_t* nonce = bytes.data();
    const std::uint8_t* cipher = nonce + kNonceBytes;
    const std::uint8_t* tag = cipher + cipher_len;

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return wrong_key;
    std::string plain(cipher_len, '\0');
    // The update writes decrypted bytes before the tag has been checked, so the buffer must be
    // wiped on the failure paths too.
    WipeOnExit wipe_plain{plain};
    int len = 0;
    int tail = 0;
    // The chain stops at the first call that fails. The expected tag must be set before the final
    // step, because that step compares it and decides whether the bytes may be used. The cast only
    // satisfies the call's non-const parameter; setting the tag does not modify it.
    const bool ok =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
        (cipher_len == 0 ||
         EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, cipher,
                           static_cast<int>(cipher_len)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            const_cast<std::uint8_t*>(tag)) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) == 1;
    if (!ok) {
        // Empties the error queue, so that this failure does not turn up in a later openssl_error
        // text.
        ERR_clear_error();
        return wrong_key;
    }
    if (!is_utf8(plain)) return err("la credencial descifrada no es UTF-8");
    return SecretText(std::move(plain));
}

Result<std::optional<ApiCredentials>> load_credentials() {
    auto key = device_key();
    if (!key) return Error{key.error()};
    auto file = open_settings();
    if (!file) return Error{file.error()};

    std::optional<std::string> api_key = stored_text(**file, kApiKeyKey);
    std::optional<std::string> api_secret = stored_text(**file, kApiSecretKey);
    // Neither value present is a normal state and gives an empty optional, while just one of them
    // is an error. The save time plays no part in this decision.
    if (!api_key && !api_secret) return std::optional<ApiCredentials>{};
    if (!api_key || !api_secret) return err("Las credenciales guardadas están incompletas");

    // Both values are decrypted before the pair is built, so a failure in either one gives an
    // error and never half a pair.
    auto plain_key = decrypt_credential(*key, *api_key);
    if (!plain_key) return Error{plain_key.error()};
    auto plain_secret = decrypt_credential(*key, *api_secret);
    if (!plain_secret) return Error{plain_secret.error()};
    return std::optional<ApiCredentials>{ApiCredentials{std::move(*plain_key), std::move(*plain_secret)}};
}

std::int64_t now_unix_ms() { return shell::clock().wall_ms(); }

namespace {

// The key the pair is sealed under in memory: random, made once per process,
// never written anywhere.
const DeviceKey& sealing_key() {
    // Concurrent first callers wait for a single initialisation, so sealing and opening work with
    // the same key for the life of the process.
    static const DeviceKey key = [] {
        std::array<std::uint8_t, kDeviceKeyBytes> raw{};
        if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
            std::random_device rd;  // the OS's random source
            for (auto& b : raw) b = static_cast<std::uint8_t>(rd());
        }
        DeviceKey k(raw);
        OPENSSL_cleanse(raw.data(), raw.size());
        return k;
    }();
    return key;
}

}  // namespace

// Does not involve the device key, so a sealed pair can still be opened after the device key has
// been replaced. Each value gets its own nonce, so equal texts give different cipher texts.
Result<SealedCredentials> seal_credentials(const ApiCredentials& pair) {
    auto key = encrypt_credential(sealing_key(), pair.apiKey);
    if (!key) return Error{key.error()};
    auto secret = encrypt_credential(sealing_key(), pair.apiSecret);
    if (!secret) return Error{secret.error()};
    return SealedCredentials{std::move(*key), std::move(*secret)};
}

// Leaves `sealed` unchanged, so the holder can open it again for the next request.
Result<ApiCredentials> open_credentials(const SealedCredentials& sealed) {
    auto key = decrypt_credential(sealing_key(), sealed.apiKey);
    if (!key) return Error{key.error()};
    auto secret = decrypt_credential(sealing_key(), sealed.apiSecret);
    if (!secret) return Error{secret.error()};
    return ApiCredentials{std::move(*key), std::move(*secret)};
}

Status store_api_keys(std::string_view api_key, std::string_view api_secret) {
    const std::string_view key_text = text::trim_unicode(api_key);
    const std::string_view secret_text = text::trim_unicode(api_secret);
    // Tested after trimming, so a value made only of whitespace is refused like an empty one,
    // before the device key is looked up.
    if (key_text.empty() || secret_text.empty()) return err("La API key y el API secret son obligatorios");

    // Taken before the key is fetched and held until the save is done. With the lock taken later,
    // a delete could replace the key in between, and the values would be saved under the discarded
    // one.
    std::lock_guard write_lock(pair_write_mutex());
    auto key = device_key();
    if (!key) return Error{key.error()};
    auto file = open_settings();
    if (!file) return Error{file.error()};

    auto enc_key = encrypt_credential(*key, key_text);
    if (!enc_key) return Error{enc_key.error()};
    (*file)->set(std::string(kApiKeyKey), *enc_key);
    auto enc_secret = encrypt_credential(*key, secret_text);
    if (!enc_secret) return Error{enc_secret.error()};
    (*file)->set(std::string(kApiSecretKey), *enc_secret);
    (*file)->set(std::string(kKeySavedAtKey), now_unix_ms());
    if (Status st = (*file)->save(); !st) return st;

    log::info(kLogTarget, "credenciales de Quon guardadas cifradas en {}", kSettingsFile);
    return {};
}

std::string mask_api_key(std::string_view api_key) {
    // Start offsets of the characters, to keep the last four whole.
    std::vector<std::size_t> starts;
    char32_t cp;
    for (std::size_t i = 0; i < api_key.size();) {
        starts.push_back(i);
        const std::size_t n = utf8_sequence(api_key, i, cp);
        // A malformed byte counts as one character, so the loop moves forward on any input.
        i += n == 0 ? 1 : n;
    }
    // For "abcdefgh" the fourth start from the end is 4, giving "••••efgh". "abc" has too few
    // characters, so `from` is 0 and the whole text follows the dots.
    const std::size_t from = starts.size() > 4 ? starts[starts.size() - 4] : 0;
    return std::string("\u2022\u2022\u2022\u2022").append(api_key.substr(from));
}

// Goes through load_credentials, so both values are decrypted even though only the masked key is
// shown. A pair that cannot be decrypted is therefore reported as an error, not as absent.
Result<ApiKeyInfo> api_key_info() {
    auto creds = load_credentials();
    if (!creds) return Error{creds.error()};
    // With no pair stored the save time stays empty too, even if the file still holds one.
    if (!*creds) return ApiKeyInfo{};

    auto file = open_settings();
    if (!file) return Error{file.error()};
    ApiKeyInfo info;
    info.maskedKey = mask_api_key((*creds)->apiKey);
    if (auto v = (*file)->get(kKeySavedAtKey)) {
        // The JSON library keeps a parsed non-negative integer as unsigned, and is_number_integer
        // is also true for those, so this test must come first. An unsigned value above the signed
        // 64-bit maximum leaves savedAt empty, as does a value that is not an integer.
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                info.savedAt = static_cast<std::int64_t>(u);
        } else if (v->is_number_integer()) {
            info.savedAt = v->get<std::int64_t>();
        }
    }
    (*creds)->apiSecret.wipe();
    return info;
}

// The one list used both for the settings file and for its backup copy, so a key added here is
// removed from both.
const std::vector<std::string>& credential_store_keys() {
    static const std::vector<std::string> keys{std::string(kApiKeyKey), std::string(kApiSecretKey),
                                               std::string(kKeySavedAtKey)};
    return keys;
}

std::size_t remove_credentials(shell::StoreFile& file) { return file.remove_keys(credential_store_keys()); }

namespace {

// The caller must hold the pair lock. It is not taken here because delete_stored_credentials
// already holds it and the mutex is not recursive.
void forget_copies_locked() {
    if (auto replaced = replace_device_key(); !replaced)
        log::warn(kLogTarget, "no se pudo renovar la clave del dispositivo: {}", replaced.error());
    else if (*replaced)
        log::info(kLogTarget, "clave de cifrado del dispositivo renovada: las copias anteriores de las credenciales ya "
                              "no se pueden descifrar");
    // The file is opened only to learn its path; its own contents are not touched here.
    if (auto file = open_settings(); file) strip_backup_copy((*file)->path());
}

}  // namespace

void forget_credential_copies() {
    std::lock_guard write_lock(pair_write_mutex());
    forget_copies_locked();
}

Result<std::size_t> delete_stored_credentials() {
    // Opened before anything is changed, so a settings file that cannot be opened leaves the
    // device key and the backup as they were.
    auto file = open_settings();
    if (!file) return err(fmt::format("no se pudo abrir el almacén: {}", file.error()));
    std::lock_guard write_lock(pair_write_mutex());
    forget_copies_locked();
    // Counts only the settings file, from 0 to 3; keys removed from the backup are not included.
    // The file is saved even when the count is 0.
    const std::size_t removed = remove_credentials(**file);
    if (Status st = (*file)->save(); !st)
        return err(fmt::format("no se pudieron guardar los cambios: {}", st.error()));
    return removed;
}

}  // namespace halvorix::store
