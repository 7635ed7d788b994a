#include "platform/http/http-client.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/http/http-fields.hpp"
#include "platform/http/http-helper.hpp"
#include "platform/http/http-wire.hpp"

// Transfers run in the HTTP helper process, which alone loads libcurl: the libraries it
// brings (TLS, Kerberos, LDAP, ...) could never be unloaded from the program, and a helper
// that has ended gives their memory back. The program reads URLs and checks requests
// itself; the helper follows redirects and decides each hop's Authorization field.

namespace platform {
namespace {

void checkProxy(const std::optional<HttpProxy>& proxy) {
    if (!proxy) return;
    const bool plainHost = !proxy->host.empty() && proxy->host.find_first_of(" \t\r\n/@?#") == std::string::npos;
    if (!plainHost || proxy->port < 1 || proxy->port > 65535) {
        throw std::invalid_argument(fmt::format("proxy {}:{} is not a host and port", proxy->host, proxy->port));
    }
}

}  // namespace

struct HttpClientState {
    HttpClientConfig config;
};

struct HttpTransfer::Impl {
    std::shared_ptr<HttpClientState> client;
    HttpRequest request;
    std::atomic<bool> cancelled{false};
    bool started = false;
    std::mutex lock;
    int socket = -1;  // guarded by lock; cancel() shuts it down

    HttpResponse run(const HttpStreamHandlers& handlers);
    HttpResponse receive(int fd, std::uint64_t generation, const HttpStreamHandlers& handlers);
    // The helper ended under the transfer, or broke the exchange.
    HttpError helperFailure(std::uint64_t generation, const char* what) const;
    class AttachedSocket;
};

// While the transfer holds its socket, cancel() can reach it; closed when the run ends.
class HttpTransfer::Impl::AttachedSocket {
public:
    AttachedSocket(Impl& transfer, int fd) : transfer_(transfer), fd_(fd) {
        std::lock_guard guard(transfer_.lock);
        transfer_.socket = fd_;
        // A cancel() that came before the socket was attached did not see it.
        if (transfer_.cancelled.load()) ::shutdown(fd_, SHUT_RDWR);
    }
    ~AttachedSocket() {
        std::lock_guard guard(transfer_.lock);
        transfer_.socket = -1;
        ::close(fd_);
    }
    AttachedSocket(const AttachedSocket&) = delete;
    AttachedSocket& operator=(const AttachedSocket&) = delete;

private:
    Impl& transfer_;
    int fd_;
};

HttpError HttpTransfer::Impl::helperFailure(std::uint64_t generation, const char* what) const {
    if (cancelled.load()) return HttpError(HttpErrorKind::cancelled, request.url, "");
    HttpHelper::shared().lost(generation);
    return HttpError(HttpErrorKind::other, request.url, what);
}

HttpResponse HttpTransfer::Impl::receive(int fd, std::uint64_t generation, const HttpStreamHandlers& handlers) {
    HttpResponse response;
    while (true) {
        const auto frame = httpwire::readFrame(fd);
        if (!frame) throw helperFailure(generation, "the HTTP helper process ended during the transfer");
        switch (frame->type) {
            case httpwire::FrameType::head: {
                auto head = httpwire::decodeHead(frame->payload);
                if (!head) break;
                response = std::move(*head);
                if (handlers.onResponse && !handlers.onResponse(response)) return response;
                continue;
            }
            case httpwire::FrameType::body:
                if (handlers.onChunk && !handlers.onChunk(frame->payload)) return response;
                continue;
            case httpwire::FrameType::done: return response;
            case httpwire::FrameType::failure:
                if (auto failure = httpwire::decodeFailure(frame->payload)) throw std::move(*failure);
                break;
            default: break;
        }
        throw helperFailure(generation, "the HTTP helper process answered out of turn");
    }
}

HttpResponse HttpTransfer::Impl::run(const HttpStreamHandlers& handlers) {
    if (started) throw std::logic_error("an HTTP transfer runs only once");
    started = true;
    checkRequest(request);
    if (cancelled.load()) throw HttpError(HttpErrorKind::cancelled, request.url, "");

    httpwire::TransferOrder order{.request = request, .config = client->config, .wantsBody = static_cast<bool>(handlers.onChunk)};
    // Read now, as libcurl in this process would have: the helper's own environment is the
    // program's when the helper started.
    if (!order.config.proxies) order.proxyEnvironment = httpwire::proxyEnvironment();
    // The helper works in the root folder: a relative file is this process's.
    if (order.config.caFile && !order.config.caFile->empty()) order.config.caFile = std::filesystem::absolute(*order.config.caFile).string();
    const std::string payload = httpwire::encode(order);
    // The helper would wait for a frame that is never sent.
    if (payload.size() > httpwire::maxPayloadBytes) {
        throw std::invalid_argument(fmt::format("the request to {} is {} bytes, more than the {} a transfer takes", request.url, payload.size(), httpwire::maxPayloadBytes));
    }

    // A helper that ends just as it is handed the transfer closes it unread; the request has
    // not gone out, and another helper takes it.
    for (int attempt = 0;; ++attempt) {
        const HelperChannel channel = HttpHelper::shared().open(request.url);
        AttachedSocket attached(*this, channel.socket);
        const bool sent = httpwire::writeFrame(channel.socket, httpwire::FrameType::request, payload);
        const auto answer = sent ? httpwire::readFrame(channel.socket) : std::nullopt;
        if (sent && answer && answer->type == httpwire::FrameType::accepted) return receive(channel.socket, channel.generation, handlers);
        if (answer || attempt > 0 || cancelled.load()) throw helperFailure(channel.generation, "the HTTP helper process did not take the transfer");
        HttpHelper::shared().lost(channel.generation);
    }
}

HttpTransfer::HttpTransfer(const HttpClient& client, HttpRequest request) : impl_(std::make_unique<Impl>()) {
    impl_->client = client.state_;
    impl_->request = std::move(request);
}

HttpTransfer::~HttpTransfer() = default;

void HttpTransfer::cancel() {
    impl_->cancelled.store(true);
    std::lock_guard guard(impl_->lock);
    if (impl_->socket >= 0) ::shutdown(impl_->socket, SHUT_RDWR);
}

HttpResponse HttpTransfer::stream(const HttpStreamHandlers& handlers) { return impl_->run(handlers); }

HttpResponse HttpTransfer::fetch(std::size_t maxBodyBytes) {
    std::string body;
    const auto tooLarge = [&](const std::string& url) {
        return HttpError(HttpErrorKind::responseTooLarge, url, fmt::format("more than {} bytes", maxBodyBytes));
    };
    std::string url;
    HttpStreamHandlers handlers{
        .onResponse =
            [&](const HttpResponse& head) {
                url = head.url;
                // A HEAD answer declares the length of a body it does not send.
                if (impl_->request.method != HttpMethod::head && head.expectedContentLength > 0) {
                    if (static_cast<std::uint64_t>(head.expectedContentLength) > maxBodyBytes) throw tooLarge(url);
                    body.reserve(static_cast<size_t>(head.expectedContentLength));
                }
                return true;
            },
        .onChunk =
            [&](std::string_view chunk) {
                if (chunk.size() > maxBodyBytes - body.size()) throw tooLarge(url);
                body.append(chunk);
                return true;
            },
    };
    HttpResponse response = impl_->run(handlers);
    response.body = std::move(body);
    return response;
}

// The helper starts with the first transfer: a client made at start-up costs nothing until it is used.
HttpClient::HttpClient(HttpClientConfig config) : state_(std::make_shared<HttpClientState>()) {
    if (config.proxies) {
        checkProxy(config.proxies->https);
        checkProxy(config.proxies->http);
    }
    state_->config = std::move(config);
}

HttpResponse HttpClient::fetch(const HttpRequest& request, std::size_t maxBodyBytes, std::stop_token stop) const {
    HttpTransfer transfer(*this, request);
    std::stop_callback onStop(stop, [&] { transfer.cancel(); });
    return transfer.fetch(maxBodyBytes);
}

HttpResponse HttpClient::stream(const HttpRequest& request, const HttpStreamHandlers& handlers, std::stop_token stop) const {
    HttpTransfer transfer(*this, request);
    std::stop_callback onStop(stop, [&] { transfer.cancel(); });
    return transfer.stream(handlers);
}

}  // namespace platform
