// The fake exchange as a program, for demos and black-box runs:
//
//   fake_exchange_server [--port N] [--ca-file PATH] [--api-key K] [--api-secret S] [--market-seed N]
//                        [--balance ASSET=AMOUNT ...] [--load N] [--still 1]
//
// Serves REST and the stream (wss://127.0.0.1:N/ws) as a whole venue: a
// scripted market (a random walk per pair, fixed by the seed) with candles,
// tickers and books that agree with it, and an account that trades, with its
// private stream (see demo_venue.hpp, also for the /__fake/ control paths).
// Prints the origin, the stream address and the CA file, then serves until
// SIGINT or SIGTERM. Point a client at it with SSL_CERT_FILE=<ca file>.
//
// --load N: the benchmarks' market instead of the demo's (DemoVenue::load_options):
// N synthetic pairs more in the catalogue, every pair ticking 10 times a second,
// books 100 levels deep a side rewritten by every increment.
// --still 1: after its first tick the market stands still and pushes nothing
// (a connected window with nothing to show: the idle benchmark).
#include "fake_exchange/demo_venue.hpp"
#include "fake_exchange/fake_exchange.hpp"
#include "fake_exchange/private_stream.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace {

int usage() {
    std::cerr << "uso: fake_exchange_server [--port N] [--ca-file RUTA] [--api-key K] [--api-secret S] [--market-seed N] [--balance ACTIVO=IMPORTE ...] [--load N] [--still 1]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    halvorix::fake::FakeExchangeOptions options;
    std::filesystem::path ca_file;
    halvorix::fake::VenueOptions venue = halvorix::fake::DemoVenue::default_options();
    bool balances_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--port") {
            const long p = std::strtol(value.c_str(), nullptr, 10);
            if (p < 0 || p > 65535) return usage();
            options.port = static_cast<std::uint16_t>(p);
        } else if (arg == "--ca-file") {
            ca_file = value;
        } else if (arg == "--api-key") {
            options.api_key = value;
        } else if (arg == "--api-secret") {
            options.api_secret = value;
        } else if (arg == "--market-seed") {
            venue.market.seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--load") {
            const long n = std::strtol(value.c_str(), nullptr, 10);
            if (n < 0 || n > 500) return usage();
            const auto seed = venue.market.seed;
            const bool still = venue.market.still;
            auto balances = venue.balances;
            venue = halvorix::fake::DemoVenue::load_options(static_cast<std::size_t>(n));
            venue.market.seed = seed;
            venue.market.still = still;
            venue.balances = balances;
        } else if (arg == "--still") {
            if (value != "0" && value != "1") return usage();
            venue.market.still = value == "1";
        } else if (arg == "--balance") {
            const auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0) return usage();
            if (!balances_given) venue.balances.clear();
            balances_given = true;
            venue.balances[value.substr(0, eq)] = std::strtod(value.c_str() + eq + 1, nullptr);
        } else {
            return usage();
        }
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts

    try {
        halvorix::fake::FakeExchange fake(options);
        std::filesystem::path written = halvorix::fake::FakeExchange::pki().ca_file;
        if (!ca_file.empty()) {
            std::ofstream out(ca_file, std::ios::binary | std::ios::trunc);
            out << halvorix::fake::FakeExchange::pki().ca.cert_pem;
            if (!out) {
                std::cerr << "no se pudo escribir " << ca_file << "\n";
                return 1;
            }
            written = ca_file;
        }
        halvorix::fake::PrivateStream private_stream(fake);
        halvorix::fake::DemoVenue demo(fake, private_stream, venue);
        std::cout << "origin " << fake.origin() << "\n"
                  << "stream " << fake.ws_url() << "\n"
                  << "ca-file " << written.string() << "\n"
                  << std::flush;
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::cerr << "fake_exchange_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
