#include "platform/http/http-fields.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

namespace platform {
namespace {

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowered(x) == lowered(y); });
}

bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// RFC 3986 reg-name characters less percent-encoding, plus bytes of an internationalised name.
bool isHostCharacter(char c) {
    // Not the sub-delimiters (!$&'()*+,;=): they name no host libcurl would connect to.
    static constexpr std::string_view symbols = "-._~";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80 ||
           symbols.find(c) != std::string_view::npos;
}

// RFC 9110 token characters, the only ones a field name may hold.
bool isFieldName(std::string_view name) {
    static constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || symbols.find(c) != std::string_view::npos;
    });
}

// A line break or NUL in a value would let it add header lines of its own.
bool isFieldValue(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

}  // namespace

void checkRequest(const HttpRequest& request) {
    for (const auto& field : request.headers.fields()) {
        if (!isFieldName(field.name)) throw std::invalid_argument(fmt::format("\"{}\" is not a header name", field.name));
        if (!isFieldValue(field.value)) throw std::invalid_argument(fmt::format("the {} header holds a line break or NUL", field.name));
        for (std::string_view owned : {"Authorization", "Proxy-Authorization", "Host"}) {
            if (sameName(field.name, owned)) throw std::invalid_argument(fmt::format("the {} header is set by the HTTP layer", owned));
        }
    }
    if (request.bearer && !isFieldValue(request.bearer->token)) throw std::invalid_argument("the bearer token holds a line break or NUL");
}

void HttpHeaders::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void HttpHeaders::set(std::string name, std::string value) {
    std::erase_if(fields_, [&](const HttpField& field) { return sameName(field.name, name); });
    add(std::move(name), std::move(value));
}

std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    std::optional<std::string> joined;
    for (const auto& field : fields_) {
        if (!sameName(field.name, name)) continue;
        joined = joined ? *joined + ", " + field.value : field.value;
    }
    return joined;
}

std::vector<std::string> HttpHeaders::values(std::string_view name) const {
    std::vector<std::string> found;
    for (const auto& field : fields_) {
        if (sameName(field.name, name)) found.push_back(field.value);
    }
    return found;
}

// scheme "://" [userinfo "@"] host [":" port], then a path, query or fragment. The helper
// that sends a bearer token judges each hop's origin with libcurl's own reading, so a URL
// this reads otherwise gets no token rather than the wrong host getting one.
std::optional<HttpOrigin> HttpOrigin::of(std::string_view url) {
    // Spaces, control characters and NUL never stand in a URL unescaped.
    if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) return std::nullopt;
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || url.compare(colon + 1, 2, "//") != 0) return std::nullopt;
    std::string scheme(url.substr(0, colon));
    if (!std::all_of(scheme.begin(), scheme.end(), isSchemeCharacter)) return std::nullopt;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), lowered);
    if (scheme != "http" && scheme != "https") return std::nullopt;

    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // libcurl refuses a second '@' rather than guess where the user name ends.
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
        if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
        authority.remove_prefix(at + 1);
    }

    std::string_view host = authority;
    std::string decoded;
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view address = authority.substr(1, close - 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
        // A zone id ("%25eth0") names the interface, not the host: the origin is the address, as libcurl reads it.
        if (const std::size_t zone = address.find('%'); zone != std::string_view::npos) {
            const std::string_view id = address.substr(address.compare(zone, 3, "%25") == 0 ? zone + 3 : zone + 1);
            if (id.empty() || !std::all_of(id.begin(), id.end(), isHostCharacter)) return std::nullopt;
            address = address.substr(0, zone);
        }
        in6_addr parsed{};
        if (inet_pton(AF_INET6, std::string(address).c_str(), &parsed) != 1) return std::nullopt;
        decoded = "[" + std::string(address) + "]";
    } else {
        if (const std::size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
            host = authority.substr(0, portColon);
            port = authority.substr(portColon + 1);
        }
        // Percent-escapes in a host name stand for its characters, as libcurl decodes them.
        for (std::size_t i = 0; i < host.size(); ++i) {
            if (host[i] != '%') {
                decoded += host[i];
                continue;
            }
            unsigned value = 0;
            if (i + 2 >= host.size() || std::from_chars(host.data() + i + 1, host.data() + i + 3, value, 16).ptr != host.data() + i + 3) return std::nullopt;
            decoded += static_cast<char>(value);
            i += 2;
        }
        if (decoded.empty() || !std::all_of(decoded.begin(), decoded.end(), isHostCharacter)) return std::nullopt;
    }

    HttpOrigin origin{std::move(scheme), std::move(decoded), 0};
    std::transform(origin.host.begin(), origin.host.end(), origin.host.begin(), lowered);
    if (port.empty()) {
        origin.port = origin.scheme == "https" ? 443 : 80;
    } else {
        if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;  // not "-0" nor "+443"
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), origin.port);
        if (error != std::errc() || end != port.data() + port.size() || origin.port < 0 || origin.port > 65535) return std::nullopt;
    }
    return origin;
}

// localhost, 127.0.0.0/8 or [::1]; libcurl answers localhost itself, never through the resolver.
bool HttpOrigin::isLoopback() const {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        const std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

}  // namespace platform
