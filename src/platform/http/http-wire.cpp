/*
 * Carries one transfer between the program and its helper: the frames on the socket, the
 * descriptor that opens the exchange, and the payloads inside the frames. Each encode appends its
 * values to a Writer in a fixed order without tags, and the matching decode function takes them
 * from a Reader in the same order, so the two must change together. Malformed input yields an
 * empty optional, and a failed socket call false or an empty optional, with no exception thrown
 * for either.
 */
#include "platform/http/http-wire.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace platform::httpwire {
namespace {

// send may take only part of the data, so it loops over the rest. MSG_NOSIGNAL turns a vanished
// peer into a false return instead of a SIGPIPE that could end the process.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// End of file before the last byte counts as failure. The bytes already read are gone from the
// stream, so the caller cannot try the same frame again.
bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// Fixed-width values in this machine's byte order: both ends are the same build (the helper
// names its build first, and the program uses none of another).
class Writer {
public:
    // The width on the wire is that of Value, so callers name the type where the field's own type
    // might differ from the one the decoder reads.
    template <typename Value>
    void fixed(Value value) {
        text_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    // The length goes first and no terminator follows, so "abc" takes 4 + 3 = 7 bytes and a zero
    // byte inside the text survives.
    void text(std::string_view value) {
        fixed(static_cast<std::uint32_t>(value.size()));
        text_.append(value);
    }
    void fields(const std::vector<HttpField>& fields) {
        fixed(static_cast<std::uint32_t>(fields.size()));
        for (const auto& field : fields) {
            text(field.name);
            text(field.value);
        }
    }
    void proxy(const std::optional<HttpProxy>& proxy) {
        fixed<std::uint8_t>(proxy.has_value());
        if (proxy) {
            text(proxy->host);
            fixed<std::int32_t>(proxy->port);
        }
    }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// Every read checks the bounds; the first one out of them spoils the whole decoding.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    // Past the end it returns zero and consumes nothing. Decoding runs on with such placeholder
    // values, so results count only once complete() has said yes.
    template <typename Value>
    Value fixed() {
        Value value{};
        if (data_.size() < sizeof value) {
            broken_ = true;
            return value;
        }
        std::memcpy(&value, data_.data(), sizeof value);
        data_.remove_prefix(sizeof value);
        return value;
    }
    std::string text() {
        const auto size = fixed<std::uint32_t>();
        // The claimed length is compared with the bytes left before anything is allocated.
        if (broken_ || data_.size() < size) {
            broken_ = true;
            return {};
        }
        std::string value(data_.substr(0, size));
        data_.remove_prefix(size);
        return value;
    }
    std::vector<HttpField> fields() {
        std::vector<HttpField> fields;
        const auto count = fixed<std::uint32_t>();
        // The count is only a claim from the payload: the loop ends at the first broken read, so a
        // count of a million over 20 bytes stops after a few fields.
        for (std::uint32_t i = 0; i < count && !broken_; ++i) {
            std::string name = text();
            fields.push_back({std::move(name), text()});
        }
        return fields;
    }
    std::optional<HttpProxy> proxy() {
        if (fixed<std::uint8_t>() == 0) return std::nullopt;
        std::string host = text();
        return HttpProxy{std::move(host), fixed<std::int32_t>()};
    }
    // Leftover bytes fail as well, since they mean that the two sides disagree about the layout.
    bool complete() const { return !broken_ && data_.empty(); }

private:
    std::string_view data_;
    bool broken_ = false;
};

HttpHeaders headersOf(std::vector<HttpField> fields) {
    HttpHeaders headers;
    for (auto& field : fields) headers.add(std::move(field.name), std::move(field.value));
    return headers;
}

}  // namespace

// The receiver gets a descriptor of its own for the same socket, so the caller still owns fd and
// closes it after the call.
bool sendDescriptor(int control, int fd) {
    // On a stream socket the descriptor needs at least one byte of ordinary data to travel with;
    // the byte's value carries nothing.
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    while (true) {
        const ssize_t sent = ::sendmsg(control, &message, MSG_NOSIGNAL);
        if (sent == 1) return true;
        if (sent < 0 && errno == EINTR) continue;
        return false;
    }
}

// The size test comes before both writes, so an oversized payload returns false with nothing sent.
// Header and payload are separate sends: two threads writing to one fd could mix their frames.
bool writeFrame(int fd, FrameType type, std::string_view payload) {
    // One type byte and four length bytes: a body frame with 300 bytes of payload is 4, then 300
    // as a 32-bit value, then the data, 305 bytes in all.
    char prefix[5];
    prefix[0] = static_cast<char>(type);
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::memcpy(prefix + 1, &size, sizeof size);
    return payload.size() <= maxPayloadBytes && writeAll(fd, prefix, sizeof prefix) && writeAll(fd, payload.data(), payload.size());
}

std::optional<Frame> readFrame(int fd) {
    char prefix[5];
    if (!readAll(fd, prefix, sizeof prefix)) return std::nullopt;
    std::uint32_t size = 0;
    std::memcpy(&size, prefix + 1, sizeof size);
    const auto type = static_cast<std::uint8_t>(prefix[0]);
    // The range test relies on request being the first enumerator and failure the last. The size
    // is tested before the string below is allocated, which caps it at 64 MiB.
    if (type < static_cast<std::uint8_t>(FrameType::request) || type > static_cast<std::uint8_t>(FrameType::failure) || size > maxPayloadBytes)
        return std::nullopt;
    Frame frame{static_cast<FrameType>(type), std::string(size, '\0')};
    if (!readAll(fd, frame.payload.data(), size)) return std::nullopt;
    return frame;
}

std::vector<HttpField> proxyEnvironment() {
    std::vector<HttpField> found;
    // Upper-case HTTP_PROXY is left out because libcurl ignores it: a CGI server sets that name
    // from a request's Proxy header. A variable set to an empty value is still passed on.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        if (const char* value = std::getenv(name)) found.push_back({name, value});
    }
    return found;
}

std::string encode(const TransferOrder& order) {
    Writer out;
    const HttpRequest& request = order.request;
    out.fixed<std::uint8_t>(static_cast<std::uint8_t>(request.method));
    out.text(request.url);
    out.fields(request.headers.fields());
    out.fixed<std::uint8_t>(request.bearer.has_value());
    if (request.bearer) {
        out.text(request.bearer->token);
        out.text(request.bearer->origin.scheme);
        out.text(request.bearer->origin.host);
        out.fixed<std::int32_t>(request.bearer->origin.port);
    }
    out.fixed(request.timeout);
    out.fixed(request.resourceTimeout);
    // No table and an empty table stay distinct: the first is a single 0 byte, the second is 1, 0,
    // 0.
    out.fixed<std::uint8_t>(order.config.proxies.has_value());
    if (order.config.proxies) {
        out.proxy(order.config.proxies->https);
        out.proxy(order.config.proxies->http);
    }
    out.fixed<std::int32_t>(order.config.maxRedirects);
    out.fixed<std::uint8_t>(order.config.caFile.has_value());
    if (order.config.caFile) out.text(*order.config.caFile);
    out.fields(order.proxyEnvironment);
    out.fixed<std::uint8_t>(order.wantsBody);
    return out.take();
}

std::optional<TransferOrder> decodeOrder(std::string_view payload) {
    Reader in(payload);
    TransferOrder order;
    HttpRequest& request = order.request;
    const auto method = in.fixed<std::uint8_t>();
    // Tested before the cast, so no value outside the enum gets in; this needs head to remain the
    // highest method.
    if (method > static_cast<std::uint8_t>(HttpMethod::head)) return std::nullopt;
    request.method = static_cast<HttpMethod>(method);
    request.url = in.text();
    request.headers = headersOf(in.fields());
    if (in.fixed<std::uint8_t>() != 0) {
        HttpBearer bearer;
        bearer.token = in.text();
        bearer.origin.scheme = in.text();
        bearer.origin.host = in.text();
        bearer.origin.port = in.fixed<std::int32_t>();
        request.bearer = std::move(bearer);
    }
    request.timeout = in.fixed<double>();
    request.resourceTimeout = in.fixed<double>();
    if (in.fixed<std::uint8_t>() != 0) {
        ProxyTable table;
        table.https = in.proxy();
        table.http = in.proxy();
        order.config.proxies = std::move(table);
    }
    order.config.maxRedirects = in.fixed<std::int32_t>();
    if (in.fixed<std::uint8_t>() != 0) order.config.caFile = in.text();
    order.proxyEnvironment = in.fields();
    order.wantsBody = in.fixed<std::uint8_t>() != 0;
    // The one check for all the reads above: a payload cut short anywhere, even inside the bearer,
    // is refused here as a whole.
    if (!in.complete()) return std::nullopt;
    return order;
}

std::string encode(const HttpResponse& head) {
    Writer out;
    out.fixed<std::int32_t>(head.status);
    out.text(head.url);
    out.fixed<std::int64_t>(head.expectedContentLength);
    out.fields(head.headers.fields());
    return out.take();
}

std::optional<HttpResponse> decodeHead(std::string_view payload) {
    Reader in(payload);
    HttpResponse head;
    head.status = in.fixed<std::int32_t>();
    head.url = in.text();
    head.expectedContentLength = in.fixed<std::int64_t>();
    head.headers = headersOf(in.fields());
    if (!in.complete()) return std::nullopt;
    return head;
}

// Sends just the three values from which decodeFailure constructs the error again on the other
// side.
std::string encode(const HttpError& error) {
    Writer out;
    out.fixed<std::uint8_t>(static_cast<std::uint8_t>(error.kind()));
    out.text(error.url());
    out.text(error.detail());
    return out.take();
}

std::optional<HttpError> decodeFailure(std::string_view payload) {
    Reader in(payload);
    const auto kind = in.fixed<std::uint8_t>();
    std::string url = in.text();
    std::string detail = in.text();
    // An empty payload reads as kind 0, which the range test alone would let through, so
    // complete() is needed too.
    if (!in.complete() || kind > static_cast<std::uint8_t>(HttpErrorKind::other)) return std::nullopt;
    return HttpError(static_cast<HttpErrorKind>(kind), std::move(url), std::move(detail));
}

}  // namespace platform::httpwire
