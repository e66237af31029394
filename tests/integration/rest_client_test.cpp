// The HTTPS client and the REST layer against the fake exchange on loopback.

#include "fake_exchange/fake_exchange.hpp"
#include "quon/net/https_client.hpp"
#include "quon/net/ws_client.hpp"
#include "quon/rest/rest_common.hpp"
#include "rate_limit/rate_limit.hpp"
#include "shell/clock.hpp"
#include "shell/log.hpp"
#include "shell/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvorix;
using namespace halvorix::quon;
using fake::FakeExchange;
using net::HttpMethod;

// If the coroutine throws, co_spawn still has to hand its handler a default-made value next to the
// exception. Wrapping the result in an optional gives it an empty one, so T itself needs no
// default constructor.
template <class T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> a) {
    co_return std::optional<T>(co_await std::move(a));
}

// Runs one awaitable to its end on a fresh io_context in this thread.
template <class T>
T run(boost::asio::awaitable<T> a) {
    // The context lives for one call only, so whatever the awaitable leaves on it ends when this
    // function returns. Tests that look at kept connections therefore drive a context of their
    // own.
    boost::asio::io_context ioc;
    std::optional<T> out;
    boost::asio::co_spawn(ioc, boxed(std::move(a)), [&](std::exception_ptr e, std::optional<T> v) {
        // The exception leaves through ioc.run() into the calling test, so the dereference of out
        // below is reached only after a normal completion.
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    ioc.run();
    return std::move(*out);
}

// The fake's own CA is added as an extra root, without which its certificate would be refused. The
// check is an EXPECT because the ASSERT macros return without a value and so compile only in void
// functions.
std::shared_ptr<const net::HttpsClient> client_with_deadline(std::chrono::milliseconds deadline) {
    net::HttpClientOptions options;
    options.total_timeout = deadline;
    options.extra_ca_pem = FakeExchange::pki().ca.cert_pem;
    auto client = net::HttpsClient::create(options);
    EXPECT_TRUE(client.ok()) << client.error();
    return client.value();
}

// Each call goes through run() and so gets its own io_context. A transport failure comes back as
// an error in the Result, while an HTTP error status is still a response.
Result<net::HttpResponse> get(const net::HttpsClient& client, std::string url) {
    net::HttpRequest request;
    request.url = std::move(url);
    return run(client.send(std::move(request)));
}

// The signed-call steps with a given key pair (the stored credentials are
// another module's business).
Result<json::StrictValue> signed_call(HttpMethod method, std::string path, rest::Params params, std::string key,
                                      std::string secret) {
    net::HttpRequest request;
    request.method = method;
    // The parameters are moved into the signed URL, but path is only read, because the label
    // passed to send_request below needs it again.
    request.url = rest::build_signed_url(path, secret, std::move(params));
    rest::set_api_key_header(request, key);
    auto response = run(rest::send_request(std::move(request), std::string(net::method_name(method)) + " " + path));
    // Without a response there is nothing to parse, so the transport text is passed on as it is.
    // Once there is a response, read_json_response decides between a value and an error.
    if (!response) return err(response.error());
    return rest::read_json_response(response.value());
}

// The base URL, the rate-limit state, the clock offset and the clock are shared by the whole
// process, so each test starts and ends by resetting what it may have changed. GoogleTest builds a
// new fixture per test, which gives each test its own fake exchange with fresh counters.
class RestAgainstFake : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake is a member and so is already constructed when SetUp runs, which is why its
        // origin can be asked for here.
        rest::set_rest_base_url_for_testing(fake.origin());
        rate_limit::reset_for_tests();
    }
    void TearDown() override {
        // TearDown runs before the fake is destroyed. The cool-down is cleared here as well as in
        // SetUp, so that a 429 provoked in one test cannot block requests in a later test that
        // does not use this fixture.
        rate_limit::reset_for_tests();
        rest::set_rest_base_url_for_testing("");
        rest::clock_offset_ms.store(0);
        shell::set_clock(nullptr);
    }
    FakeExchange fake;
};

TEST_F(RestAgainstFake, SignedRequestIsVerifiedByTheExchange) {
    // check_signed yields a refusal reply when the request does not verify, and nothing when it
    // does. The 200 below is therefore proof that the signature matched what the fake computed.
    fake.route("GET", "/api/v3/echo", [this](const fake::FakeRequest& r) {
        if (auto refused = fake.check_signed(r)) return std::move(*refused);
        return fake::json_reply(200, R"({"ok":true})");
    });
    // The note value mixes characters that must be percent-encoded (space, @, colon and a two-byte
    // UTF-8 letter) with the four unreserved marks that must stay as they are. The key carries a
    // leading space and a trailing newline, which have to be gone by the time the header is sent.
    auto echoed = signed_call(HttpMethod::Get, "/api/v3/echo", {{"note", "a b@c:ñ-._~"}, {"symbol", "BTCUSDT"}},
                              " fake-api-key\n", "fake-api-secret");
    ASSERT_TRUE(echoed.ok()) << echoed.error();

    auto created = signed_call(HttpMethod::Post, "/api/v3/userDataStream", {}, "fake-api-key", "fake-api-secret");
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string listen_key = created->json().at("listenKey").get<std::string>();
    EXPECT_EQ(fake.listen_keys().count(listen_key), 1u);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(*requests[0].header("x-quon-apikey"), "fake-api-key");
    // rfind with position 0 tests for a prefix. The comparison stops at "timestamp=" because the
    // value after it changes with each run. The caller's parameters come first, followed by
    // recvWindow and timestamp.
    EXPECT_EQ(requests[0].query.rfind("note=a%20b%40c%3A%C3%B1-._~&symbol=BTCUSDT&recvWindow=5000&timestamp=", 0), 0u)
        << requests[0].query;
    EXPECT_EQ(requests[1].method, "POST");
    // With no parameters from the caller, just the three added ones remain. The signature comes
    // last because it is computed over what precedes it.
    ASSERT_EQ(requests[1].params.size(), 3u);
    EXPECT_EQ(requests[1].params[0].first, "recvWindow");
    EXPECT_EQ(requests[1].params[1].first, "timestamp");
    EXPECT_EQ(requests[1].params[2].first, "signature");

    // Closing the key the POST created must leave the fake's set empty, which shows that the
    // listenKey parameter arrived unchanged.
    auto closed = signed_call(HttpMethod::Delete, "/api/v3/userDataStream", {{"listenKey", listen_key}},
                              "fake-api-key", "fake-api-secret");
    ASSERT_TRUE(closed.ok()) << closed.error();
    EXPECT_TRUE(fake.listen_keys().empty());
}

TEST_F(RestAgainstFake, TheExchangeRefusesWrongSignaturesKeysAndTimestamps) {
    // Each of the three cases spoils one thing and keeps the rest right, so the error code tells
    // which check refused it. Here the key is known but the signature was made with another
    // secret.
    auto wrong_secret = signed_call(HttpMethod::Get, "/api/v3/userDataStream", {}, "fake-api-key", "other-secret");
    ASSERT_FALSE(wrong_secret.ok());
    EXPECT_EQ(wrong_secret.error(), "Signature for this request is not valid. (código 700002)");

    auto wrong_key = signed_call(HttpMethod::Get, "/api/v3/userDataStream", {}, "other-key", "fake-api-secret");
    ASSERT_FALSE(wrong_key.ok());
    EXPECT_EQ(wrong_key.error(), "Api key info invalid (código 10072)");

    // The offset is added to the local time when signing, so the timestamp is 10,000 ms old on
    // arrival. That is outside the 5,000 ms recvWindow although key and signature are right.
    // TearDown sets the offset back to 0.
    rest::clock_offset_ms.store(-10'000);
    auto stale = signed_call(HttpMethod::Get, "/api/v3/userDataStream", {}, "fake-api-key", "fake-api-secret");
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), "Timestamp for this request is outside of the recvWindow. (código 700003)");
}

TEST_F(RestAgainstFake, AStalledServerTimesOutAtTheDeadline) {
    const auto client = client_with_deadline(std::chrono::milliseconds(300));
    // The first pass lets the TLS handshake finish and stalls the answer; the second stalls the
    // handshake itself. Both must give the same text, because one deadline covers the whole
    // exchange and not each stage separately.
    for (bool stall_handshake : {false, true}) {
        fake.set_stall_requests(!stall_handshake);
        fake.set_stall_handshakes(stall_handshake);
        const auto start = std::chrono::steady_clock::now();
        auto r = get(*client, fake.origin() + "/api/v3/time?secret=abc&signature=0123");
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.ok());
        // Comparing the whole text also shows that nothing of the URL, whose query holds a secret
        // and a signature, gets into the error.
        EXPECT_EQ(r.error(), "la petición HTTP superó el tiempo límite (300 ms)");
        // The lower bound shows that the deadline ended the request and not some earlier failure.
        // The upper bound is ten times the deadline, to leave room for a loaded machine.
        EXPECT_GE(elapsed, std::chrono::milliseconds(300));
        EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    }
}

TEST_F(RestAgainstFake, TransportFailureTextsNeverCarryTheAddress) {
    fake.set_stall_requests(true);
    net::HttpRequest request;
    request.url = rest::build_signed_url("/api/v3/account", "fake-api-secret", {{"symbol", "BTCUSDT"}});
    // This overload takes the client, so the test can use a 200 ms deadline. The label also
    // contains the path, so the checks below require that the label stays out of the error text
    // too.
    auto r = run(rest::send_request(client_with_deadline(std::chrono::milliseconds(200)), request, "GET /api/v3/account"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().find("signature"), std::string::npos);
    EXPECT_EQ(r.error().find("timestamp"), std::string::npos);
    EXPECT_EQ(r.error().find("/api/v3"), std::string::npos);
}

// A request in flight when its task is cancelled is ended at once and its
// socket closed; nothing of it waits for a deadline that would never run.
TEST_F(RestAgainstFake, ACancelledRequestClosesItsSocket) {
    // The directory iterator holds a descriptor of its own while it counts, so each result is one
    // too high. Only differences between two counts are used, where that cancels out.
    auto fds = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    // The predicate is asked once more after the loop, so the result reflects the state at the end
    // even when the time ran out during a sleep.
    auto eventually = [](auto pred) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return pred();
    };
    net::HttpClientOptions options;  // no deadline: only the cancellation can end it
    options.extra_ca_pem = FakeExchange::pki().ca.cert_pem;
    auto client = net::HttpsClient::create(options);
    ASSERT_TRUE(client.ok()) << client.error();

    shell::Runtime runtime(2);
    runtime.start();
    fake.set_stall_requests(true);
    bool answered = false;
    // The lambda captures nothing and takes the client and URL by value, because a coroutine
    // copies its parameters into its frame but not the closure's captures. The flag is a reference
    // to the test's local variable, which is set only if send() comes back.
    auto body = [](std::shared_ptr<const net::HttpsClient> c, std::string url, bool& answered) -> boost::asio::awaitable<void> {
        net::HttpRequest request;
        request.url = std::move(url);
        auto r = co_await c->send(std::move(request));
        answered = true;
    };
    auto task = runtime.spawn("stalled_request", body(client.value(), fake.origin() + "/api/v3/time", answered));
    // Cancelling before the request has reached the fake would test a cancelled connect instead.
    // The wait makes sure that the client is already waiting for an answer.
    ASSERT_TRUE(fake.wait_for_requests(1, std::chrono::seconds(10)));
    EXPECT_EQ(fake.open_sockets(), 1u);
    // Descriptors that are not loopback sockets to the fake (the resolver's
    // own ones stay with the io_context): a socket of ours that outlived its
    // peer at the fake would show here.
    auto others = [&] { return static_cast<long>(fds()) - 2 * static_cast<long>(fake.open_sockets()); };
    // Both ends of a connection live in this process, hence the factor of two. With 20 descriptors
    // and one open connection the baseline is 18. Once both ends are closed the count is 18 - 0,
    // but a client end left open would give 19.
    const long baseline = others();
    task.cancel();
    EXPECT_TRUE(eventually([&] { return fake.open_sockets() == 0; }));
    EXPECT_TRUE(eventually([&] { return others() == baseline; })) << others() << " vs " << baseline;
    EXPECT_TRUE(eventually([&] { return task.finished(); }));
    // The flag is read only after the task has finished, so the runtime's threads can no longer
    // write it. False means that cancellation ended the coroutine inside send() and did not
    // deliver an error as a result.
    EXPECT_FALSE(answered);
}

// Requests to one origin share a kept connection; a connection the server
// closed while it waited is passed over; an answer that ends the connection
// is not kept; and nothing outlives the io_context the requests ran on.
TEST_F(RestAgainstFake, ConnectionsAreKeptPerOriginAndRetiredWhenClosed) {
    auto client = client_with_deadline(std::chrono::seconds(10));
    const std::string time_url = fake.origin() + "/api/v3/time";
    auto eventually = [](auto pred) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return pred();
    };
    {
        boost::asio::io_context ioc;
        auto sequence = [](std::shared_ptr<const net::HttpsClient> c, std::string url,
                           FakeExchange& fake) -> boost::asio::awaitable<void> {
            // A transport failure becomes status 0, which no HTTP response has, so a failed
            // request shows up in the EXPECT_EQ lines as a wrong status.
            auto one = [&](HttpMethod m) -> boost::asio::awaitable<unsigned> {
                net::HttpRequest request;
                request.method = m;
                request.url = url;
                auto r = co_await c->send(std::move(request));
                co_return r ? r->status : 0u;
            };
            // The requests run one after another, so each finds the connection the previous one
            // gave back.
            for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await one(HttpMethod::Get), 200u);
            EXPECT_EQ(fake.connections(), 1u);

            // The server answers and closes without saying so: the kept
            // connection is found closed and a fresh one is made.
            fake::FakeReply closing;
            // HTTP/1.1 connections persist unless a header says otherwise, so this reply gives the
            // client no reason to drop the connection. The reply still travels over the first
            // connection, which is why the count below stays at 1.
            closing.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
            fake.script("/api/v3/time", closing);
            EXPECT_EQ(co_await one(HttpMethod::Get), 200u);
            EXPECT_EQ(fake.connections(), 1u);
            const auto closed_by_server = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The sleep blocks the only thread that runs ioc, so the client cannot react to the
            // close while it waits. It has to discover the dead connection when the next request
            // picks it up.
            while (fake.open_sockets() != 0 && std::chrono::steady_clock::now() < closed_by_server)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(co_await one(HttpMethod::Get), 200u);
            EXPECT_EQ(fake.connections(), 2u);

            // "Connection: close" from the server: the next request opens anew.
            fake.script("/api/v3/time", fake::json_reply(200, "{}"));
            fake::FakeReply last = fake::json_reply(200, "{}");
            last.headers.emplace_back("Connection", "close");
            // The two scripted replies are served in order. The plain one and the closing one both
            // use the second connection, and only the third request below opens another, which
            // takes the count from 2 to 3.
            fake.script("/api/v3/time", last);
            EXPECT_EQ(co_await one(HttpMethod::Get), 200u);
            EXPECT_EQ(co_await one(HttpMethod::Get), 200u);
            EXPECT_EQ(fake.connections(), 2u);
            EXPECT_EQ(co_await one(HttpMethod::Get), 200u);
            EXPECT_EQ(fake.connections(), 3u);
        };
        boost::asio::co_spawn(ioc, sequence(client, time_url, fake), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        ioc.run();
        // This has to be checked while ioc still exists, because destroying it at the end of the
        // block closes the kept connection. The check after the block expects exactly that.
        EXPECT_TRUE(eventually([&] { return fake.open_sockets() == 1; }));  // the kept one
    }
    EXPECT_TRUE(eventually([&] { return fake.open_sockets() == 0; }));
}

// The exchange's side of a connection sends without Nagle's delay, as a real
// server's does: its first answer follows the session tickets it sends right
// after the handshake, and with Nagle's algorithm that answer waited for the
// client's delayed acknowledgement of them (some 20 ms on every new
// connection). Found from this process's descriptors: the accepted socket is
// the one whose ends are the client socket's ends swapped.
TEST_F(RestAgainstFake, AcceptedConnectionsSendWithoutNagleDelay) {
    // A plain TCP connection is enough, since the option is looked up on the accepted socket and
    // no TLS bytes are needed.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    // The ASSERT macros return from the test at once, so the descriptor is closed by a destructor
    // and not by a call at the end.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{client};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(fake.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    sockaddr_in mine{}, peer{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len), 0);
    // getsockname wrote the actual length into len, so it is set again before the next call reads
    // it as the buffer size.
    len = sizeof peer;
    ASSERT_EQ(::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &len), 0);

    auto accepted_nodelay = [&]() -> std::optional<int> {
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            int fd = -1;
            const std::string name = e.path().filename().string();
            // Names that are not numbers are skipped, and so is the client's own socket, since the
            // search is for the other end of the connection.
            if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{} || fd == client) continue;
            sockaddr_in a{}, b{};
            socklen_t la = sizeof a, lb = sizeof b;
            // Descriptors that are not sockets fail here. A listening socket passes this call but
            // has no peer, so the getpeername call below drops it.
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 || a.sin_family != AF_INET) continue;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
            // If the client is at port 40000 and the fake at 8443, the accepted socket has 8443 as
            // its own port and 40000 as its peer's. Both sides of each comparison are in network
            // byte order, so no conversion is needed.
            if (a.sin_port != peer.sin_port || b.sin_port != mine.sin_port) continue;
            int on = 0;
            socklen_t lo = sizeof on;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &lo) != 0) return std::nullopt;
            return on;
        }
        return std::nullopt;
    };
    std::optional<int> nodelay;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The kernel can complete connect() before the server has called accept(), so the accepted
    // descriptor may not exist yet and the search is repeated for up to 10 seconds.
    while (!(nodelay = accepted_nodelay()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(nodelay.has_value()) << "the accepted socket was not found";
    EXPECT_NE(*nodelay, 0);
}

TEST(HttpsTrust, UntrustedOrMisnamedCertificatesAreRefusedBeforeAnyRequest) {
    struct Case {
        fake::FakeCertificate certificate;
        std::string host;
        std::string why;  // what the text says of the certificate
    };
    // A certificate from an unknown issuer gives the same reason whichever host is used. For a
    // wrong name the reason depends on whether the URL held an IP address or a host name, so both
    // forms are tried.
    const std::vector<Case> cases = {
        {fake::FakeCertificate::Untrusted, "127.0.0.1", "unable to get local issuer certificate"},
        {fake::FakeCertificate::Untrusted, "localhost", "unable to get local issuer certificate"},
        {fake::FakeCertificate::WrongHost, "127.0.0.1", "no corresponde al nombre del servidor: IP address mismatch"},
        {fake::FakeCertificate::WrongHost, "localhost", "no corresponde al nombre del servidor: hostname mismatch"},
    };
    const auto client = client_with_deadline(std::chrono::seconds(5));
    for (const auto& c : cases) {
        fake::FakeExchangeOptions options;
        options.certificate = c.certificate;
        // The certificate is chosen when the fake is constructed, so each case needs a server of
        // its own.
        FakeExchange fake(options);
        auto r = get(*client, "https://" + c.host + ":" + std::to_string(fake.port()) + "/api/v3/time");
        ASSERT_FALSE(r.ok()) << c.host;
        EXPECT_NE(r.error().find("certificado del servidor no válido"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
        // A count of zero shows that the client gave up during the handshake, before any request,
        // with its headers and query, was sent.
        EXPECT_EQ(fake.request_count(), 0u);
    }
    // The same client accepts the right certificate by name and by IP.
    FakeExchange good;
    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto r = get(*client, "https://" + host + ":" + std::to_string(good.port()) + "/api/v3/time");
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, 200u);
    }
}

// The stream side names a misnamed certificate the same way.
TEST(HttpsTrust, AStreamToAMisnamedServerSaysTheNameDoesNotMatch) {
    fake::FakeExchangeOptions options;
    options.certificate = fake::FakeCertificate::WrongHost;
    FakeExchange fake(options);
    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto r = run(net::WsConnection::connect("wss://" + host + ":" + std::to_string(fake.port()) + "/ws",
                                                std::chrono::seconds(5)));
        // connect() reports failure through a null connection and an error text in the same
        // struct, unlike the REST side's Result.
        EXPECT_EQ(r.connection, nullptr);
        EXPECT_NE(r.error.find("no corresponde al nombre del servidor"), std::string::npos) << r.error;
    }
    // The handshake failed both times, so the fake's stream side must not have counted a
    // connection.
    EXPECT_EQ(fake.stream().connections(), 0u);
}

// Black-box runs trust the fake through OpenSSL's own SSL_CERT_FILE, which
// the client's default verify paths honour.
TEST(HttpsTrust, TheStandardCertificateFileVariableIsHonoured) {
    const auto file = std::filesystem::temp_directory_path() / "halvorix-rest-client-test-ca.pem";
    auto pki = std::make_shared<const fake::TestPki>(fake::make_test_pki("Other test CA", file));
    fake::FakeExchangeOptions options;
    // The server presents a certificate from the separate test CA, not from the shared one that
    // the other tests add as an extra root. Only the file named in the variable can make it
    // acceptable.
    options.certificate = fake::FakeCertificate::Untrusted;
    options.untrusted_pki = pki;
    FakeExchange other(options);

    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    // The options are left at their defaults, so no extra CA is passed. The variable and the file
    // are both gone before the request is made, so this also requires that the certificates are
    // read during create().
    auto client = net::HttpsClient::create({});
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(file);
    ASSERT_TRUE(client.ok()) << client.error();
    auto r = get(*client.value(), other.origin() + "/api/v3/time");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200u);
}

TEST_F(RestAgainstFake, TooManyRequestsStartsTheCooldownAndTheNextCallIsRefused) {
    fake::FakeReply limited = fake::error_reply(429, -1003, "Too many requests");
    limited.headers.emplace_back("Retry-After", "120");
    fake.script("/api/v3/time", limited);

    auto first = run(rest::public_get_json("/api/v3/time", {}));
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error(),
              "Quon ha limitado las peticiones de esta cuenta (HTTP 429 Too Many Requests): no se enviará nada más "
              "durante 120 s.");
    const auto remaining = rate_limit::cooldown_remaining();
    ASSERT_TRUE(remaining.has_value());
    // Some of the 120 seconds has already passed when this is read, so the check allows up to one
    // second of it.
    EXPECT_GT(*remaining, std::chrono::seconds(119));

    auto second = run(rest::public_get_json("/api/v3/time", {}));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().rfind("Quon ha limitado temporalmente las peticiones de esta cuenta: espera ", 0), 0u)
        << second.error();
    // The second call got its refusal locally. The fake saw only the first request, and the text
    // above is the client's own.
    EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(RestAgainstFake, ACutBodyOnTooManyRequestsStillStartsTheCooldown) {
    fake::FakeReply cut;
    // The header promises 100 body bytes, but only the 8 bytes of {"code": follow before the
    // connection ends. The status and Retry-After arrived whole, so the cool-down must start
    // although the body cannot be read.
    cut.raw = "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 90\r\nContent-Length: 100\r\n\r\n{\"code\":";
    fake.script("/api/v3/time", cut);
    auto r = run(rest::public_get_json("/api/v3/time", {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("no se pudo leer la respuesta de Quon: ", 0), 0u) << r.error();
    const auto remaining = rate_limit::cooldown_remaining();
    ASSERT_TRUE(remaining.has_value());
    EXPECT_GT(*remaining, std::chrono::seconds(89));
}

TEST_F(RestAgainstFake, AControlCharacterInAHeaderValueSendsNothing) {
    net::HttpRequest request;
    request.url = rest::build_signed_url("/api/v3/userDataStream", "fake-api-secret", {});
    // Trimming takes off the outer spaces but leaves the newline in the middle, which would split
    // the header in two if it were sent.
    rest::set_api_key_header(request, "  fake-api\nkey  ");
    auto r = run(rest::send_request(std::move(request), "POST /api/v3/userDataStream"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "petición HTTP no válida: el valor de la cabecera x-quon-apikey contiene un carácter de control");
    // Zero connections shows that the value is checked before the client connects, not just before
    // it writes the request.
    EXPECT_EQ(fake.connections(), 0u);
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(RestAgainstFake, BodiesOverTheLimitAreReadingErrors) {
    fake.route("GET", "/api/v3/big", [](const fake::FakeRequest&) {
        return fake::json_reply(200, "[" + std::string(4096, ' ') + "]");
    });
    net::HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(5);
    options.body_limit = 1024;
    options.extra_ca_pem = FakeExchange::pki().ca.cert_pem;
    auto client = net::HttpsClient::create(options);
    ASSERT_TRUE(client.ok());
    // The body is 4,098 bytes, 4,096 spaces and two brackets, against a limit of 1,024. The Result
    // is still ok and the problem sits in body_error, so a caller can tell an unreadable body from
    // a request that got no response.
    auto r = get(*client.value(), fake.origin() + "/api/v3/big");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->body_error.has_value());
    EXPECT_EQ(*r->body_error, "la respuesta supera el límite de 1024 bytes");
}

TEST_F(RestAgainstFake, ClockOffsetFollowsTheExchangeAndWarnsOnce) {
    std::mutex mu;
    std::vector<std::string> warnings;
    // The callback refers to local variables of this test, so the outputs are cleared below before
    // those variables go out of scope.
    log::add_output([&](const log::Record& r) {
        std::lock_guard lock(mu);
        if (r.level == log::Level::Warn && r.target == rest::kLogTarget) warnings.emplace_back(r.message);
    });
    // Whether the warning was already given is remembered for the whole process, so an earlier
    // measurement could otherwise use up the one expected here.
    rest::reset_clock_skew_warning_for_testing();

    struct Step {
        std::int64_t skew;
        std::size_t warnings_after;
    };
    // The first skew of 5,000 ms raises the warning. The later steps change the size and sign of
    // the skew, and the count must stay at 1.
    for (const Step step : {Step{5000, 1}, Step{-3000, 1}, Step{0, 1}}) {
        fake.set_clock_skew_ms(step.skew);
        // The exchange reads its clock somewhere inside the round trip and
        // the offset is taken against the round trip's midpoint, so the
        // error is at most half the round trip (plus whole-ms rounding),
        // however long a loaded machine makes it.
        const std::int64_t t0 = shell::clock().wall_ms();
        auto offset = run(rest::measure_clock_offset());
        const std::int64_t t1 = shell::clock().wall_ms();
        ASSERT_TRUE(offset.ok()) << offset.error();
        // With a round trip of 10 ms the tolerance is 10 / 2 + 2 = 7 ms, so a skew of 5,000
        // accepts offsets from 4,993 to 5,007.
        EXPECT_NEAR(static_cast<double>(*offset), static_cast<double>(step.skew), (t1 - t0) / 2.0 + 2.0)
            << "round trip " << (t1 - t0) << " ms";
        EXPECT_EQ(rest::clock_offset_ms.load(), *offset);
        std::lock_guard lock(mu);
        EXPECT_EQ(warnings.size(), step.warnings_after);
    }
    log::clear_outputs();
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0].rfind("el reloj del PC va ", 0), 0u) << warnings[0];

    // A measurement that fails keeps the last offset.
    const auto kept = rest::clock_offset_ms.load();
    // The body is valid JSON but serverTime is a string, so it is the reading of the field that
    // fails and not the parsing.
    fake.script("/api/v3/time", fake::json_reply(200, R"({"serverTime":"soon"})"));
    auto failed = run(rest::measure_clock_offset());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("respuesta inesperada de Quon: ", 0), 0u) << failed.error();
    EXPECT_EQ(rest::clock_offset_ms.load(), kept);
}

// A wait for the request slot comes before the round trip, not inside it:
// with the clock still while the request is out, the offset is exactly the
// exchange's time minus the time of sending, however long the wait was.
TEST_F(RestAgainstFake, ClockOffsetLeavesOutTheWaitForARequestSlot) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<shell::ManualClock>(1'767'322'800'000);
    shell::set_clock(clock);
    // A cool-down that ends 4 s from now: the slot is granted only then.
    (void)rate_limit::note_rate_limited(60);
    // The cool-down was set to 60 s and the clock moves on 56 s, which leaves the 4 s that sent_at
    // is built on.
    clock->advance(56s);
    // The request should leave and return at sent_at, so the midpoint is sent_at and the offset
    // 700. If the wait counted as part of the round trip, the midpoint would fall 2,000 ms earlier
    // and the offset would come out as 2,700.
    const std::int64_t sent_at = clock->wall_ms() + 4'000;
    const std::int64_t true_offset = 700;
    fake.script("/api/v3/time",
                fake::json_reply(200, R"({"serverTime":)" + std::to_string(sent_at + true_offset) + "}"));

    boost::asio::io_context ioc;
    std::optional<Result<std::int64_t>> offset;
    boost::asio::co_spawn(ioc, boxed(rest::measure_clock_offset()),
                          [&](std::exception_ptr e, std::optional<Result<std::int64_t>> r) {
                              if (e) std::rethrow_exception(e);
                              offset = std::move(r);
                          });
    std::chrono::milliseconds waited{0};
    // The context is stepped by hand because manual time moves only when the test advances it. A
    // sleeper means the code is waiting for the slot, so time advances; otherwise one handler runs
    // and the clock stands still.
    while (!offset) {
        if (clock->sleepers() > 0) {
            EXPECT_EQ(fake.request_count(), 0u) << "sent before the slot was granted";
            clock->advance(500ms);
            waited += 500ms;
        } else {
            ioc.run_one();  // the wait's next step, or the real round trip on loopback
        }
    }
    // Eight steps of 500 ms make up the 4 s, so the slot was granted neither a step early nor a
    // step late.
    EXPECT_EQ(waited, 4s);
    ASSERT_TRUE(offset->ok()) << offset->error();
    EXPECT_EQ(**offset, true_offset);
    EXPECT_EQ(rest::clock_offset_ms.load(), true_offset);
    EXPECT_EQ(fake.request_count(), 1u);
}

// An absurd serverTime (a day or more away, or the limits of an i64) is
// refused with a text and the previous offset stays; nothing overflows.
TEST_F(RestAgainstFake, ClockOffsetBeyondADayIsRefused) {
    fake.set_clock_skew_ms(1500);
    ASSERT_TRUE(run(rest::measure_clock_offset()).ok());
    const std::int64_t kept = rest::clock_offset_ms.load();
    const std::int64_t day = rest::kMaxClockOffsetMs;
    const std::int64_t now = shell::clock().wall_ms();
    // The two limits would overflow in a plain subtraction from the local time. The values around
    // a day lie 60 s outside the bound, so the time the loop takes does not bring the future one
    // back inside it.
    for (const std::int64_t server_time : {std::numeric_limits<std::int64_t>::min(),
                                           std::numeric_limits<std::int64_t>::max(), now + day + 60'000,
                                           now - day - 60'000, std::int64_t{0}}) {
        SCOPED_TRACE(server_time);
        fake.script("/api/v3/time", fake::json_reply(200, R"({"serverTime":)" + std::to_string(server_time) + "}"));
        auto refused = run(rest::measure_clock_offset());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "la hora de Quon (" + std::to_string(server_time) +
                                       ") se aleja más de un día del reloj del PC; se mantiene el desfase anterior (" +
                                       std::to_string(kept) + " ms)");
        EXPECT_EQ(rest::clock_offset_ms.load(), kept);
    }
    // Just inside the bound is still an offset.
    fake.set_clock_skew_ms(day - 60'000);
    // The skew is 60 s short of a day, so a slow round trip does not push the offset over the
    // bound. The check below allows another 60 s downwards.
    auto far = run(rest::measure_clock_offset());
    ASSERT_TRUE(far.ok()) << far.error();
    EXPECT_GT(*far, day - 120'000);
    fake.set_clock_skew_ms(0);
    // Going from almost a day back to zero must be accepted, because the bound applies to the
    // distance from the PC clock and not to the change from the previous offset.
    ASSERT_TRUE(run(rest::measure_clock_offset()).ok());
}

}  // namespace
