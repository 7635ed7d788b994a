/*
 * Holds what requests to the model hub share: one client, the process-wide offline flag and time
 * limit, the bearer, and the reading of answers. hubRequest() builds a request whose bearer is
 * tied to the origin of the registry's base URL, and fetch() sends a request and turns transport
 * failures into URL errors. Other functions judge what came back, from HTML in place of data to
 * page links and waiting times. The offline flag is merely stored here: fetch() does not consult
 * it, so callers must check it before sending.
 */
#include "sonavel/shared/download/hf-client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ctime>

#include "platform/errors/domain-error.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel {

// A client set in the context takes the place of the shared one. It is borrowed through a pointer,
// so it must outlive the transfers that use it.
const platform::HttpClient& TransferContext::session() const { return client != nullptr ? *client : HFClient::session(); }

namespace HFClient {
namespace {

using platform::URLError;

// Atomic, so that one thread can change these settings while others read them. A new limit applies
// to requests built afterwards, not to those already made.
std::atomic<bool> offline{false};
std::atomic<double> quietLimit{60};

// The white space of the platform's whitespaces set: tabs and space separators, no line breaks.
bool isWhitespace(char32_t c) { return c == 0x09 || platform::generalCategory(c) == platform::GeneralCategory::spaceSeparator; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "EEE, dd MMM yyyy HH:mm:ss zzz" in English, GMT.
std::optional<std::time_t> httpDate(std::string_view text) {
    static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // These helpers cut what they matched off the front of text, so the conditions below must stay
    // in the order of the date's fields. number() wants exactly the given count of digits: "6 Nov"
    // fails where "06 Nov" passes.
    const auto number = [&](size_t digits, int& value) {
        if (text.size() < digits || !std::all_of(text.begin(), text.begin() + digits, isDigit)) return false;
        std::from_chars(text.data(), text.data() + digits, value);
        text.remove_prefix(digits);
        return true;
    };
    const auto literal = [&](std::string_view expected) {
        if (!text.starts_with(expected)) return false;
        text.remove_prefix(expected.size());
        return true;
    };
    const auto oneOf = [&](const auto& names) -> int {
        for (size_t i = 0; i < names.size(); ++i) {
            if (literal(names[i])) return static_cast<int>(i);
        }
        return -1;
    };
    std::tm parts{};
    if (oneOf(days) < 0 || !literal(", ")) return std::nullopt;
    if (!number(2, parts.tm_mday) || !literal(" ")) return std::nullopt;
    // The index serves directly as tm_mon, which counts from 0 for January; -1 means that no name
    // matched.
    parts.tm_mon = oneOf(months);
    if (parts.tm_mon < 0 || !literal(" ") || !number(4, parts.tm_year) || !literal(" ")) return std::nullopt;
    if (!number(2, parts.tm_hour) || !literal(":") || !number(2, parts.tm_min) || !literal(":") || !number(2, parts.tm_sec)) {
        return std::nullopt;
    }
    // Compares all that is left, so text after the zone makes the date invalid.
    if (!literal(" ") || (text != "GMT" && text != "UTC")) return std::nullopt;
    // Second 60 allows for a leap second. The day is not checked against its month: timegm()
    // carries the excess over, so 30 Feb 2023 becomes 2 March. Nor is the weekday compared with
    // the date.
    if (parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
        return std::nullopt;
    }
    // tm_year counts from 1900, so 2024 becomes 124. timegm() reads the fields as UTC, where
    // mktime() would apply the local time zone.
    parts.tm_year -= 1900;
    return timegm(&parts);
}

}  // namespace

platform::HttpClientConfig sessionConfiguration(const EnvironmentLookup& environment) {
    // Always a table, empty when no variable gives a proxy: otherwise the HTTP library
    // would read proxies of its own from the environment (HTTPS_PROXY, ALL_PROXY, a
    // proxy without a port) that the table refused or never looked at.
    return platform::HttpClientConfig{.proxies = ModelRegistry::configureProxySettings(environment).value_or(platform::ProxyTable{})};
}

const platform::HttpClient& session() {
    // Built on first use, which the language makes safe across threads, and kept from then on. The
    // proxies are therefore worked out once, and later changes to the environment do not reach
    // this client.
    static const platform::HttpClient client(sessionConfiguration());
    return client;
}

bool offlineMode() { return offline.load(); }

void setOfflineMode(bool value) { offline.store(value); }

double quietRequestLimit() { return quietLimit.load(); }

void setQuietRequestLimit(double seconds) { quietLimit.store(seconds); }

std::optional<std::string> huggingFaceToken(const EnvironmentLookup& environment) {
    // The order is the precedence: when the lookup finds both of the first two names, HF_TOKEN is
    // used.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (auto value = environment(name)) return value;
    }
    return std::nullopt;
}

std::optional<platform::HttpBearer> hubBearer(const EnvironmentLookup& environment) {
    auto token = huggingFaceToken(environment);
    if (!token) return std::nullopt;
    // The token travels together with the origin it is meant for. When the base URL yields no
    // origin, the request goes without a token rather than with one bound to no host.
    auto origin = platform::HttpOrigin::of(ModelRegistry::baseURL());
    if (!origin) return std::nullopt;
    return platform::HttpBearer{std::move(*token), std::move(*origin)};
}

platform::HttpRequest hubRequest(std::string url, double timeout) {
    // The bearer is looked up for each request built, so a changed token counts from the next one.
    // Retries that reuse a request keep its token.
    return platform::HttpRequest{.url = std::move(url), .bearer = hubBearer(), .timeout = timeout};
}

bool looksLikeHTML(std::string_view body) {
    const std::string_view head = body.substr(0, 512);
    // The cut at 512 bytes can fall inside a multi-byte character and make good text fail the
    // UTF-8 test. Such a head is rebuilt from its scalars before it is trimmed and lowered,
    // instead of being passed over.
    const std::string text = platform::isValidUtf8(head) ? std::string(head) : platform::fromScalars(platform::toScalars(head));
    const std::string start = platform::lowercased(platform::trimmingWhitespaceAndNewlines(text));
    // An XML declaration counts as markup too, so a genuine XML file also gives true.
    return start.starts_with("<!doctype html") || start.starts_with("<html") || start.starts_with("<?xml");
}

void validateJSONResponse(std::string_view body, std::string_view path) {
    const std::string_view head = body.substr(0, 512);
    if (!platform::isValidUtf8(head)) {
        // No readable snippet can be cut from such bytes, so the error carries an empty one. Bytes
        // that do not look like HTML pass.
        if (looksLikeHTML(body)) throw DownloadError(DownloadError::HtmlErrorResponse{std::string(path), ""});
        return;
    }
    const std::string trimmed = platform::trimmingWhitespaceAndNewlines(head);
    // No JSON text can begin with "<", so that alone is enough to refuse. Passing says nothing
    // about the syntax, as the body is not parsed here.
    if (!trimmed.starts_with("<") && !looksLikeHTML(body)) return;
    std::string snippet;
    // Counts 100 whole characters rather than bytes, so the snippet does not end in the middle of
    // one.
    const auto characters = platform::graphemeClusters(trimmed);
    for (size_t i = 0; i < characters.size() && i < 100; ++i) snippet += characters[i];
    throw DownloadError(DownloadError::HtmlErrorResponse{std::string(path), snippet});
}

std::optional<std::string> nextPageURL(const platform::HttpResponse& response) {
    const auto header = response.headers.value("Link");
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    // Takes one entry of the header per pass. With rel="prev" in the first and rel="next" in the
    // second, the first pass finds no match and drops the text through the comma, and the second
    // yields its target.
    while (true) {
        const size_t open = rest.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        const size_t close = rest.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view target = rest.substr(open + 1, close - open - 1);
        // Searched for after the closing bracket, so a comma inside the URL does not split the
        // entry. Just the parameters are lowered; the target keeps its case.
        const size_t comma = rest.find(',', close + 1);
        const std::string parameters = platform::lowercased(rest.substr(close + 1, comma == std::string_view::npos ? std::string_view::npos : comma - close - 1));
        if (const size_t rel = parameters.find("rel="); rel != std::string::npos) {
            const size_t valueStart = rel + 4;
            // Without a further ";" the length is computed from npos and stays larger than what is
            // left, so substr() takes the rest.
            std::string value = parameters.substr(valueStart, parameters.find(';', valueStart) - valueStart);
            value = platform::trimming(value, isWhitespace);
            value = platform::trimming(value, [](char32_t c) { return c == U'"'; });
            std::string_view words = value;
            // One rel may name several relations: "last next" matches on its second word. Whole
            // words are compared, so "nextpage" does not match.
            while (!words.empty()) {
                const size_t space = words.find(' ');
                if (words.substr(0, space) == "next") {
                    // Only an absolute http(s) link can be followed; it is not resolved against the request.
                    if (!platform::HttpOrigin::of(target)) return std::nullopt;
                    return std::string(target);
                }
                if (space == std::string_view::npos) break;
                words.remove_prefix(space + 1);
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<double> retryAfter(const platform::HttpResponse& response, std::chrono::system_clock::time_point now) {
    const auto header = response.headers.value("Retry-After");
    if (!header) return std::nullopt;
    double seconds = 0;
    const char* end = header->data() + header->size();
    auto [parsed, error] = std::from_chars(header->data(), end, seconds);
    // The number must fill the whole header: "120" gives 120, while "120 s" leaves text over, is
    // tried as a date and gives none.
    if (error != std::errc() || parsed != end) {
        const auto date = httpDate(*header);
        if (!date) return std::nullopt;
        seconds = std::chrono::duration<double>(std::chrono::system_clock::from_time_t(*date) - now).count();
    }
    // from_chars() also accepts "-5" and "nan", and a date may already have passed. These become
    // 0, so the caller gets no negative wait.
    return std::isnan(seconds) || seconds < 0 ? 0 : seconds;
}

std::exception_ptr transportError(const platform::HttpError& error) {
    using Kind = platform::HttpErrorKind;
    // The original error stays attached as the cause, so its details survive the translation.
    const auto cause = std::make_exception_ptr(error);
    const auto classified = [&](URLError::Code code) {
        return std::make_exception_ptr(URLError(code, error.description(), cause));
    };
    // Failures the retry policy does not name keep the platform's own URL error codes.
    const auto unclassified = [&](long code) {
        return std::make_exception_ptr(
            platform::DomainError(std::string(URLError::errorDomain), code, error.description(), cause));
    };
    // There is no default case, so a compiler that checks enum switches can point out a new kind;
    // until it is added, that kind ends as -1.
    switch (error.kind()) {
        case Kind::timedOut: return classified(URLError::Code::timedOut);
        case Kind::cannotFindHost: return classified(URLError::Code::cannotFindHost);
        case Kind::cannotConnectToHost: return classified(URLError::Code::cannotConnectToHost);
        case Kind::networkConnectionLost: return classified(URLError::Code::networkConnectionLost);
        case Kind::notConnectedToInternet: return classified(URLError::Code::notConnectedToInternet);
        case Kind::dnsLookupFailed: return classified(URLError::Code::dnsLookupFailed);
        case Kind::cancelled: return classified(URLError::Code::cancelled);
        case Kind::secureConnectionFailed: return classified(URLError::Code::secureConnectionFailed);
        case Kind::badURL: return unclassified(-1000);
        case Kind::tooManyRedirects: return unclassified(-1007);
        case Kind::responseTooLarge: return unclassified(-1103);
        case Kind::other: break;
    }
    return unclassified(-1);
}

platform::HttpResponse fetch(const platform::HttpClient& client, const platform::HttpRequest& request,
                             std::size_t maxBodyBytes, std::stop_token stop) {
    try {
        return client.fetch(request, maxBodyBytes, std::move(stop));
    } catch (const platform::HttpError& error) {
        // Translates HttpError alone; other exceptions pass through as they are.
        std::rethrow_exception(transportError(error));
    }
}

}  // namespace HFClient
}  // namespace sonavel
