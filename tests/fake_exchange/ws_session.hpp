#pragma once
// Between the fake's two Beast translation units: the HTTPS server hands an
// accepted WebSocket upgrade (its TLS stream and the opening request) to the
// stream side. Included by https_server.cpp and ws_session.cpp only.

#include "fake_exchange/https_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace halvorix::fake {

// Completes the opening and serves the connection until it ends.
boost::asio::awaitable<void> run_ws_session(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                                            boost::beast::http::request<boost::beast::http::string_body> request,
                                            WsHooks& hooks);

}  // namespace halvorix::fake
