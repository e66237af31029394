#pragma once
// A WebSocket-over-TLS client for the exchange's streams.
//
// Plain interface on purpose: Beast and Asio's SSL layer live only in
// ws_client.cpp. TLS is set up as for the HTTPS client: the peer verified
// against the system trust store (plus the CAs of add_trusted_ca_for_testing),
// SNI for host names, the certificate must name the host (an IP SAN for an IP
// literal).
//
// One connection object per socket. Reading: the connection reads the socket
// on its own from the moment it opens and queues what arrives; read() hands
// the next item over. A read is never cancelled by the connection, so taking
// read() out of a wait loses nothing. Writing: send_text, send_pong and close
// may be called from any coroutine; they are queued and written one after
// the other, never two at once.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace halvorix::quon::net {

enum class WsFrameKind {
    Text,
    Binary,
    Ping,   // the peer's ping (the transport also answers it by itself)
    Pong,
    Close,  // the peer's close frame; End follows
    Error,  // the connection broke; `data` holds the error text; nothing follows
    End,    // the stream ended (after a close, or at EOF); nothing follows
};

// The largest message read: the exchange's pushes are a few KiB. A longer
// one ends the connection with an Error (the peer is sent close code 1009)
// before it is read whole.
inline constexpr std::size_t kMaxWsMessageBytes = 2u << 20;

struct WsFrame {
    WsFrameKind kind = WsFrameKind::End;
    std::string data;  // payload (Text, Binary, Ping, Pong, Close reason) or error text
};

class WsConnection;

struct WsConnectResult {
    std::shared_ptr<WsConnection> connection;  // set on success
    bool timed_out = false;                    // the set-up deadline ran out
    std::string error;                         // why it failed (empty on success)
};

class WsConnection {
public:
    // Opens wss://host[:port]/path: TCP, TLS and the WebSocket opening
    // together within `setup_timeout`, measured on the program's clock
    // (shell::clock(), so a test clock drives it). After the opening the
    // connection has no deadline. Runs on a strand of the caller's
    // io_context that no task's cancellation gates, so abort() (and the
    // destructor) close the socket even after the caller's task was
    // cancelled.
    static boost::asio::awaitable<WsConnectResult> connect(std::string url, std::chrono::milliseconds setup_timeout);

    // Closes the socket (without a close handshake) if still open.
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    // The next frame or notice, in arrival order. After Error or End every
    // further call answers End. For one reader at a time.
    boost::asio::awaitable<WsFrame> read();

    // Queue a frame and wait until it was written; the error text when the
    // connection cannot write it.
    boost::asio::awaitable<Status> send_text(std::string text);
    boost::asio::awaitable<Status> send_pong(std::string payload);
    // The close handshake's first half (code 1000); the reader then sees End.
    boost::asio::awaitable<Status> close();

    // Closes the socket now; pending writes fail and the reader sees Error
    // or End. Callable from any thread.
    void abort();

    struct Impl;
    explicit WsConnection(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace halvorix::quon::net
