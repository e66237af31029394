#pragma once
// A text that holds a secret (a decrypted API key or secret). Its bytes are
// overwritten (OPENSSL_cleanse) whenever the text lets go of them: when it is
// destroyed, assigned over, moved from or wiped, so no freed buffer keeps a
// copy for a core file or a later allocation to find. Copies are each wiped
// in turn; keep as few as the work needs.

#include <openssl/crypto.h>

#include <string>
#include <string_view>
#include <utility>

namespace halvorix::store {

// Overwrites every byte `s` owns (its whole capacity, the bytes of a short
// text kept inside the object included) and empties it.
inline void wipe_string(std::string& s) noexcept {
    s.resize(s.capacity());  // within the capacity: no new buffer
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

class SecretText {
public:
    SecretText() = default;
    SecretText(std::string_view text) : s_(text) {}
    SecretText(const char* text) : s_(text) {}
    SecretText(const std::string& text) : s_(text) {}
    // Takes the text's buffer; what the source still holds is wiped.
    explicit SecretText(std::string&& text) : s_(std::move(text)) { wipe_string(text); }
    SecretText(const SecretText& o) : s_(o.s_) {}
    SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
    SecretText& operator=(const SecretText& o) {
        if (this != &o) {
            wipe();
            s_ = o.s_;
        }
        return *this;
    }
    SecretText& operator=(SecretText&& o) noexcept {
        if (this != &o) {
            wipe();
            s_ = std::move(o.s_);
            o.wipe();
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    void wipe() noexcept { wipe_string(s_); }

    const std::string& str() const { return s_; }
    operator std::string_view() const { return s_; }
    const char* data() const { return s_.data(); }
    std::size_t size() const { return s_.size(); }
    bool empty() const { return s_.empty(); }
    bool operator==(std::string_view o) const { return std::string_view(s_) == o; }

private:
    std::string s_;
};

}  // namespace halvorix::store
