/*
 * Supplies the command bodies with control-character escaping for texts and with random UUIDs.
 */
#include "commands/command_util.hpp"

#include "shell/log.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <random>

namespace halvorix::commands {

std::string log_safe(std::string_view text) { return log::escape_controls(text); }

std::string new_uuid_v4() {
    std::array<unsigned char, 16> b{};
    // RAND_bytes reports success with 1; otherwise the loop overwrites all sixteen bytes.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        std::random_device rd;  // the OS's random source
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // These masks fix the version and variant bits: 0xff becomes 0x4f in byte 6 and 0xbf in byte
    // 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string hex;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

}  // namespace halvorix::commands
