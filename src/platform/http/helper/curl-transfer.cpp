#include "platform/http/helper/curl-transfer.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>

#include <poll.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

// The calls go through pointers (below), which GCC's checks of option types cannot follow.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/host/shared-libraries.hpp"

namespace platform {
namespace {

// Opened by the helper's first transfer, so that a helper that fails to find libcurl
// reports it as the transfer's HttpError.
#define QUILLBAY_CURL_FUNCTIONS(X)                                                                  \
    X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_reset) X(curl_easy_setopt) \
    X(curl_easy_strerror) X(curl_free) X(curl_global_init) X(curl_multi_add_handle)                   \
    X(curl_multi_cleanup) X(curl_multi_info_read) X(curl_multi_init) X(curl_multi_perform)             \
    X(curl_multi_poll) X(curl_multi_remove_handle) X(curl_multi_strerror) X(curl_multi_wakeup)         \
    X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_get)       \
    X(curl_url_set)

QUILLBAY_ENTRY_POINTS(Curl, loadedCurl, "libcurl", QUILLBAY_CURL_FUNCTIONS, "libcurl.so.4")

// Throws HttpError when libcurl cannot be loaded.
const Curl& curl() {
    try {
        return loadedCurl();
    } catch (const std::runtime_error& error) {
        throw HttpError(HttpErrorKind::other, "", error.what());
    }
}

using Clock = std::chrono::steady_clock;

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), lowered);
    return text;
}

std::string_view trimmedHeader(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

void initialiseCurl() {
    // curl_global_init is not safe against itself; a function-local static runs it once.
    static const CURLcode code = curl().curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) throw HttpError(HttpErrorKind::other, "", fmt::format("libcurl could not start: {}", curl().curl_easy_strerror(code)));
}

bool isLoopbackHost(const std::string& host) { return HttpOrigin{"", host, 0}.isLoopback(); }

bool carriesBearer(const HttpBearer& bearer, const HttpOrigin& target) {
    return target == bearer.origin && (target.scheme == "https" || target.isLoopback());
}

bool isIPLiteral(const std::string& host) {
    in_addr v4{};
    return (!host.empty() && host.front() == '[') || inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// Whether some interface besides loopback is up with a routable address.
bool hasNetworkInterface() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;  // unknown: do not claim we are offline
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if (entry->ifa_addr == nullptr || (flags & IFF_LOOPBACK) || !(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
        if (entry->ifa_addr->sa_family == AF_INET) found = true;
        if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (!IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr)) found = true;
        }
    }
    freeifaddrs(list);
    return found;
}

std::string proxyURL(const HttpProxy& proxy) {
    const bool bareIPv6 = proxy.host.find(':') != std::string::npos && proxy.host.front() != '[';
    return bareIPv6 ? fmt::format("http://[{}]:{}", proxy.host, proxy.port) : fmt::format("http://{}:{}", proxy.host, proxy.port);
}

struct CurlHandles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

void destroy(CurlHandles handles) {
    if (handles.multi != nullptr) curl().curl_multi_cleanup(handles.multi);
    if (handles.easy != nullptr) curl().curl_easy_cleanup(handles.easy);
}

class HeaderList {
public:
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl().curl_slist_free_all(list_); }
    void add(std::string_view name, std::string_view value) {
        // "Name:" alone would tell libcurl to drop the field; "Name;" sends it empty.
        std::string line = value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value);
        curl_slist* next = curl().curl_slist_append(list_, line.c_str());
        if (next == nullptr) throw std::bad_alloc();
        list_ = next;
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// Bytes asked of the socket at a time, and handed to a streaming handler at once: a large
// download costs a quarter of the wake-ups, writes and digest hand-overs it took at 256 KiB.
constexpr std::size_t receiveBufferBytes = 1024 * 1024;

// What one hop (one request of a redirect chain) has seen so far. The callbacks
// run inside curl_multi_perform on the transfer's own thread.
struct Hop {
    const HttpStreamHandlers* handlers = nullptr;
    // Body bytes of the current curl_multi_perform call. libcurl hands a socket read over
    // in pieces of at most 16 KiB; the handlers get it whole, so that a file written as it
    // arrives costs one write per read.
    std::string pending;
    CURL* easy = nullptr;
    std::string url;
    std::vector<HttpField> fields;
    HttpResponse response;
    bool redirecting = false;  // the head is a redirect we follow: its body is dropped
    bool delivered = false;    // the final head went to the handlers
    bool stopped = false;      // a handler refused or stopped the body
    std::exception_ptr failure;
    Clock::time_point lastActivity = Clock::now();
    char errorText[CURL_ERROR_SIZE] = {};
};

bool isFollowedRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::int64_t contentLength(const HttpHeaders& headers) {
    // A chunked body's length is unknown whatever Content-Length says.
    if (headers.value("Transfer-Encoding")) return -1;
    const auto text = headers.value("Content-Length");
    if (!text) return -1;
    std::int64_t length = -1;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    return error == std::errc() && end == text->data() + text->size() && length >= 0 ? length : -1;
}

// Called once the blank line after a head has arrived; false aborts the transfer.
bool endOfHead(Hop& hop) {
    long status = 0;
    curl().curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    HttpHeaders headers;
    for (auto& field : hop.fields) headers.add(std::move(field.name), std::move(field.value));
    hop.fields.clear();
    if (status >= 100 && status < 200) return true;  // an interim head; the real one follows
    if (isFollowedRedirect(status) && headers.value("Location")) {
        hop.redirecting = true;
        return true;
    }
    hop.response.status = static_cast<int>(status);
    hop.response.expectedContentLength = contentLength(headers);
    hop.response.headers = std::move(headers);
    hop.response.url = hop.url;
    hop.delivered = true;
    if (hop.handlers->onResponse && !hop.handlers->onResponse(hop.response)) {
        hop.stopped = true;
        return false;
    }
    return true;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t length = size * count;
    hop.lastActivity = Clock::now();
    if (hop.delivered || hop.redirecting) return length;  // trailers, or the redirect's own fields
    try {
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            hop.fields.clear();
            return length;
        }
        const std::string_view content = trimmedHeader(line);
        if (content.empty()) return endOfHead(hop) ? length : 0;
        if ((line.front() == ' ' || line.front() == '\t') && !hop.fields.empty()) {
            hop.fields.back().value += " " + std::string(content);  // an obsolete folded continuation
            return length;
        }
        const size_t colon = content.find(':');
        if (colon != std::string_view::npos) {
            hop.fields.push_back({std::string(trimmedHeader(content.substr(0, colon))), std::string(trimmedHeader(content.substr(colon + 1)))});
        }
    } catch (...) {
        hop.failure = std::current_exception();
        return 0;
    }
    return length;
}

// Hands the gathered body bytes to the handler; false once it refused them or threw.
bool deliverBody(Hop& hop) {
    if (hop.pending.empty()) return true;
    try {
        const bool more = hop.handlers->onChunk(hop.pending);
        hop.pending.clear();
        if (!more) hop.stopped = true;
        return more;
    } catch (...) {
        hop.failure = std::current_exception();
        hop.pending.clear();
        return false;
    }
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& hop = *static_cast<Hop*>(user);
    const size_t length = size * count;
    hop.lastActivity = Clock::now();
    if (hop.redirecting || !hop.handlers->onChunk) return length;
    try {
        // Gathered in one block that never grows while it fills.
        if (hop.pending.capacity() < receiveBufferBytes) hop.pending.reserve(receiveBufferBytes);
        hop.pending.append(data, length);
    } catch (...) {
        hop.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    // One read rarely brings more; a decoded body may.
    if (hop.pending.size() >= receiveBufferBytes && !deliverBody(hop)) return CURL_WRITEFUNC_ERROR;
    return length;
}

template <typename Value>
void setOption(CURL* easy, CURLoption option, Value value) {
    CURLcode code = curl().curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK) throw HttpError(HttpErrorKind::other, "", fmt::format("libcurl refused an option: {}", curl().curl_easy_strerror(code)));
}

HttpErrorKind kindOf(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return HttpErrorKind::badURL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST: return HttpErrorKind::cannotFindHost;
        case CURLE_COULDNT_CONNECT: return HttpErrorKind::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::timedOut;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return HttpErrorKind::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED: return HttpErrorKind::secureConnectionFailed;
        case CURLE_TOO_MANY_REDIRECTS: return HttpErrorKind::tooManyRedirects;
        case CURLE_ABORTED_BY_CALLBACK: return HttpErrorKind::cancelled;
        default: return HttpErrorKind::other;
    }
}

// libcurl's own reading of a URL's origin: the one the bearer token is judged by, since it
// is where libcurl connects.
std::optional<HttpOrigin> curlOrigin(std::string_view url) {
    std::unique_ptr<CURLU, decltype(Curl::curl_url_cleanup)> handle(curl().curl_url(), curl().curl_url_cleanup);
    const std::string text(url);
    if (!handle || text.find('\0') != std::string::npos) return std::nullopt;
    // libcurl reads "https:///x" and "https:x" as naming the host x; a URL names a host
    // only in a non-empty authority after "//".
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.compare(colon + 1, 2, "//") != 0 ||
        text.find_first_of("/?#", colon + 3) == colon + 3 || colon + 3 == text.size())
        return std::nullopt;
    if (curl().curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl().curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string copy(value);
        curl().curl_free(value);
        return copy;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || host->empty()) return std::nullopt;
    HttpOrigin origin{lowercase(*scheme), lowercase(*host), 0};
    if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
    auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), origin.port);
    if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
    return origin;
}

// The variable libcurl would take the proxy from for a scheme: the lower-case <scheme>_proxy,
// then the upper-case one (never HTTP_PROXY, which a CGI request could set), then all_proxy.
std::string environmentProxy(const std::vector<HttpField>& environment, const std::string& scheme) {
    const auto find = [&](const std::string& name) -> const std::string* {
        for (const auto& field : environment) {
            if (field.name == name) return &field.value;
        }
        return nullptr;
    };
    std::string name = scheme + "_proxy";
    const std::string* found = find(name);
    if (found == nullptr && scheme != "http") {
        std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
        found = find(name);
    }
    if (found == nullptr) found = find("all_proxy");
    if (found == nullptr) found = find("ALL_PROXY");
    return found != nullptr ? *found : std::string();
}

std::string environmentNoProxy(const std::vector<HttpField>& environment) {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        for (const auto& field : environment) {
            if (field.name == name) return field.value;
        }
    }
    return {};
}

bool isReadable(int fd) {
    if (fd < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// Idle handle pairs are kept for the next transfer: the connections that a multi handle
// caches stay open for it. libcurl matches a cached connection to a request's proxy and TLS
// settings itself, so one pool serves every client of the program.
class HandlePool {
public:
    static constexpr size_t idleLimit = 8;

    CurlHandles acquire() {
        {
            std::lock_guard guard(lock_);
            if (!idle_.empty()) {
                CurlHandles handles = idle_.back();
                idle_.pop_back();
                return handles;
            }
        }
        initialiseCurl();
        CurlHandles handles{curl().curl_multi_init(), curl().curl_easy_init()};
        if (handles.multi == nullptr || handles.easy == nullptr) {
            destroy(handles);
            throw HttpError(HttpErrorKind::other, "", "libcurl could not create a transfer");
        }
        return handles;
    }

    void release(CurlHandles handles) {
        curl().curl_easy_reset(handles.easy);
        std::lock_guard guard(lock_);
        if (idle_.size() < idleLimit) {
            idle_.push_back(handles);
            return;
        }
        destroy(handles);
    }

private:
    std::mutex lock_;
    std::vector<CurlHandles> idle_;
};

HandlePool& handlePool() {
    static HandlePool* pool = new HandlePool;  // never destroyed: transfers may outlive main
    return *pool;
}

class CurlTransfer {
public:
    CurlTransfer(const httpwire::TransferOrder& order, int abandoned) : request(order.request), order(order), abandoned(abandoned) {}
    HttpResponse run(const HttpStreamHandlers& handlers);

private:
    struct Outcome {
        CURLcode code = CURLE_OK;
        bool finished = false;
        bool cancelled = false;
        bool timedOut = false;
        std::string detail;
    };

    void configure(CURL* easy, Hop& hop, const HttpOrigin& origin, const HeaderList& headers) const;
    Outcome perform(CurlHandles handles, Hop& hop, std::optional<Clock::time_point> resourceDeadline);
    HttpError errorFor(const Outcome& outcome, CURL* easy, const Hop& hop, const HttpOrigin& origin) const;
    // The table's entry for the origin's scheme; null without a table, when the environment decides.
    const std::optional<HttpProxy>* proxyFor(const HttpOrigin& origin) const;
    bool cancelled() const { return isReadable(abandoned); }

    const HttpRequest& request;
    const httpwire::TransferOrder& order;
    int abandoned;
};

const std::optional<HttpProxy>* CurlTransfer::proxyFor(const HttpOrigin& origin) const {
    const auto& table = order.config.proxies;
    if (!table) return nullptr;
    return origin.scheme == "https" ? &table->https : &table->http;
}

void CurlTransfer::configure(CURL* easy, Hop& hop, const HttpOrigin& origin, const HeaderList& headers) const {
    curl().curl_easy_reset(easy);
    setOption(easy, CURLOPT_URL, hop.url.c_str());
    setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(easy, CURLOPT_NOSIGNAL, 1L);
    setOption(easy, CURLOPT_ERRORBUFFER, hop.errorText);
    setOption(easy, CURLOPT_HTTPHEADER, headers.get());
    setOption(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
    setOption(easy, CURLOPT_HEADERDATA, &hop);
    setOption(easy, CURLOPT_WRITEFUNCTION, onBody);
    setOption(easy, CURLOPT_WRITEDATA, &hop);
    // A hint, not an option the transfer needs: libcurl refuses a new size while it still
    // holds the buffer of an earlier transfer of this pooled handle (one whose name lookup
    // failed leaves it so), and this transfer then reads into that buffer. Taken as an
    // error it failed every later request of the handle, a retry with the network back too.
    curl().curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(receiveBufferBytes));
    setOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (request.method == HttpMethod::head) setOption(easy, CURLOPT_NOBODY, 1L);
    if (order.config.caFile) setOption(easy, CURLOPT_CAINFO, order.config.caFile->c_str());
    // An empty proxy means none, and an empty no-proxy list keeps NO_PROXY out: together
    // they make libcurl ignore this process's own environment, which is the program's
    // as it was when the helper started.
    if (const auto* proxy = proxyFor(origin)) {
        setOption(easy, CURLOPT_PROXY, *proxy ? proxyURL(**proxy).c_str() : "");
        setOption(easy, CURLOPT_NOPROXY, "");
    } else {
        setOption(easy, CURLOPT_PROXY, environmentProxy(order.proxyEnvironment, origin.scheme).c_str());
        setOption(easy, CURLOPT_NOPROXY, environmentNoProxy(order.proxyEnvironment).c_str());
    }
}

CurlTransfer::Outcome CurlTransfer::perform(CurlHandles handles, Hop& hop, std::optional<Clock::time_point> resourceDeadline) {
    const auto inactivityLimit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(request.timeout));
    Outcome outcome;
    if (CURLMcode added = curl().curl_multi_add_handle(handles.multi, handles.easy); added != CURLM_OK) {
        outcome.code = CURLE_FAILED_INIT;
        outcome.detail = curl().curl_multi_strerror(added);
        return outcome;
    }
    hop.lastActivity = Clock::now();
    while (true) {
        int running = 0;
        const CURLMcode code = curl().curl_multi_perform(handles.multi, &running);
        // What arrived goes to the handlers before anything else is judged, so that a
        // transfer that fails or is cancelled next has handed over every byte it received.
        if (!deliverBody(hop)) break;
        if (code != CURLM_OK) {
            outcome.code = CURLE_FAILED_INIT;
            outcome.detail = curl().curl_multi_strerror(code);
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl().curl_multi_info_read(handles.multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                outcome.code = message->data.result;
                outcome.finished = true;
            }
        }
        if (outcome.finished) break;
        if (cancelled()) {
            outcome.cancelled = true;
            break;
        }
        const auto now = Clock::now();
        if (resourceDeadline && now >= *resourceDeadline) {
            outcome.timedOut = true;
            outcome.detail = fmt::format("not complete within {} s", request.resourceTimeout);
            break;
        }
        if (request.timeout > 0 && now >= hop.lastActivity + inactivityLimit) {
            outcome.timedOut = true;
            outcome.detail = fmt::format("no data for {} s", request.timeout);
            break;
        }
        std::optional<Clock::time_point> deadline = resourceDeadline;
        if (request.timeout > 0) deadline = std::min(deadline.value_or(Clock::time_point::max()), hop.lastActivity + inactivityLimit);
        int waitMilliseconds = 1000;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1;
            waitMilliseconds = static_cast<int>(std::clamp<long long>(left, 1, waitMilliseconds));
        }
        // The program abandoning the transfer makes its socket readable, which ends this wait.
        curl_waitfd watched{abandoned, CURL_WAIT_POLLIN, 0};
        curl().curl_multi_poll(handles.multi, abandoned >= 0 ? &watched : nullptr, abandoned >= 0 ? 1 : 0, waitMilliseconds, nullptr);
    }
    curl().curl_multi_remove_handle(handles.multi, handles.easy);
    return outcome;
}

HttpError CurlTransfer::errorFor(const Outcome& outcome, CURL* easy, const Hop& hop, const HttpOrigin& origin) const {
    const auto* proxy = proxyFor(origin);
    const std::string& connectHost = proxy != nullptr && *proxy ? (*proxy)->host : origin.host;
    const std::string url = hop.url;
    if (outcome.cancelled) return HttpError(HttpErrorKind::cancelled, url, "");

    HttpErrorKind kind = kindOf(outcome.code);
    std::string detail = !outcome.detail.empty() ? outcome.detail : hop.errorText[0] != '\0' ? hop.errorText : curl().curl_easy_strerror(outcome.code);
    if (outcome.timedOut) {
        char* address = nullptr;
        curl().curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address);
        const bool resolved = address != nullptr && *address != '\0';
        // Still no address when time ran out: the name service never answered.
        kind = !resolved && !isIPLiteral(connectHost) && !isLoopbackHost(connectHost) ? HttpErrorKind::dnsLookupFailed : HttpErrorKind::timedOut;
    }
    const bool unreachable = kind == HttpErrorKind::cannotFindHost || kind == HttpErrorKind::cannotConnectToHost || kind == HttpErrorKind::dnsLookupFailed;
    if (unreachable && !isLoopbackHost(connectHost) && !hasNetworkInterface()) kind = HttpErrorKind::notConnectedToInternet;
    return HttpError(kind, url, detail);
}

HttpResponse CurlTransfer::run(const HttpStreamHandlers& handlers) {
    std::optional<Clock::time_point> resourceDeadline;
    if (request.resourceTimeout > 0) {
        resourceDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(request.resourceTimeout));
    }
    const CurlHandles handles = handlePool().acquire();
    struct Release {
        CurlHandles handles;
        ~Release() { handlePool().release(handles); }
    } release{handles};

    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        if (cancelled()) throw HttpError(HttpErrorKind::cancelled, url, "");
        const auto origin = curlOrigin(url);
        if (!origin) throw HttpError(HttpErrorKind::badURL, url, "not an http or https URL with a host");

        Hop hop;
        hop.handlers = &handlers;
        hop.easy = handles.easy;
        hop.url = url;
        HeaderList headers;
        for (const auto& field : request.headers.fields()) headers.add(field.name, field.value);
        if (request.bearer && carriesBearer(*request.bearer, *origin)) headers.add("Authorization", "Bearer " + request.bearer->token);
        configure(handles.easy, hop, *origin, headers);

        const Outcome outcome = perform(handles, hop, resourceDeadline);
        if (hop.failure) std::rethrow_exception(hop.failure);
        const bool completed = (outcome.finished && outcome.code == CURLE_OK) || hop.stopped;
        if (!completed) throw errorFor(outcome, handles.easy, hop, *origin);
        if (!hop.redirecting) return std::move(hop.response);

        char* next = nullptr;
        curl().curl_easy_getinfo(handles.easy, CURLINFO_REDIRECT_URL, &next);
        if (next == nullptr) throw HttpError(HttpErrorKind::badURL, url, "the redirect's Location is not a URL");
        if (redirects >= order.config.maxRedirects) {
            throw HttpError(HttpErrorKind::tooManyRedirects, request.url, fmt::format("more than {} redirects", order.config.maxRedirects));
        }
        url = next;
    }
}

}  // namespace

HttpResponse runCurlTransfer(const httpwire::TransferOrder& order, const HttpStreamHandlers& handlers, int abandoned) {
    return CurlTransfer(order, abandoned).run(handlers);
}

}  // namespace platform
