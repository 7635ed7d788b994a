#pragma once
// HTTP client over libcurl: whole-body fetches with a size cap and streamed bodies,
// redirects followed by us so that a bearer token reaches only the origin it was
// given for, explicit proxy tables, and cancellation from any thread. libcurl runs in
// the HTTP helper process (http-helper.hpp), never in this one; a transfer blocks the
// calling thread, whose handlers get the response, and one client may run many at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http-error.hpp"

namespace platform {

struct HttpField {
    std::string name;
    std::string value;
};

// Header fields in the order given; names compare without regard to case.
class HttpHeaders {
public:
    void add(std::string name, std::string value);
    // Replaces every field of that name with one field.
    void set(std::string name, std::string value);
    // All values of the name joined with ", ", as HTTP allows for repeated fields; absent when none.
    std::optional<std::string> value(std::string_view name) const;
    // Each field line's value separately, in order (several Link lines, for example).
    std::vector<std::string> values(std::string_view name) const;
    const std::vector<HttpField>& fields() const { return fields_; }

private:
    std::vector<HttpField> fields_;
};

// Scheme, host and port of a URL: the unit to which a credential belongs.
struct HttpOrigin {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 literal keeps its brackets
    int port = 0;        // the URL's port, or the scheme's default
    bool operator==(const HttpOrigin&) const = default;

    // Absent for a text that does not parse as an http or https URL with a host.
    static std::optional<HttpOrigin> of(std::string_view url);
    // localhost, 127.0.0.0/8 or [::1].
    bool isLoopback() const;
};

// A bearer token and the one origin allowed to receive it. The request carries
// "Authorization: Bearer <token>" only on hops whose URL has exactly that origin,
// and over plain http only when that origin is a loopback host: never on a redirect
// or a link to another host.
struct HttpBearer {
    std::string token;
    HttpOrigin origin;
};

enum class HttpMethod { get, head };

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    std::string url;
    // Sent on every hop of the request, redirects included (Range and If-Range, for
    // example). Authorization, Proxy-Authorization and Host are refused here: the
    // layer owns them.
    HttpHeaders headers = {};
    std::optional<HttpBearer> bearer = {};
    double timeout = 60;          // seconds without any byte arriving, connecting included; 0 or less: none
    double resourceTimeout = 0;   // seconds for the whole transfer, all redirects included; 0 or less: none
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    std::string url;                          // where the answer came from, after redirects
    std::int64_t expectedContentLength = -1;  // the body's Content-Length; -1 when the server gave none
    std::string body;                         // the whole body of a fetch; empty for a stream
};

// Receivers of a streamed response. A handler that throws ends the transfer, and the
// exception leaves stream() unchanged once the transfer has been torn down.
struct HttpStreamHandlers {
    // The final response's head, before any body byte; false refuses the body and
    // ends the transfer with that response. Redirect hops are not shown.
    std::function<bool(const HttpResponse& head)> onResponse = {};
    // Each body chunk in order, of any status; false stops the transfer, which then
    // returns the response with the body cut short.
    std::function<bool(std::string_view chunk)> onChunk = {};
};

struct HttpProxy {
    std::string host;
    int port = 0;
};

// Plain HTTP proxies by the scheme of the request URL (https goes through a CONNECT
// tunnel). A scheme without an entry goes direct.
struct ProxyTable {
    std::optional<HttpProxy> https = {};
    std::optional<HttpProxy> http = {};
};

struct HttpClientConfig {
    // Absent: libcurl's own reading of the proxy environment (http_proxy, HTTPS_PROXY,
    // ALL_PROXY, NO_PROXY ...). Present: exactly this table, the environment ignored.
    std::optional<ProxyTable> proxies = {};
    int maxRedirects = 10;  // redirects followed before tooManyRedirects
    // A PEM file of the certificate authorities trusted for https in place of the system's
    // bundle (a test's own authority, for example); absent: the system's.
    std::optional<std::string> caFile = {};
};

class HttpClient;
struct HttpClientState;

// One request, run once on the calling thread. cancel() may come from any thread at
// any time; a transfer cancelled before it runs fails at once without a request.
// Both runs throw HttpError for a transport failure (any HTTP status is a response),
// std::invalid_argument for a header the layer refuses, std::logic_error when run twice.
class HttpTransfer {
public:
    HttpTransfer(const HttpClient& client, HttpRequest request);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    void cancel();

    // The response with its whole body; HttpError responseTooLarge when the body
    // would exceed maxBodyBytes (known from Content-Length, or counted as it arrives).
    HttpResponse fetch(std::size_t maxBodyBytes);
    // The response without its body, which went to the handlers.
    HttpResponse stream(const HttpStreamHandlers& handlers);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Safe to share between threads; copies share one pool of connections.
class HttpClient {
public:
    explicit HttpClient(HttpClientConfig config = {});

    HttpResponse fetch(const HttpRequest& request, std::size_t maxBodyBytes, std::stop_token stop = {}) const;
    HttpResponse stream(const HttpRequest& request, const HttpStreamHandlers& handlers, std::stop_token stop = {}) const;

private:
    friend class HttpTransfer;
    std::shared_ptr<HttpClientState> state_;
};

}  // namespace platform
