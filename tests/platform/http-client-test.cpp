#include "platform/http/http-client.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <thread>

#include <csignal>

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http/http-helper.hpp"
#include "platform/http/http-wire.hpp"
#include "support/hub-server.hpp"
#include "version/build-version.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HubRequest;
using testsupport::HubServer;
using testsupport::TemporaryFolder;

// Sets or clears an environment variable for one scope.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    ~ScopedEnvironment() { previous_ ? setenv(name_, previous_->c_str(), 1) : unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> previous_;
};

HttpErrorKind kindOfFailure(const std::function<void()>& run) {
    try {
        run();
    } catch (const HttpError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "expected an HttpError";
    return HttpErrorKind::other;
}

// The live HTTP helper processes this process started.
std::vector<pid_t> helperProcesses() { return testsupport::childProcesses(::getpid(), "quillbay-http"); }

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder / "org" / "model" / "sub");
        // Several receive buffers long, so that a body comes in more than one chunk.
        for (size_t i = 0; i < (4u << 20); ++i) weights.push_back(static_cast<char>((i * 7919) >> 5));
        testsupport::writeFile(folder / "org" / "model" / "weights.bin", weights);
        testsupport::writeFile(folder / "org" / "model" / "sub" / "notes.txt", "notes\n");
        hub.emplace(folder.path());
    }

    std::string resolveURL(const std::string& file) const { return hub->hubURL() + "/org/model/resolve/main/" + file; }
    std::string listingURL(const std::string& base) const { return base + "/api/models/org/model/tree/main"; }
    static std::string cdnPath(const std::string& file) { return "/cdn/org/model/main/" + file; }
    HttpBearer hubBearer() const { return {"secret", *HttpOrigin::of(hub->hubURL())}; }
    HttpProxy hubAsProxy() const { return {"127.0.0.1", hub->hubPort()}; }

    TemporaryFolder folder;
    std::string weights;
    std::optional<HubServer> hub;
    // An explicit empty table keeps the tests free of any proxy set in the environment.
    HttpClient client{HttpClientConfig{.proxies = ProxyTable{}}};
};

TEST(HttpOrigin, ParsesSchemeHostAndPort) {
    struct Case {
        const char* url;
        std::optional<HttpOrigin> origin;
        bool loopback;
    };
    const Case cases[] = {
        {"https://Models.Example/org/model", HttpOrigin{"https", "models.example", 443}, false},
        {"http://127.0.0.1:8080/x?y", HttpOrigin{"http", "127.0.0.1", 8080}, true},
        {"http://127.9.0.1/", HttpOrigin{"http", "127.9.0.1", 80}, true},
        {"http://[::1]:9/", HttpOrigin{"http", "[::1]", 9}, true},
        {"HTTP://localhost:1/", HttpOrigin{"http", "localhost", 1}, true},
        {"http://128.0.0.1/", HttpOrigin{"http", "128.0.0.1", 80}, false},
        {"ftp://127.0.0.1/file", std::nullopt, false},
        {"not a url", std::nullopt, false},
        {"http://", std::nullopt, false},
        {"https:///models.example/x", std::nullopt, false},
        {"https:/models.example/x", std::nullopt, false},
        {"https:models.example", std::nullopt, false},
        {"https://?x", std::nullopt, false},
        {"http://user:word@Host.Example:81/x", HttpOrigin{"http", "host.example", 81}, false},
        {"https://hub.example#@elsewhere.example/", HttpOrigin{"https", "hub.example", 443}, false},
        {"http://[fe80::1]/", HttpOrigin{"http", "[fe80::1]", 80}, false},
        {"http://[::1/", std::nullopt, false},
        {"http://models.example:65536/", std::nullopt, false},
        {"http://models example/", std::nullopt, false},
        {"https://hub%2Eexample/x", HttpOrigin{"https", "hub.example", 443}, false},
        {"https://hub%2gexample/", std::nullopt, false},
        {"https://hub%2/", std::nullopt, false},
        {"https://hub%00.example/", std::nullopt, false},
        {"http://[fe80::1%25eth0]:8/", HttpOrigin{"http", "[fe80::1]", 8}, false},
        {"http://[::1%25lo]/", HttpOrigin{"http", "[::1]", 80}, true},
        {"http://[fe80::1%25]/", std::nullopt, false},
        {"https://a@b@hub.example/", std::nullopt, false},
        {"https://hub!example/", std::nullopt, false},
        {"https://hub.example:-0/", std::nullopt, false},
        {"https://hub.example:+443/", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto origin = HttpOrigin::of(c.url);
        EXPECT_EQ(origin, c.origin);
        if (origin) {
            EXPECT_EQ(origin->isLoopback(), c.loopback);
        }
    }
}

// Transfers run in the HTTP helper process: a client made at start-up (the updater's) and
// its transfers never map libcurl, nor the TLS libraries it brings, into the program. Run
// in a fresh copy of this program, where no other test has run.
TEST(HttpClientStart, NeverMapsLibcurlIntoTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TemporaryFolder served;
            fs::create_directories(served / "org" / "model");
            testsupport::writeFile(served / "org" / "model" / "file.txt", "fetched\n");
            HubServer server(served.path());
            const HttpClient client{HttpClientConfig{.proxies = ProxyTable{}}};
            const HttpResponse response = client.fetch({.url = server.hubURL() + "/org/model/resolve/main/file.txt"}, 1 << 10);
            if (response.body != "fetched\n") std::_Exit(1);
            std::_Exit(testsupport::mapsSharedObject("libcurl.so") || testsupport::mapsSharedObject("libssl.so") ? 2 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(HttpClientTls, TrustsTheGivenAuthorityAndRefusesAnUnknownOne) {
    TemporaryFolder folder;
    fs::create_directories(folder / "org" / "model");
    testsupport::writeFile(folder / "org" / "model" / "file.txt", "over tls\n");
    const auto certificate = testsupport::makeLoopbackCertificate(folder.path());
    HubServer hub(folder.path(), certificate);
    ASSERT_EQ(hub.hubURL().rfind("https://127.0.0.1:", 0), 0u);
    // Through the redirect to the other origin, whose name the certificate also carries.
    const HttpRequest request{.url = hub.hubURL() + "/org/model/resolve/main/file.txt"};
    const HttpClient trusting{HttpClientConfig{.proxies = ProxyTable{}, .caFile = certificate.certificate.string()}};
    const HttpResponse response = trusting.fetch(request, 1 << 10);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "over tls\n");
    EXPECT_EQ(response.url.rfind("https://localhost:", 0), 0u);

    const HttpClient system{HttpClientConfig{.proxies = ProxyTable{}}};
    EXPECT_EQ(kindOfFailure([&] { system.fetch(request, 1 << 10); }), HttpErrorKind::secureConnectionFailed);
}

TEST_F(HttpClientTest, FollowsARedirectToAnotherHostWithoutTheToken) {
    HttpRequest request{.url = resolveURL("weights.bin"), .bearer = hubBearer()};
    request.headers.set("X-Probe", "kept");
    const HttpResponse response = client.fetch(request, weights.size());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, weights);
    EXPECT_EQ(response.url, hub->cdnURL() + cdnPath("weights.bin"));

    const auto log = hub->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].origin, "hub");
    EXPECT_EQ(log[0].status, 302);
    EXPECT_EQ(log[0].header("Authorization"), "Bearer secret");
    EXPECT_EQ(log[1].origin, "cdn");
    EXPECT_EQ(log[1].header("Authorization"), std::nullopt);
    EXPECT_EQ(log[1].header("X-Probe"), "kept");
}

TEST_F(HttpClientTest, SendsTheTokenOnlyToItsOriginOverLoopbackOrTLS) {
    hub->script("/bounce", R"([{"status": 302, "headers": {"Location": ")" + listingURL(hub->hubURL()) + R"("}}])");
    struct Case {
        const char* name;
        std::string url;
        HttpOrigin tokenOrigin;
        bool throughProxy;
        std::vector<bool> carried;  // per request the hub saw, in order
    };
    const HttpOrigin hubOrigin = *HttpOrigin::of(hub->hubURL());
    const std::string shorthand = "http://127.1:" + std::to_string(hub->hubPort());
    const Case cases[] = {
        {"its own origin", listingURL(hub->hubURL()), hubOrigin, false, {true}},
        {"a next-page link on another host", listingURL(hub->cdnURL()), hubOrigin, false, {false}},
        {"the same host on another port", listingURL("http://127.0.0.1:" + std::to_string(hub->cdnPort())), hubOrigin, false, {false}},
        {"a redirect from another host back to its origin", hub->cdnURL() + "/bounce", hubOrigin, false, {false, true}},
        {"plain http to a host that is not loopback", listingURL("http://models.example"), *HttpOrigin::of("http://models.example"), true, {false}},
        // libcurl reads the shorthand 127.1 as 127.0.0.1, another host than the origin's "127.1".
        {"withheld where the readings differ", listingURL(shorthand), *HttpOrigin::of(shorthand), false, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub->clearLog();
        const HttpClient used(HttpClientConfig{.proxies = ProxyTable{.http = c.throughProxy ? std::optional(hubAsProxy()) : std::nullopt}});
        const HttpResponse response = used.fetch({.url = c.url, .bearer = HttpBearer{"secret", c.tokenOrigin}}, 1 << 16);
        EXPECT_EQ(response.status, 200);
        const auto log = hub->requests();
        ASSERT_EQ(log.size(), c.carried.size());
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].header("Authorization").has_value(), c.carried[i]) << "request " << i << " " << log[i].target;
        }
    }
}

TEST_F(HttpClientTest, StreamsTheBodyInChunksUntilAHandlerStops) {
    const HttpRequest request{.url = resolveURL("weights.bin")};
    struct Case {
        const char* name;
        bool acceptHead;
        size_t chunksWanted;  // the chunk handler answers false on this chunk; 0 never
    };
    const Case cases[] = {{"the whole body", true, 0}, {"stopped after one chunk", true, 1}, {"body refused at the head", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<HttpResponse> head;
        std::string received;
        size_t chunks = 0;
        const HttpResponse response = client.stream(request, {
                                                                 .onResponse = [&](const HttpResponse& seen) {
                                                                     head = seen;
                                                                     return c.acceptHead;
                                                                 },
                                                                 .onChunk = [&](std::string_view chunk) {
                                                                     EXPECT_TRUE(head.has_value()) << "a chunk came before the head";
                                                                     received += chunk;
                                                                     return ++chunks != c.chunksWanted;
                                                                 },
                                                             });
        EXPECT_EQ(response.status, 200);
        EXPECT_TRUE(response.body.empty());
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->expectedContentLength, static_cast<std::int64_t>(weights.size()));
        EXPECT_EQ(head->headers.value("content-type"), "application/octet-stream");
        if (!c.acceptHead) {
            EXPECT_EQ(chunks, 0u);
        } else if (c.chunksWanted == 0) {
            EXPECT_EQ(received, weights);
        } else {
            EXPECT_EQ(chunks, c.chunksWanted);
            EXPECT_LT(received.size(), weights.size());
            EXPECT_EQ(received, weights.substr(0, received.size()));
        }
    }
}

TEST_F(HttpClientTest, CancelEndsATricklingTransferFromAnotherThread) {
    const HttpRequest request{.url = resolveURL("weights.bin")};
    for (bool byStopToken : {false, true}) {
        SCOPED_TRACE(byStopToken ? "stop token" : "cancel()");
        hub->script(cdnPath("weights.bin"), R"([{"trickle": {"bytes": 64, "interval": 0.05}}])");
        std::promise<void> firstChunk;
        std::atomic<bool> seen{false};
        const HttpStreamHandlers handlers{.onChunk = [&](std::string_view) {
            if (!seen.exchange(true)) firstChunk.set_value();
            return true;
        }};
        HttpTransfer transfer(client, request);
        std::stop_source stop;
        auto running = std::async(std::launch::async, [&] {
            return byStopToken ? client.stream(request, handlers, stop.get_token()) : transfer.stream(handlers);
        });
        ASSERT_EQ(firstChunk.get_future().wait_for(30s), std::future_status::ready);
        byStopToken ? (void)stop.request_stop() : transfer.cancel();
        // A safety bound only: a working cancel ends the transfer at once.
        ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the transfer did not end";
        EXPECT_EQ(kindOfFailure([&] { running.get(); }), HttpErrorKind::cancelled);
    }
}

TEST_F(HttpClientTest, CancelBeforeTheStartSendsNothing) {
    const HttpRequest request{.url = resolveURL("weights.bin")};
    HttpTransfer transfer(client, request);
    transfer.cancel();
    EXPECT_EQ(kindOfFailure([&] { transfer.fetch(weights.size()); }), HttpErrorKind::cancelled);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(kindOfFailure([&] { client.fetch(request, weights.size(), stop.get_token()); }), HttpErrorKind::cancelled);
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(HttpClientTest, WholeBodyFetchesKeepToTheirCap) {
    struct Case {
        const char* name;
        bool declaredLength;  // the server sends Content-Length
        size_t cap;
        bool fits;
    };
    const Case cases[] = {
        {"declared length over the cap", true, weights.size() - 1, false},
        {"declared length at the cap", true, weights.size(), true},
        {"undeclared length over the cap", false, weights.size() - 1, false},
        {"undeclared length at the cap", false, weights.size(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub->configure(c.declaredLength ? R"({"content_length": true})" : R"({"content_length": false})");
        const HttpRequest request{.url = resolveURL("weights.bin")};
        if (c.fits) {
            EXPECT_EQ(client.fetch(request, c.cap).body, weights);
        } else {
            EXPECT_EQ(kindOfFailure([&] { client.fetch(request, c.cap); }), HttpErrorKind::responseTooLarge);
        }
    }
}

TEST_F(HttpClientTest, MapsTransportFailuresOntoKinds) {
    hub->script("/loop", R"([{"status": 302, "headers": {"Location": "/loop"}, "count": 0}])");
    hub->script("/elsewhere", R"([{"status": 301, "headers": {"Location": "ftp://127.0.0.1/file"}}])");
    hub->script(cdnPath("weights.bin"), R"([{"cut_after": 1000}])");
    hub->script("/silent", R"([{"delay": 10}])");
    struct Case {
        const char* name;
        std::string url;
        double timeout;
        HttpErrorKind kind;
    };
    const Case cases[] = {
        {"refused connection", "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + "/", 60, HttpErrorKind::cannotConnectToHost},
        {"not a URL", "not a url", 60, HttpErrorKind::badURL},
        {"not http", "ftp://127.0.0.1/file", 60, HttpErrorKind::badURL},
        {"redirect to another scheme", hub->hubURL() + "/elsewhere", 60, HttpErrorKind::badURL},
        {"redirect loop", hub->hubURL() + "/loop", 60, HttpErrorKind::tooManyRedirects},
        {"connection cut in the body", resolveURL("weights.bin"), 60, HttpErrorKind::networkConnectionLost},
        {"server silent past the time-out", hub->hubURL() + "/silent", 0.3, HttpErrorKind::timedOut},
        {"TLS to a plain HTTP server", "https://127.0.0.1:" + std::to_string(hub->hubPort()) + "/", 60, HttpErrorKind::secureConnectionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            client.fetch({.url = c.url, .timeout = c.timeout}, weights.size());
            ADD_FAILURE() << "expected an HttpError";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.description();
            EXPECT_FALSE(error.detail().empty());
            EXPECT_EQ(error.what(), error.description());
        }
    }
    EXPECT_EQ(HttpError(HttpErrorKind::cancelled, "", "").description(), "The request was cancelled.");
}

// A failed name lookup leaves libcurl holding the handle's receive buffer; the client's
// next request on that handle still goes through.
TEST_F(HttpClientTest, ARequestAfterAFailedNameLookupGoesThrough) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        try {
            client.fetch({.url = "http://quillbay-test.invalid/", .timeout = 20}, 1000);
            ADD_FAILURE() << "a name under .invalid resolved";
        } catch (const HttpError& error) {
            const HttpErrorKind kind = error.kind();
            EXPECT_TRUE(kind == HttpErrorKind::cannotFindHost || kind == HttpErrorKind::dnsLookupFailed ||
                        kind == HttpErrorKind::notConnectedToInternet)
                << error.description();
        }
        const HttpResponse response = client.fetch({.url = resolveURL("sub/notes.txt")}, 1000);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "notes\n");
    }
}

TEST_F(HttpClientTest, PassesRangeAndIfRangeAcrossTheRedirect) {
    const size_t size = weights.size();
    const HttpResponse probed = client.fetch({.method = HttpMethod::head, .url = resolveURL("weights.bin")}, 0);
    ASSERT_EQ(probed.status, 200);
    EXPECT_EQ(probed.expectedContentLength, static_cast<std::int64_t>(size));
    const std::string etag = probed.headers.value("ETag").value_or("");
    ASSERT_FALSE(etag.empty());

    struct Case {
        const char* name;
        const char* settings;
        std::string range;
        std::string ifRange;
        int status;
        std::optional<std::string> contentRange;
        std::string body;
    };
    const std::string weak = "W/" + etag;
    const Case cases[] = {
        {"resume under the current validator", "{}", "bytes=1000-", etag, 206, fmt::format("bytes 1000-{}/{}", size - 1, size), weights.substr(1000)},
        {"a closed range", "{}", "bytes=10-19", etag, 206, fmt::format("bytes 10-19/{}", size), weights.substr(10, 10)},
        {"validator changed", "{}", "bytes=1000-", "\"changed\"", 200, std::nullopt, weights},
        {"a weak validator never matches", R"({"etag": "weak"})", "bytes=1000-", weak, 200, std::nullopt, weights},
        {"past the end", R"({"etag": "strong"})", fmt::format("bytes={}-", size), etag, 416, fmt::format("bytes */{}", size), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub->configure(c.settings);
        hub->clearLog();
        HttpRequest request{.url = resolveURL("weights.bin")};
        request.headers.set("Range", c.range);
        request.headers.set("If-Range", c.ifRange);
        const HttpResponse response = client.fetch(request, size);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.headers.value("Content-Range"), c.contentRange);
        EXPECT_EQ(response.body, c.body);
        const auto log = hub->requests();
        ASSERT_EQ(log.size(), 2u);
        for (const HubRequest& seen : log) {
            EXPECT_EQ(seen.header("Range"), c.range) << seen.origin;
            EXPECT_EQ(seen.header("If-Range"), c.ifRange) << seen.origin;
        }
    }
}

TEST_F(HttpClientTest, KeepsEveryValueOfARepeatedHeader) {
    hub->script("/paged", R"([{"status": 200, "body": "[]", "headers": [["Link", "<a>; rel=\"prev\""], ["link", "<b>; rel=\"next\""]]}])");
    const HttpResponse response = client.fetch({.url = hub->hubURL() + "/paged"}, 100);
    EXPECT_EQ(response.headers.values("LINK"), (std::vector<std::string>{"<a>; rel=\"prev\"", "<b>; rel=\"next\""}));
    EXPECT_EQ(response.headers.value("Link"), "<a>; rel=\"prev\", <b>; rel=\"next\"");
    EXPECT_EQ(response.headers.value("X-Absent"), std::nullopt);
    EXPECT_EQ(response.body, "[]");
}

TEST_F(HttpClientTest, AnExplicitProxyTableOverridesTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<ProxyTable> table;
        std::string environmentProxy;
        std::string url;
        bool proxied;
    };
    const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
    const Case cases[] = {
        {"the table's proxy, not the environment's", ProxyTable{.http = hubAsProxy()}, closed, listingURL("http://models.example"), true},
        {"an empty table goes direct", ProxyTable{}, hub->hubURL(), listingURL(hub->hubURL()), false},
        {"no table: libcurl reads the environment", std::nullopt, hub->hubURL(), listingURL("http://models.example"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub->clearLog();
        ScopedEnvironment proxy("http_proxy", c.environmentProxy);
        // With a table, not even NO_PROXY from the environment may decide.
        ScopedEnvironment noProxy("no_proxy", c.table ? std::optional<std::string>("*") : std::nullopt);
        const HttpClient used(HttpClientConfig{.proxies = c.table});
        EXPECT_EQ(used.fetch({.url = c.url}, 1 << 16).status, 200);
        const auto log = hub->requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].proxied, c.proxied);
        EXPECT_EQ(log[0].target, c.proxied ? c.url : "/api/models/org/model/tree/main");
    }
}

TEST_F(HttpClientTest, RefusesHeadersThatTheLayerOwnsOrThatBreakLines) {
    struct Case {
        const char* name;
        const char* header;
        std::string value;
        std::string token;
    };
    const Case cases[] = {
        {"Authorization outside the bearer", "authorization", "Bearer stolen", "t"},
        {"Host", "Host", "elsewhere", "t"},
        {"a line break in a value", "X-Extra", "a\r\nAuthorization: Bearer stolen", "t"},
        {"a line break in the token", "X-Extra", "fine", "t\r\nX-Injected: 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request{.url = listingURL(hub->hubURL()), .bearer = HttpBearer{c.token, *HttpOrigin::of(hub->hubURL())}};
        request.headers.add(c.header, c.value);
        EXPECT_THROW(client.fetch(request, 1 << 16), std::invalid_argument);
    }
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
    constexpr int threads = 8;
    constexpr int rounds = 4;
    std::atomic<int> intact{0};
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (int r = 0; r < rounds; ++r) {
                    try {
                        if (client.fetch({.url = resolveURL("weights.bin")}, weights.size()).body == weights) ++intact;
                    } catch (const HttpError& error) {
                        ADD_FAILURE() << error.description();
                    }
                }
            });
        }
    }
    EXPECT_EQ(intact.load(), threads * rounds);
}

// The helper's death reaches the transfers it ran as an error, not a hang; the next
// transfer starts another helper.
TEST_F(HttpClientTest, AKilledHelperFailsItsTransferAndTheNextStartsAnother) {
    hub->script(cdnPath("weights.bin"), R"([{"trickle": {"bytes": 64, "interval": 0.05}}])");
    std::promise<void> firstChunk;
    std::atomic<bool> seen{false};
    const HttpStreamHandlers handlers{.onChunk = [&](std::string_view) {
        if (!seen.exchange(true)) firstChunk.set_value();
        return true;
    }};
    std::stop_source stop;
    auto running = std::async(std::launch::async, [&] { return client.stream({.url = resolveURL("weights.bin")}, handlers, stop.get_token()); });
    // A failed assertion below leaves no trickle of minutes for the future to wait out.
    const std::unique_ptr<std::stop_source, void (*)(std::stop_source*)> cancelOnExit(&stop, [](std::stop_source* s) { s->request_stop(); });
    ASSERT_EQ(firstChunk.get_future().wait_for(30s), std::future_status::ready);
    const std::vector<pid_t> helpers = helperProcesses();
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    // A safety bound only: the transfer fails as soon as the helper's socket closes.
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the transfer did not end";
    try {
        running.get();
        ADD_FAILURE() << "the transfer outlived its helper";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpErrorKind::other);
        EXPECT_NE(error.description().find("HTTP helper"), std::string::npos) << error.description();
    }
    EXPECT_EQ(client.fetch({.url = resolveURL("sub/notes.txt")}, 1000).body, "notes\n");
    const std::vector<pid_t> next = helperProcesses();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0], helpers[0]);
}

// A figure of /proc/PID/status (VmRSS, VmHWM), in bytes.
std::size_t statusBytes(pid_t pid, std::string_view field) {
    std::istringstream status(testsupport::readFile(fs::path("/proc") / std::to_string(pid) / "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(std::string(field) + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1)) * 1024;
    }
    ADD_FAILURE() << "no " << field << " for " << pid;
    return 0;
}

// A consumer that stops taking chunks holds the transfer back: the helper does not read the
// rest of a large body into its memory meanwhile, and the body arrives whole afterwards.
TEST_F(HttpClientTest, ASlowConsumerHoldsTheHelperBack) {
    constexpr std::size_t bodyBytes = 96u << 20;
    constexpr std::size_t allowedGrowth = 24u << 20;
    std::string large(bodyBytes, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
    testsupport::writeFile(folder / "org" / "model" / "large.bin", large);
    // The baseline is a helper that has loaded libcurl and run a transfer, before the large one.
    ASSERT_EQ(client.fetch({.url = resolveURL("sub/notes.txt")}, 1000).body, "notes\n");
    const std::vector<pid_t> helpers = helperProcesses();
    ASSERT_EQ(helpers.size(), 1u);
    const std::size_t before = statusBytes(helpers[0], "VmRSS");
    std::size_t received = 0;
    bool intact = true;
    bool paused = false;
    const HttpStreamHandlers handlers{.onChunk = [&](std::string_view chunk) {
        intact = intact && large.compare(received, chunk.size(), chunk) == 0;
        received += chunk.size();
        if (!paused) {
            paused = true;
            // Long enough for the hub to send the whole body over loopback many times; a
            // helper that buffered the body before sending it was large before this too.
            std::this_thread::sleep_for(1500ms);
        }
        return true;
    }};
    EXPECT_EQ(client.stream({.url = resolveURL("large.bin")}, handlers).status, 200);
    EXPECT_EQ(received, bodyBytes);
    EXPECT_TRUE(intact);
    ASSERT_EQ(helperProcesses(), helpers);
    const std::size_t peak = statusBytes(helpers[0], "VmHWM");
    EXPECT_LT(peak, before + allowedGrowth) << before << " before, a peak of " << peak;
}

// Ends the helpers this process runs, so that the next transfer starts one afresh.
void endHelpers() {
    for (pid_t pid : helperProcesses()) ::kill(pid, SIGKILL);
    // A guard against a hang only: the program reaps an ended helper at once.
    for (int waited = 0; waited < 6000 && !helperProcesses().empty(); ++waited) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(helperProcesses().empty());
}

// The bearer token travels over the helper's socket alone: neither its command line nor its
// environment holds it, while the hub received it, even when the program has it in its own
// environment, where the hub client reads it from.
TEST_F(HttpClientTest, TheTokenReachesTheHelperOnlyOverItsSocket) {
    const std::string token = fmt::format("token-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    for (const char* variable : {"", "HF_TOKEN", "QUILLBAY_ANY_SECRET"}) {
        SCOPED_TRACE(variable);
        hub->clearLog();
        endHelpers();
        ScopedEnvironment held(*variable ? variable : "QUILLBAY_UNSET", *variable ? std::optional(token) : std::nullopt);
        const HttpRequest request{.url = listingURL(hub->hubURL()), .bearer = HttpBearer{token, *HttpOrigin::of(hub->hubURL())}};
        EXPECT_EQ(client.fetch(request, 1 << 16).status, 200);
        const auto log = hub->requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].header("Authorization"), "Bearer " + token);
        const std::vector<pid_t> helpers = helperProcesses();
        ASSERT_EQ(helpers.size(), 1u);
        const std::string commandLine = testsupport::readFile(fs::path("/proc") / std::to_string(helpers[0]) / "cmdline");
        EXPECT_NE(commandLine.find("quillbay-http"), std::string::npos);
        EXPECT_EQ(commandLine.find(token), std::string::npos);
        EXPECT_EQ(testsupport::readFile(fs::path("/proc") / std::to_string(helpers[0]) / "environ").find(token), std::string::npos);
    }
}

// An ended helper is reaped by the program at once, not left a zombie until the next transfer.
TEST_F(HttpClientTest, AnEndedHelperLeavesNoZombie) {
    ASSERT_EQ(client.fetch({.url = resolveURL("sub/notes.txt")}, 1000).body, "notes\n");
    const std::vector<pid_t> helpers = helperProcesses();
    ASSERT_EQ(helpers.size(), 1u);
    const fs::path stat = fs::path("/proc") / std::to_string(helpers[0]) / "stat";
    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    // A guard against a hang only: a zombie stays for good, a reaped helper goes at once.
    for (int waited = 0; waited < 6000 && fs::exists(stat); ++waited) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(stat)) << testsupport::readFile(stat);
}

// A request too large for one frame is refused before anything is sent, not left waiting.
TEST_F(HttpClientTest, RefusesARequestTooLargeToSend) {
    HttpRequest request{.url = listingURL(hub->hubURL())};
    request.headers.set("X-Large", std::string(httpwire::maxPayloadBytes + 16, 'a'));
    std::stop_source stop;
    auto running = std::async(std::launch::async, [&] { return client.fetch(request, 1 << 16, stop.get_token()); });
    // A guard against a hang only.
    if (running.wait_for(120s) != std::future_status::ready) stop.request_stop();
    EXPECT_THROW(running.get(), std::invalid_argument);
    EXPECT_TRUE(hub->requests().empty());
}

struct SpawnedHelper {
    pid_t pid = 0;
    int control = -1;  // the program's end
};

// A helper started as the program starts it, with that idle time.
SpawnedHelper spawnHelper(const char* idleSeconds) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const std::string path = httpHelperPath().string();
    const std::string parent = std::to_string(::getpid());
    const char* arguments[] = {path.c_str(), "--parent", parent.c_str(), "--idle-seconds", idleSeconds, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    EXPECT_EQ(spawned, 0) << path;
    return {pid, ends[0]};
}

// Waits for the process to end and gives its status; the bound only turns a hang into a failure.
std::optional<int> waitForEnd(pid_t pid) {
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) {
        ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
        return std::nullopt;
    }
    pollfd ended{handle, POLLIN, 0};
    const bool done = ::poll(&ended, 1, 300'000) == 1;
    ::close(handle);
    if (!done) {
        ADD_FAILURE() << pid << " did not end";
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return done ? std::optional(status) : std::nullopt;
}

// The first frame the helper answers a transfer handed over its control socket with.
std::optional<httpwire::FrameType> firstAnswer(int control, const std::string& url) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const bool handed = httpwire::sendDescriptor(control, ends[1]);
    ::close(ends[1]);
    std::optional<httpwire::FrameType> answer;
    if (handed && httpwire::writeFrame(ends[0], httpwire::FrameType::request, httpwire::encode(httpwire::TransferOrder{.request = {.url = url}}))) {
        if (auto frame = httpwire::readFrame(ends[0])) answer = frame->type;
    }
    ::close(ends[0]);
    return answer;
}

// The helper ends by itself when the program closes its end of the control socket, and
// after its idle time with no transfer; otherwise it waits for transfers.
TEST(HttpHelperProcess, EndsWhenTheProgramGoesOrAfterItsIdleTime) {
    const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort()) + "/";
    {
        SCOPED_TRACE("the program closed its end");
        const SpawnedHelper helper = spawnHelper("600");
        // It names its build first, which is this program's.
        const auto stamp = httpwire::readFrame(helper.control);
        ASSERT_TRUE(stamp);
        EXPECT_EQ(stamp->type, httpwire::FrameType::accepted);
        EXPECT_EQ(stamp->payload, std::string(version::shortVersion()) + " " + std::string(version::revision().value_or("")));
        ::close(helper.control);
        const auto status = waitForEnd(helper.pid);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    {
        SCOPED_TRACE("idle past its time, and within it");
        const SpawnedHelper brief = spawnHelper("0");
        const SpawnedHelper patient = spawnHelper("600");
        const auto status = waitForEnd(brief.pid);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
        // Started before the other ended, this one still takes a transfer.
        EXPECT_EQ(firstAnswer(patient.control, url), httpwire::FrameType::accepted);
        ::close(brief.control);
        ::close(patient.control);
        EXPECT_TRUE(waitForEnd(patient.pid));
    }
}

// A helper of another build, such as one an upgrade installed while the program runs, is
// not used: the transfer fails and says to start the program again.
TEST(HttpHelperProcess, OneOfAnotherBuildIsRefused) {
    TemporaryFolder folder;
    struct Case {
        const char* name;
        std::string says;  // as printf writes it to the control socket
        const char* reason;
    };
    const Case cases[] = {
        {"another build", R"(\002\013\000\000\000other 0.0.1)", "quit and start it again"},
        {"no build at all", "", "ended before it named its build"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path script = folder / "quillbay-http";
        // It waits for the program to close its end, as a helper does.
        testsupport::writeFile(script, "#!/bin/sh\nprintf '" + c.says + "' >&3\n" + (c.says.empty() ? "" : "cat <&3 >/dev/null\n"));
        fs::permissions(script, fs::perms::owner_all);
        HttpHelper other(script);
        try {
            const HelperChannel channel = other.open("https://hub.example/");
            ::close(channel.socket);
            ADD_FAILURE() << "a helper of another build was used";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), HttpErrorKind::other);
            EXPECT_NE(error.description().find(c.reason), std::string::npos) << error.description();
        }
        fs::remove(script);
    }
}

// The helper is looked up beside the program's own executable only: never under the working
// folder when that link cannot be read.
TEST(HttpHelperProcess, IsFoundOnlyBesideTheProgramsExecutable) {
    TemporaryFolder folder;
    fs::create_symlink("bin/quillbay", folder / "relative");
    fs::create_symlink("/opt/q/bin/quillbay", folder / "absolute");
    struct Case {
        const char* name;
        fs::path link;
        std::optional<fs::path> found;  // or refused
    };
    const Case cases[] = {
        {"missing", folder / "no-link", std::nullopt},
        {"relative", folder / "relative", std::nullopt},
        {"absolute", folder / "absolute", "/opt/q/lib/quillbay/quillbay-http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.found) {
            EXPECT_EQ(httpHelperPath(c.link), *c.found);
        } else {
            EXPECT_THROW(httpHelperPath(c.link), std::runtime_error);
        }
    }
    EXPECT_TRUE(fs::is_regular_file(httpHelperPath()));
}

// Little-endian bytes of a number, as the wire lays them.
template <typename Value>
std::string bytesOf(Value value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// What either end reads from the other: the round trip is exact, and a payload cut short, a
// length or count beyond what follows, or a frame of no known type or over the limit, is refused.
TEST(HttpWire, DecodesWhatWasEncodedAndRefusesWhatIsBroken) {
    HttpRequest request{.url = "https://hub.example/a?b", .bearer = HttpBearer{"secret", *HttpOrigin::of("https://hub.example")}, .timeout = 12.5};
    request.headers.add("Range", "bytes=1-");
    httpwire::TransferOrder order{.request = request, .config = {.proxies = ProxyTable{.https = HttpProxy{"proxy.example", 3128}}, .maxRedirects = 3, .caFile = "/etc/ca.pem"},
                                  .proxyEnvironment = {{"no_proxy", "*"}}, .wantsBody = false};
    const std::string encodedOrder = httpwire::encode(order);
    const auto decoded = httpwire::decodeOrder(encodedOrder);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(httpwire::encode(*decoded), encodedOrder);
    EXPECT_EQ(decoded->request.bearer->token, "secret");
    EXPECT_EQ(decoded->config.proxies->https->port, 3128);
    EXPECT_FALSE(decoded->wantsBody);
    HttpResponse head{.status = 206, .headers = {}, .url = "https://cdn.example/x", .expectedContentLength = 99, .body = {}};
    head.headers.add("ETag", "\"v\"");
    const std::string encodedHead = httpwire::encode(head);
    const std::string encodedFailure = httpwire::encode(HttpError(HttpErrorKind::timedOut, "https://hub.example/", "slow"));
    ASSERT_TRUE(httpwire::decodeHead(encodedHead));
    EXPECT_EQ(httpwire::decodeHead(encodedHead)->headers.value("etag"), "\"v\"");
    ASSERT_TRUE(httpwire::decodeFailure(encodedFailure));
    EXPECT_EQ(httpwire::decodeFailure(encodedFailure)->kind(), HttpErrorKind::timedOut);
    // Every proper prefix, and one byte more, is refused.
    for (std::size_t size = 0; size < encodedOrder.size(); ++size) EXPECT_FALSE(httpwire::decodeOrder(encodedOrder.substr(0, size))) << size;
    for (std::size_t size = 0; size < encodedHead.size(); ++size) EXPECT_FALSE(httpwire::decodeHead(encodedHead.substr(0, size))) << size;
    for (std::size_t size = 0; size < encodedFailure.size(); ++size) EXPECT_FALSE(httpwire::decodeFailure(encodedFailure.substr(0, size))) << size;
    EXPECT_FALSE(httpwire::decodeOrder(encodedOrder + '\0'));
    EXPECT_FALSE(httpwire::decodeHead(encodedHead + '\0'));
    struct Case {
        const char* name;
        std::string head;
    };
    const std::string status = bytesOf<std::int32_t>(200), noURL = bytesOf<std::uint32_t>(0), length = bytesOf<std::int64_t>(0);
    const Case heads[] = {
        {"a header count far beyond the payload", status + noURL + length + bytesOf<std::uint32_t>(0xffffffffu)},
        {"a url longer than the payload", status + bytesOf<std::uint32_t>(1000) + "short"},
        {"a header value longer than the payload", status + noURL + length + bytesOf<std::uint32_t>(1) + bytesOf<std::uint32_t>(1) + "a" + bytesOf<std::uint32_t>(50) + "b"},
    };
    for (const Case& c : heads) EXPECT_FALSE(httpwire::decodeHead(c.head)) << c.name;
    EXPECT_FALSE(httpwire::decodeFailure(bytesOf<std::uint8_t>(static_cast<std::uint8_t>(HttpErrorKind::other) + 1) + noURL + noURL));

    // Frames as read from a socket.
    const Case frames[] = {
        {"no known type", bytesOf<std::uint8_t>(0) + bytesOf<std::uint32_t>(0)},
        {"a type past the last", bytesOf<std::uint8_t>(static_cast<std::uint8_t>(httpwire::FrameType::failure) + 1) + bytesOf<std::uint32_t>(0)},
        {"a length over the limit", bytesOf(httpwire::FrameType::body) + bytesOf<std::uint32_t>(httpwire::maxPayloadBytes + 1)},
        {"cut short", bytesOf(httpwire::FrameType::body) + bytesOf<std::uint32_t>(10) + "abc"},
        {"a prefix cut short", bytesOf(httpwire::FrameType::body) + "\x01"},
    };
    for (const Case& c : frames) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ASSERT_EQ(::write(ends[0], c.head.data(), c.head.size()), static_cast<ssize_t>(c.head.size()));
        ::close(ends[0]);
        EXPECT_FALSE(httpwire::readFrame(ends[1]));
        ::close(ends[1]);
    }
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    EXPECT_FALSE(httpwire::writeFrame(ends[0], httpwire::FrameType::body, std::string(httpwire::maxPayloadBytes + 1, 'x')));
    ASSERT_TRUE(httpwire::writeFrame(ends[0], httpwire::FrameType::head, encodedHead));
    ::close(ends[0]);
    const auto frame = httpwire::readFrame(ends[1]);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, httpwire::FrameType::head);
    EXPECT_EQ(frame->payload, encodedHead);
    EXPECT_FALSE(httpwire::readFrame(ends[1]));
    ::close(ends[1]);
}

}  // namespace
}  // namespace platform
