#pragma once
// A small HTTPS/1.1 server on 127.0.0.1 for the fake exchange. Plain
// interface: Beast lives only in https_server.cpp. It runs its own
// io_context on one thread; `handle` is called on that thread.

#include "quon/net/https_client.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace halvorix::fake {

struct ServerRequest {
    std::string method;
    std::string target;  // as sent: path and query
    quon::net::HttpHeaders headers;
    std::string body;
};

struct ServerReply {
    unsigned status = 200;
    quon::net::HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    // Never answer: the connection stays open until the server stops.
    bool stall = false;
    // Bytes written instead of a formed answer, after which the connection
    // is closed (e.g. a body shorter than its Content-Length).
    std::optional<std::string> raw;
};

struct ServerHooks {
    std::function<ServerReply(ServerRequest)> handle;
    // Asked for every accepted connection: true leaves it without a TLS
    // handshake until the server stops.
    std::function<bool()> stall_handshake;
    // Told of every accepted TCP connection.
    std::function<void()> on_accept;
};

class HttpsServer {
public:
    // Listens on 127.0.0.1:`port` (0: an ephemeral port) with the given
    // certificate chain and key. Throws when the port cannot be bound.
    HttpsServer(std::uint16_t port, const std::string& cert_chain_pem, const std::string& key_pem, ServerHooks hooks);
    ~HttpsServer();  // stops and joins
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace halvorix::fake
