/*
 * Checks how API credentials are encrypted under a device key, kept in "settings.json", read back,
 * masked and deleted. The fixture tests run against an in-memory key backend, a temporary
 * directory and a manual clock. Saving fetches or creates the device key and writes cipher texts
 * through the app handle's store, and loading takes the same path backwards. The clock, the key
 * backend and the app handle are process-wide, so they must be installed before a store call and
 * reset afterwards. The cipher, mask and secret-text tests need none of that setup, and the last
 * test talks to a real Secret Service when the environment allows it.
 */
#include "store/credential_store.hpp"
#include "store/device_key.hpp"

#include "shell/clock.hpp"
#include "unit/test_app.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <thread>

namespace halvorix {
namespace {

using store::DeviceKeyLookup;
using store::MemoryDeviceKeyBackend;

// Tampered data, data sealed under another key and well-formed garbage all give this one message,
// so a caller cannot tell them apart.
const std::string kWrongKey = "no se pudieron descifrar las credenciales (¿clave del dispositivo distinta?)";
const std::string kKeyCreatedLog = "clave de cifrado del dispositivo generada y guardada en el almacén del SO";

// Builds a predictable key of 32 consecutive byte values, wrapping at 256: key_of(7) holds 0x07 to
// 0x26. Different fills give different keys.
store::DeviceKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> raw;
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(fill + i);
    return store::DeviceKey(raw);
}

// 64 hex digits of key_of(fill), lower-case.
std::string hex_of(std::uint8_t fill) {
    std::string out;
    // The byte formula must stay the same as in key_of, because tests store this text and compare
    // the parsed key with key_of.
    for (std::size_t i = 0; i < 32; ++i) out += fmt::format("{:02x}", static_cast<std::uint8_t>(fill + i));
    return out;
}

// An empty string passes, so a test that needs a full key has to check the length separately.
bool is_lower_hex(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Counts messages equal to the whole line; a message that merely contains it does not count.
std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<shell::ManualClock>(1'767'322'800'123);
        shell::set_clock(clock_);
        store::set_device_key_backend(backend_);
        // The handle cell keeps the first handle it is given, so it has to be emptied before
        // set_store_app_handle can succeed.
        store::reset_store_app_handle_for_tests();
        ASSERT_TRUE(store::set_store_app_handle(app_.handle()));
    }
    // TearDown runs before the members are destroyed, so the global handle is dropped while app_
    // still exists.
    void TearDown() override {
        store::reset_store_app_handle_for_tests();
        store::set_device_key_backend(nullptr);
        shell::set_clock(nullptr);
    }

    // Opens the settings store through the app's own handle, so what a test sets here is what the
    // store functions read next.
    std::shared_ptr<shell::StoreFile> settings() { return *app_.handle().stores().open("settings.json"); }

    std::shared_ptr<shell::ManualClock> clock_;
    std::shared_ptr<MemoryDeviceKeyBackend> backend_ = std::make_shared<MemoryDeviceKeyBackend>();
    // Declared before app_, which is built from its path; members are destroyed in reverse order,
    // so the directory also outlives the app.
    test::TempDir dir_;
    test::TestApp app_{dir_.path()};
};

TEST_F(CredentialStoreTest, DeviceKeyFromTheStoredSecret) {
    struct Case {
        std::string stored;
        std::optional<std::uint8_t> key;  // the key expected, else `error`
        std::string error;
    };
    std::string upper = hex_of(0xa0);
    // Only letters are shifted by 32, since digits sort below 'a'. Fill 0xa0 gives bytes 0xa0 to
    // 0xbf, so every byte has at least one letter to convert.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });
    // Whitespace around the digits is ignored. 62 digits make 31 bytes and 66 make 33, so both
    // fail on length, while 63 digits are reported as an odd count before the length is
    // considered. In the "abcdeg" case the total is still 64, and the 'g' at index 5 is what gets
    // reported, counting from zero.
    const std::vector<Case> cases{
        {hex_of(7), 7, ""},
        {hex_of(7) + "\n", 7, ""},
        {" \t" + hex_of(9) + "\r\n", 9, ""},
        {upper, 0xa0, ""},
        {hex_of(7).substr(0, 62), std::nullopt, "la clave del dispositivo debe tener 32 bytes"},
        {hex_of(7) + "00", std::nullopt, "la clave del dispositivo debe tener 32 bytes"},
        {hex_of(7).substr(0, 63), std::nullopt,
         "la clave del dispositivo está corrupta: número impar de dígitos hexadecimales"},
        {"abcdeg" + hex_of(7).substr(6), std::nullopt,
         "la clave del dispositivo está corrupta: carácter no hexadecimal en la posición 5"},
        {"", std::nullopt, "la clave del dispositivo debe tener 32 bytes"},
    };
    // The secret changes on every pass and the result follows it, so device_key() must read the
    // backend on each call and not cache an earlier key.
    for (const auto& c : cases) {
        backend_->set_secret(c.stored);
        auto key = store::device_key();
        if (c.key) {
            ASSERT_TRUE(key.ok()) << c.stored << ": " << key.error();
            EXPECT_TRUE(*key == key_of(*c.key)) << c.stored;
        } else {
            ASSERT_FALSE(key.ok()) << c.stored;
            EXPECT_EQ(key.error(), c.error) << c.stored;
        }
    }
    EXPECT_EQ(backend_->store_count(), 0u) << "a stored key, even a broken one, is never replaced";
}

// Each fault is cleared before the next is injected, because opening comes before reading and
// reading before storing; a fault left in place would hide the later ones. The backend's own text
// is appended to a prefix that names the failed step.
TEST_F(CredentialStoreTest, CredentialStoreFailures) {
    backend_->fail_open("sin bus de sesión");
    EXPECT_EQ(store::device_key().error(), "no se pudo abrir el almacén de credenciales del sistema: sin bus de sesión");
    backend_->fail_open(std::nullopt);

    backend_->fail_read("colección bloqueada");
    EXPECT_EQ(store::device_key().error(), "no se pudo leer la clave del dispositivo del almacén del SO: colección bloqueada");
    EXPECT_EQ(store::load_credentials().error(),
              "no se pudo leer la clave del dispositivo del almacén del SO: colección bloqueada");
    backend_->fail_read(std::nullopt);

    // With no secret in the backend, device_key() goes on to create one, which is how the store
    // fault is reached.
    backend_->fail_store("permiso denegado");
    EXPECT_EQ(store::device_key().error(), "no se pudo guardar la clave del dispositivo en el sistema: permiso denegado");
    EXPECT_FALSE(backend_->secret().has_value());
}

TEST_F(CredentialStoreTest, FirstUseCreatesTheKeyOnceAndLoadsNothing) {
    // The capture has to start before the first load, since that call logs the key's creation.
    test::LogCapture logs;
    auto first = store::load_credentials();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_FALSE(first->has_value());
    ASSERT_TRUE(backend_->secret().has_value());
    // 32 key bytes are written as two hex digits each.
    EXPECT_EQ(backend_->secret()->size(), 64u);
    EXPECT_TRUE(is_lower_hex(*backend_->secret()));

    // The second load finds the stored key, so both the store count and the number of creation
    // messages stay at one.
    auto second = store::load_credentials();
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(backend_->store_count(), 1u);
    EXPECT_EQ(count_of(logs.messages(), kKeyCreatedLog), 1u);
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.message.find(*backend_->secret()), std::string::npos) << "the key must never be logged";
        if (l.message == kKeyCreatedLog) {
            EXPECT_EQ(l.target, "halvorix::store");
        }
    }
}

TEST_F(CredentialStoreTest, ConcurrentFirstUsesCreateOneKey) {
    // A slow lookup widens the gap between finding no key and storing one, which makes it likely
    // that unsynchronised callers would each create their own.
    backend_->set_lookup_delay(std::chrono::microseconds(500));
    constexpr int kThreads = 16;
    // Releases all threads together so that their first lookups overlap.
    std::barrier start(kThreads);
    std::vector<std::optional<store::DeviceKey>> keys(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto k = store::device_key();
            // Each thread writes only its own slot of a vector that is already full size, so no
            // lock is needed and the results are read after the joins.
            if (k) keys[i] = *k;
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(backend_->store_count(), 1u);
    // The first pass asserts that keys[0] holds a value, so later passes can dereference it.
    for (const auto& k : keys) {
        ASSERT_TRUE(k.has_value());
        EXPECT_TRUE(*k == *keys[0]);
    }
}

TEST(CredentialCipher, RoundTripWithFreshNonces) {
    const auto key = key_of(1);
    for (const std::string& text : {std::string(), std::string("mx0vglBq3f"), std::string("clé ñ \xF0\x9F\x94\x91"),
                                   std::string(300, 'k')}) {
        auto a = store::encrypt_credential(key, text);
        auto b = store::encrypt_credential(key, text);
        ASSERT_TRUE(a.ok() && b.ok());
        // The output is hex of the text plus 28 extra bytes: a 12-byte nonce in front and 16 more
        // that include the tag at the end. A 10-byte text therefore gives 2 * (10 + 28) = 76
        // digits, and the empty text still gives 56.
        EXPECT_EQ(a->size(), 2 * (text.size() + 28)) << text;
        EXPECT_TRUE(is_lower_hex(*a));
        EXPECT_NE(*a, *b) << "every encryption draws a new nonce";
        // The first 24 digits are the 12-byte nonce. Comparing them alone shows that the nonce
        // itself differs, not just something after it.
        EXPECT_NE(a->substr(0, 24), b->substr(0, 24));
        EXPECT_EQ(store::decrypt_credential(key, *a).value(), text);
        EXPECT_EQ(store::decrypt_credential(key, *b).value(), text);
    }
}

TEST(CredentialCipher, DecryptFailures) {
    const auto key = key_of(1);
    const std::string good = store::encrypt_credential(key, "secreto").value();
    std::string tampered_tag = good;
    // Swapping between '0' and '1' guarantees a changed digit that is still valid hex, so the
    // failure comes from authentication and not from decoding.
    tampered_tag.back() = tampered_tag.back() == '0' ? '1' : '0';
    std::string tampered_text = good;
    // Digits 0 to 23 are the nonce, so index 26 is the high digit of the second cipher text byte.
    tampered_text[26] = tampered_text[26] == '0' ? '1' : '0';
    std::string upper = good;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });

    // 24 digits decode to the nonce alone and count as incomplete, while 40 digits (20 bytes)
    // already get as far as the key check. Surrounding whitespace is not trimmed here, unlike in
    // the stored device key: one added newline makes the count odd, and a space on each side keeps
    // it even but fails at position 0. The last two cases decrypt correctly but hold invalid
    // UTF-8, the second being an encoded surrogate.
    const std::vector<std::pair<std::string, std::string>> cases{
        {std::string(24, 'a'), "credencial cifrada incompleta"},
        {"", "credencial cifrada incompleta"},
        {std::string(40, 'a'), kWrongKey},
        {std::string(56, 'a'), kWrongKey},
        {tampered_tag, kWrongKey},
        {tampered_text, kWrongKey},
        {store::encrypt_credential(key_of(2), "secreto").value(), kWrongKey},
        {good.substr(1), "credencial cifrada inválida: número impar de dígitos hexadecimales"},
        {"abc" + std::string("x") + good.substr(4), "credencial cifrada inválida: carácter no hexadecimal en la posición 3"},
        {good + "\n", "credencial cifrada inválida: número impar de dígitos hexadecimales"},
        {" " + good + " ", "credencial cifrada inválida: carácter no hexadecimal en la posición 0"},
        {store::encrypt_credential(key, "\xFF\xFE").value(), "la credencial descifrada no es UTF-8"},
        {store::encrypt_credential(key, "\xED\xA0\x80").value(), "la credencial descifrada no es UTF-8"},
    };
    for (const auto& [stored, text] : cases) {
        auto r = store::decrypt_credential(key, stored);
        ASSERT_FALSE(r.ok()) << stored;
        EXPECT_EQ(r.error(), text) << stored;
    }
    EXPECT_EQ(store::decrypt_credential(key, upper).value(), "secreto") << "either letter case decodes";
}

TEST_F(CredentialStoreTest, LoadCases) {
    // This first call creates the device key, so the next line reads back the same key that
    // load_credentials will use.
    ASSERT_TRUE(store::device_key().ok());
    const auto key = store::device_key().value();
    const std::string enc_key = store::encrypt_credential(key, "clave-api").value();
    const std::string enc_secret = store::encrypt_credential(key, "secreto-api").value();
    const std::string foreign = store::encrypt_credential(key_of(3), "secreto-api").value();

    using J = nlohmann::json;
    // When `error` is empty the expected result depends on api_key: a text means the full pair,
    // anything else means nothing stored.
    struct Case {
        const char* what;
        std::optional<J> api_key, api_secret;
        std::optional<std::string> error;  // else the pair (or none when nothing stored)
    };
    // A value that is not a text counts as absent: one text beside a number is incomplete, but
    // null beside 42 is the same as nothing stored. In the last case both values are bad and the
    // API key's error is the one reported, so the key is decrypted before the secret.
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
        {"both stored", J(enc_key), J(enc_secret), std::nullopt},
        {"only the key", J(enc_key), std::nullopt, "Las credenciales guardadas están incompletas"},
        {"only the secret", std::nullopt, J(enc_secret), "Las credenciales guardadas están incompletas"},
        {"secret is a number", J(enc_key), J(42), "Las credenciales guardadas están incompletas"},
        {"neither is a text", J(nullptr), J(42), std::nullopt},
        {"secret under another key", J(enc_key), J(foreign), kWrongKey},
        {"key not hex", J("zz"), J(foreign), "credencial cifrada inválida: carácter no hexadecimal en la posición 0"},
    };
    for (const auto& c : cases) {
        auto file = settings();
        // Removes what the previous case stored, because a case sets only the entries it has.
        file->clear();
        if (c.api_key) file->set("quon_api_key", *c.api_key);
        if (c.api_secret) file->set("quon_api_secret", *c.api_secret);
        auto r = store::load_credentials();
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what;
        } else if (c.api_key && c.api_key->is_string()) {
            ASSERT_TRUE(r.ok() && r->has_value()) << c.what;
            EXPECT_EQ((*r)->apiKey, "clave-api");
            EXPECT_EQ((*r)->apiSecret, "secreto-api");
        } else {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
            EXPECT_FALSE(r->has_value()) << c.what;
        }
    }
}

TEST_F(CredentialStoreTest, WithoutTheHandleTheKeyIsStillLookedUpFirst) {
    store::reset_store_app_handle_for_tests();
    EXPECT_EQ(store::load_credentials().error(), "El store no está inicializado");
    // The key was created even though the load failed, which proves the lookup comes before the
    // handle check.
    EXPECT_EQ(backend_->store_count(), 1u);
    EXPECT_EQ(store::store_api_keys("k", "s").error(), "El store no está inicializado");
    EXPECT_EQ(store::api_key_info().error(), "El store no está inicializado");
    // Deletion puts its own prefix before the shared message; the other calls return it bare.
    EXPECT_EQ(store::delete_stored_credentials().error(), "no se pudo abrir el almacén: El store no está inicializado");
}

TEST_F(CredentialStoreTest, HandleCellKeepsTheFirst) {
    test::TempDir other_dir;
    test::TestApp other{other_dir.path()};
    EXPECT_FALSE(store::set_store_app_handle(other.handle()));
    // Comparing contexts shows that the refused call left the first app's handle in place.
    EXPECT_EQ(store::store_app_handle()->context(), app_.handle().context());
}

TEST_F(CredentialStoreTest, SaveShowAndDelete) {
    // Surrounding whitespace is trimmed before encryption, including the no-break space U+00A0,
    // which an ASCII-only trim would leave in the secret.
    ASSERT_TRUE(store::store_api_keys("  mx2mehZiVaDk1329\n", "\u00A0s3cr3t-Valor ").ok());

    // On disk: three keys, cipher texts only, each value with its own nonce.
    const std::string on_disk = test::read_file(dir_.path() / "settings.json");
    EXPECT_EQ(on_disk.find("mx0vgl"), std::string::npos);
    EXPECT_EQ(on_disk.find("s3cr3t"), std::string::npos);
    auto file = settings();
    // The saved time is the installed clock's wall time, which nothing in this test advances.
    EXPECT_EQ(file->get("quon_key_saved_at")->get<std::int64_t>(), 1'767'322'800'123);
    const std::string enc_key = file->get("quon_api_key")->get<std::string>();
    const std::string enc_secret = file->get("quon_api_secret")->get<std::string>();
    // The trimmed key has 16 characters, and the 28 bytes of nonce and tag come on top: 88 digits
    // in all.
    EXPECT_EQ(enc_key.size(), 2 * (16 + 28));
    EXPECT_NE(enc_key.substr(0, 24), enc_secret.substr(0, 24));

    auto loaded = store::load_credentials();
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ((*loaded)->apiKey, "mx2mehZiVaDk1329");
    EXPECT_EQ((*loaded)->apiSecret, "s3cr3t-Valor");

    auto info = store::api_key_info();
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->maskedKey, "\u2022\u2022\u2022\u20221234");
    EXPECT_EQ(info->savedAt, 1'767'322'800'123);

    // savedAt is given only for a JSON integer that fits 64 signed bits.
    using J = nlohmann::json;
    // Negative integers are accepted. 2^63 is one more than the largest signed 64-bit value, so it
    // is dropped and not wrapped, and a number in quotes is not converted.
    const std::vector<std::pair<J, std::optional<std::int64_t>>> saved_at{
        {J(-5), -5}, {J(1.5), std::nullopt}, {J("1767322800123"), std::nullopt},
        {J(std::uint64_t{1} << 63), std::nullopt}, {J(nullptr), std::nullopt}};
    for (const auto& [value, expected] : saved_at) {
        file->set("quon_key_saved_at", value);
        EXPECT_EQ(store::api_key_info()->savedAt, expected) << value.dump();
    }

    auto removed = store::delete_stored_credentials();
    ASSERT_TRUE(removed.ok());
    // The count is of entries present, whatever they hold: the loop above left the saved time as
    // JSON null and it is still counted.
    EXPECT_EQ(*removed, 3u);
    EXPECT_FALSE(store::load_credentials()->has_value());
    auto empty_info = store::api_key_info();
    EXPECT_FALSE(empty_info->maskedKey.has_value());
    EXPECT_FALSE(empty_info->savedAt.has_value());
    // Deleting again is not an error; it reports zero entries.
    EXPECT_EQ(*store::delete_stored_credentials(), 0u);
    EXPECT_TRUE(backend_->secret().has_value()) << "deleting the keys leaves the device key";
    // Reads the file itself, to show that the removal reached the disk and not only the open
    // store.
    EXPECT_EQ(test::read_file(dir_.path() / "settings.json").find("quon_"), std::string::npos);
}

// Forgetting the copies replaces a device key that exists (what it encrypted
// no longer decrypts), creates none where there was none, and still strips the
// last good copy of "settings.json" when the key cannot be replaced.
TEST_F(CredentialStoreTest, ForgettingCopiesReplacesTheDeviceKey) {
    store::forget_credential_copies();
    EXPECT_EQ(backend_->store_count(), 0u);
    EXPECT_FALSE(backend_->secret().has_value());

    backend_->set_secret(hex_of(7));
    // Sealed under the old key, so that it can show below that the replacement makes existing
    // cipher texts unreadable.
    const std::string sealed = *store::encrypt_credential(key_of(7), "s3cr3t");
    store::forget_credential_copies();
    ASSERT_TRUE(backend_->secret().has_value());
    EXPECT_NE(*backend_->secret(), hex_of(7));
    EXPECT_TRUE(is_lower_hex(*backend_->secret()));
    // device_key() now returns the replacement, and the old cipher text fails with it.
    EXPECT_EQ(store::decrypt_credential(*store::device_key(), sealed).error(), kWrongKey);

    const auto bak = dir_.path() / "settings.json.bak";
    // The backup mixes credential entries with an unrelated preference, which has to survive the
    // stripping.
    test::write_file(bak, R"({"quon_api_key":"aa","preferences":{"a":1},"quon_api_secret":"bb","quon_key_saved_at":1})");
    backend_->fail_store("colección bloqueada");
    test::LogCapture logs;
    // The failed replacement is only logged, and the backup is cleaned all the same.
    store::forget_credential_copies();
    EXPECT_EQ(count_of(logs.messages(), "no se pudo renovar la clave del dispositivo: colección bloqueada"), 1u);
    EXPECT_EQ(nlohmann::json::parse(test::read_file(bak)), nlohmann::json::parse(R"({"preferences":{"a":1}})"));
}

// Reports whether the text occurs anywhere in the n bytes. The cast matters where char is signed:
// a byte such as 0xC3 would otherwise compare as negative and never match.
bool holds(const unsigned char* bytes, std::size_t n, std::string_view text) {
    return std::search(bytes, bytes + n, text.begin(), text.end(),
                       [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }) != bytes + n;
}

// A secret text overwrites every byte it held when it lets go of them: wiped,
// destroyed (a short text lives inside the object), moved from, or built
// from a string it takes over.
TEST(SecretText, BytesAreOverwrittenWhenDropped) {
    // The two lengths cover both kinds of storage: 9 characters fit inside a typical string
    // object, while 76 need a heap buffer.
    for (const std::string& text : {std::string("k3y-short"), std::string(64, 's') + "-long-secret"}) {
        store::SecretText wiped(text);
        const char* buffer = wiped.data();
        // Pointer and capacity are taken before the wipe so that the scan covers the whole buffer,
        // including bytes past the current length.
        const std::size_t capacity = wiped.str().capacity();
        wiped.wipe();
        EXPECT_TRUE(wiped.empty());
        EXPECT_EQ(wiped.data(), buffer) << "the buffer is kept, overwritten";
        EXPECT_FALSE(holds(reinterpret_cast<const unsigned char*>(buffer), capacity, text)) << text;

        // Building the object in a raw byte array lets the test look at its bytes after a move or
        // destruction. Nothing destroys such an object automatically, so the destructor is called
        // by hand.
        alignas(store::SecretText) unsigned char from[sizeof(store::SecretText)];
        auto* source = new (from) store::SecretText(text);
        store::SecretText moved(std::move(*source));
        EXPECT_EQ(moved, text);
        // Checked before the destructor runs, so the move itself must have cleared the source.
        EXPECT_FALSE(holds(from, sizeof from, text)) << "moved from: " << text;
        source->~SecretText();

        alignas(store::SecretText) unsigned char destroyed[sizeof(store::SecretText)];
        auto* held = new (destroyed) store::SecretText(text);
        held->~SecretText();
        EXPECT_FALSE(holds(destroyed, sizeof destroyed, text)) << "destroyed: " << text;

        // A moved-from string is still a valid object, so its data() and capacity() can be used to
        // scan what it kept.
        std::string taken = text;
        store::SecretText owner(std::move(taken));
        EXPECT_EQ(owner, text);
        EXPECT_FALSE(holds(reinterpret_cast<const unsigned char*>(taken.data()), taken.capacity(), text)) << text;
    }
}

// The pair a long-lived holder keeps is sealed under this process's own key:
// no plain text in it, a fresh nonce each time, and it opens to the pair.
TEST(SealedCredentials, HoldNoPlainTextAndOpenToThePair) {
    const store::ApiCredentials pair{"mx2mehZiVaDk1329", "s3cr3t-Valor-0123456789"};
    auto sealed = store::seal_credentials(pair);
    ASSERT_TRUE(sealed) << sealed.error();
    auto again = store::seal_credentials(pair);
    ASSERT_TRUE(again);
    // The same pair sealed twice gives different texts, as each sealing draws its own nonce.
    EXPECT_NE(sealed->apiSecret, again->apiSecret);
    for (const std::string& held : {sealed->apiKey, sealed->apiSecret}) {
        EXPECT_EQ(held.find("mx0vgl"), std::string::npos);
        EXPECT_EQ(held.find("s3cr3t"), std::string::npos);
    }
    auto opened = store::open_credentials(*sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->apiKey, "mx2mehZiVaDk1329");
    EXPECT_EQ(opened->apiSecret, "s3cr3t-Valor-0123456789");

    store::SealedCredentials altered = *sealed;
    // Index 30 lies past the 24 nonce digits, in the fourth byte of the cipher text. Damage to the
    // secret alone is enough to make the whole pair fail to open.
    altered.apiSecret[30] = altered.apiSecret[30] == '0' ? '1' : '0';
    EXPECT_EQ(store::open_credentials(altered).error(), kWrongKey);
}

// Values are judged after trimming, so one made only of whitespace is refused like an empty one;
// the ideographic space U+3000 counts as whitespace too.
TEST_F(CredentialStoreTest, SaveRefusesBlankValues) {
    for (const auto& [k, s] : std::vector<std::pair<std::string, std::string>>{{"", "s"}, {"k", " \t\n"}, {"\u3000", "s"}})
        EXPECT_EQ(store::store_api_keys(k, s).error(), "La API key y el API secret son obligatorios");
    // The refusal comes before any write, so not even the saved time is left behind.
    EXPECT_TRUE(settings()->keys().empty());
}

// The mask starts with four bullets whatever the key's length, so it does not reveal how long the
// key is. Characters are counted, not bytes: the last case has 13 bytes but four characters and is
// shown whole, as any key of four or fewer is.
TEST(CredentialMask, LastFourCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"abcdefgh", "\u2022\u2022\u2022\u2022efgh"},
        {"abc", "\u2022\u2022\u2022\u2022abc"},
        {"", "\u2022\u2022\u2022\u2022"},
        {"xx\u00F1and\u00FA", "\u2022\u2022\u2022\u2022and\u00FA"},
        {"k\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", "\u2022\u2022\u2022\u2022k\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91"},
    };
    for (const auto& [key, masked] : cases) EXPECT_EQ(store::mask_api_key(key), masked) << key;
}

// The real Secret Service, in a throwaway keyring: scripts/with-keyring.sh
// starts one and sets HALVORIX_TEST_KEYRING. Without it the test never runs,
// so it cannot touch the keyring of the developer's own session.
TEST(SecretService, DeviceKeyIsCreatedOnceAndReadBack) {
    const char* flag = std::getenv("HALVORIX_TEST_KEYRING");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!flag || std::string(flag) != "1" || !bus || !*bus)
        GTEST_SKIP() << "needs the throwaway keyring of scripts/with-keyring.sh";

    auto backend = store::make_secret_service_backend(std::chrono::seconds(20));
    DeviceKeyLookup before = backend->lookup();
    // Unavailable and ReadFailed stop the test here; past this point the key was either found or
    // is known to be absent.
    ASSERT_NE(before.outcome, DeviceKeyLookup::Outcome::Unavailable) << before.error;
    ASSERT_NE(before.outcome, DeviceKeyLookup::Outcome::ReadFailed) << before.error;
    if (before.outcome == DeviceKeyLookup::Outcome::Found) {
        // A second run in the same keyring: start again from no key.
        SecretSchema schema{};
        schema.name = "com.halvorix.app.CredentialsKey";
        // With this flag libsecret ignores the schema name and matches items by their attributes
        // alone.
        schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        GError* e = nullptr;
        // The first nullptr is the optional cancellable; the last one ends the variadic list of
        // attribute names and values and must not be dropped.
        secret_password_clear_sync(&schema, nullptr, &e, "service", "com.halvorix.app", "user", "credentials-key",
                                   nullptr);
        // The streamed text is evaluated only when the assertion fails, so e->message is not read
        // while `e` is null.
        ASSERT_EQ(e, nullptr) << e->message;
        ASSERT_EQ(backend->lookup().outcome, DeviceKeyLookup::Outcome::NotFound);
    }

    store::set_device_key_backend(backend);
    test::LogCapture logs;
    // The same race as with the in-memory backend, now against the real service: every thread must
    // end up with one shared key.
    constexpr int kThreads = 6;
    std::barrier start(kThreads);
    std::vector<std::optional<store::DeviceKey>> keys(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto k = store::device_key();
            if (k)
                keys[i] = *k;
            else
                errors[i] = k.error();
        });
    }
    for (auto& t : threads) t.join();
    // There is no fixture to clean up here, so the global backend is reset before the assertions,
    // any of which may leave the test early.
    store::set_device_key_backend(nullptr);

    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(keys[i].has_value()) << errors[i];
        EXPECT_TRUE(*keys[i] == *keys[0]);
    }
    EXPECT_EQ(count_of(logs.messages(), kKeyCreatedLog), 1u);
    for (const auto& l : logs.lines()) {
        // The unlocked login keyring takes the key: no fall-back to the
        // session collection, which would forget it at log-out.
        EXPECT_NE(l.level, log::Level::Warn) << l.message;
    }

    // Asks the backend directly, so this sees the stored text and not a key already parsed by
    // device_key().
    DeviceKeyLookup after = backend->lookup();
    ASSERT_EQ(after.outcome, DeviceKeyLookup::Outcome::Found) << after.error;
    EXPECT_EQ(after.secret.size(), 64u);
    EXPECT_TRUE(is_lower_hex(after.secret));

    // The key read back from the keyring opens what the created one sealed.
    store::set_device_key_backend(backend);
    auto again = store::device_key();
    store::set_device_key_backend(nullptr);
    ASSERT_TRUE(again.ok()) << again.error();
    const std::string sealed = store::encrypt_credential(*keys[0], "secreto").value();
    EXPECT_EQ(store::decrypt_credential(*again, sealed).value(), "secreto");
    // Reading the existing key logs no second creation.
    EXPECT_EQ(count_of(logs.messages(), kKeyCreatedLog), 1u);
}

}  // namespace
}  // namespace halvorix
