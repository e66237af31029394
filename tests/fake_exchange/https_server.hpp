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
#include <string_view>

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

// The stream side: WebSocket upgrades on one path of the same port.
enum class WsInKind { Text, Binary, Ping, Pong, Close };
enum class WsUpgrade {
    Accept,
    Refuse,  // answered 503 instead of the opening
    Stall,   // never answered: the connection stays open until the server stops
};

// One open WebSocket connection. Callable from any thread; frames go out in
// call order, one write at a time.
class WsPeer {
public:
    virtual ~WsPeer() = default;
    virtual std::uint64_t id() const = 0;
    virtual void send_text(std::string text) = 0;
    virtual void send_binary(std::string bytes) = 0;
    virtual void send_ping(std::string payload) = 0;
    virtual void send_close() = 0;  // close handshake, code 1000
    virtual void drop() = 0;        // TCP closed without a close frame
};

struct WsHooks {
    std::string path = "/ws";
    // Null: upgrades are answered like any other request. Given the opening
    // request's target (path and query).
    std::function<WsUpgrade(std::string_view target)> upgrade;
    std::function<void(std::shared_ptr<WsPeer>)> opened;
    // Every frame the client sends, control frames included.
    std::function<void(const std::shared_ptr<WsPeer>&, WsInKind, std::string)> frame;
    std::function<void(const std::shared_ptr<WsPeer>&)> closed;
};

struct ServerHooks {
    std::function<ServerReply(ServerRequest)> handle;
    WsHooks ws;
    // Asked for every accepted connection: true leaves it without a TLS
    // handshake until the client goes or the server stops.
    std::function<bool()> stall_handshake;
    // Told of every accepted TCP connection, and of its end (the server's
    // side of the socket closed).
    std::function<void()> on_accept;
    std::function<void()> on_close;
    // Accepted sockets send at once (TCP_NODELAY), as real servers' do; with
    // `nagle` they keep Nagle's algorithm, and the first answer on a new
    // connection then waits for the client's delayed acknowledgement of the
    // session tickets sent after the handshake (for comparisons only).
    bool nagle = false;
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
