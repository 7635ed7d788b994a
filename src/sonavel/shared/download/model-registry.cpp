/*
 * Joins hub URLs from text pieces and reads proxy settings out of the environment. The assigned
 * base and both override maps sit in one process-wide record behind one mutex; getters return
 * copies and setters swap a whole value, so the lock is never held while a URL is built or the
 * environment is read. URL builders read the base afresh on each call, and those that pass through
 * checked() throw Error for text that does not parse. A builder needing both the base and the
 * repository map locks once for each, so a setter running in between can mix old and new values.
 * Proxy parsing uses none of this state.
 */
#include "sonavel/shared/download/model-registry.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/text/percent-encoding.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

namespace ModelRegistry {
namespace {

// Hold lock for every read or write of the other three fields. An unset customBaseURL means that
// nothing was assigned, which differs from an assigned empty string: the latter still wins over
// the environment.
struct Settings {
    std::mutex lock;
    std::optional<std::string> customBaseURL;
    std::map<std::string, std::string> repoOverrides;
    std::map<std::string, std::string> revisionOverrides;
};

// The function-local static is built on first use, and the language makes that safe across
// threads.
Settings& settings() {
    static Settings instance;
    return instance;
}

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

// The first key, longest first, that equals the path or is followed in it by "/".
std::optional<std::pair<std::string, std::string>> matchingOverride(const std::map<std::string, std::string>& overrides,
                                                                    std::string_view path) {
    // Pointers avoid copying the strings while sorting. They point into the caller's map, which
    // may be a temporary, so the match is returned as a copy.
    std::vector<const std::pair<const std::string, std::string>*> keys;
    for (const auto& entry : overrides) keys.push_back(&entry);
    // The map yields keys alphabetically, which puts "org/model" before "org/model/v2". Sorting by
    // length tries the more specific key first.
    std::stable_sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
    for (const auto* entry : keys) {
        const std::string& key = entry->first;
        // Requiring "/" right after the key keeps "org/model" from matching "org/model-v2", where
        // the character at index 9 is "-".
        if (path == key || (path.starts_with(key) && path.size() > key.size() && path[key.size()] == '/')) return *entry;
    }
    return std::nullopt;
}

// The parsed origin serves only as a test; the text itself comes back unchanged.
std::string checked(std::string text) {
    if (!platform::HttpOrigin::of(text)) throw Error(std::move(text));
    return text;
}

// Where the authority of a URL text begins and ends; the text without a scheme is all authority.
std::pair<size_t, size_t> authoritySpan(std::string_view text) {
    const size_t schemeEnd = text.find("://");
    const size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    return {start, std::min(text.find_first_of("/?#", start), text.size())};
}

std::string withoutCredentials(std::string_view text) {
    const auto [start, end] = authoritySpan(text);
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

// Host and explicit port of a URL with a scheme; none when either is missing.
std::optional<platform::HttpProxy> hostAndPort(std::string_view text) {
    const size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    const auto [start, end] = authoritySpan(text);
    std::string_view authority = text.substr(start, end - start);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    platform::HttpProxy proxy;
    std::string_view port;
    // An IPv6 host contains colons, so its brackets mark where it ends: "[::1]:8080" gives host
    // "::1" and port "8080". Text ending at "]" yields an empty substr, not ":", and is refused.
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos || authority.substr(close + 1, 1) != ":") return std::nullopt;
        proxy.host = std::string(authority.substr(1, close - 1));
        port = authority.substr(close + 2);
    } else {
        const size_t colon = authority.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        proxy.host = std::string(authority.substr(0, colon));
        port = authority.substr(colon + 1);
    }
    // from_chars stops at the first non-digit without reporting an error, so the end pointer must
    // be checked too: "80a" parses as 80 but leaves "a" over. An empty port does set the error.
    auto [portEnd, error] = std::from_chars(port.data(), port.data() + port.size(), proxy.port);
    if (error != std::errc() || portEnd != port.data() + port.size() || proxy.port < 1 || proxy.port > 65535) {
        return std::nullopt;
    }
    // The HTTP layer refuses a host it could not place in a proxy URL.
    if (proxy.host.empty() || proxy.host.find_first_of(" \t\r\n/@?#") != std::string::npos) return std::nullopt;
    return proxy;
}

}  // namespace

// Members are initialised in declaration order, so text_ is filled first. The description must
// read text_, because the parameter has been moved from by then.
Error::Error(std::string text) : text_(std::move(text)), description_("Invalid URL construction: " + text_) {}

std::string baseURL() {
    std::optional<std::string> assigned;
    {
        // The assignment is copied in its own scope so that the lock is released before the
        // environment is consulted.
        std::lock_guard guard(settings().lock);
        assigned = settings().customBaseURL;
    }
    return baseURL(assigned, liveEnvironment());
}

// Only presence decides between the sources; the text is not examined here. A malformed base shows
// up later, as an Error from a builder that checks its result.
std::string baseURL(const std::optional<std::string>& assigned, const EnvironmentLookup& environment) {
    if (assigned) return *assigned;
    if (auto value = environment("REGISTRY_URL")) return *value;
    if (auto value = environment("MODEL_REGISTRY_URL")) return *value;
    return std::string(defaultBaseURL);
}

// A later call can replace the base, but this function cannot clear it back to unassigned.
void setBaseURL(std::string url) {
    std::lock_guard guard(settings().lock);
    settings().customBaseURL = std::move(url);
}

std::map<std::string, std::string> repoOverrides() {
    std::lock_guard guard(settings().lock);
    return settings().repoOverrides;
}

// Replaces the whole map instead of merging: keys absent from the new one stop applying.
void setRepoOverrides(std::map<std::string, std::string> overrides) {
    std::lock_guard guard(settings().lock);
    settings().repoOverrides = std::move(overrides);
}

std::map<std::string, std::string> revisionOverrides() {
    std::lock_guard guard(settings().lock);
    return settings().revisionOverrides;
}

void setRevisionOverrides(std::map<std::string, std::string> overrides) {
    std::lock_guard guard(settings().lock);
    settings().revisionOverrides = std::move(overrides);
}

std::string mapRepoPath(std::string_view repoPath) {
    const auto match = matchingOverride(repoOverrides(), repoPath);
    if (!match) return std::string(repoPath);
    // The tail keeps its leading "/". With "org/model" mapped to "mirror/m", "org/model/v2"
    // becomes "mirror/m/v2", and an exact match adds an empty tail.
    return match->second + std::string(repoPath.substr(match->first.size()));
}

// Keys are matched against the path as passed, so give it the original repository path and not the
// result of mapRepoPath.
std::string mapRevision(std::string_view repoPath, std::string_view defaultRevision) {
    const auto match = matchingOverride(revisionOverrides(), repoPath);
    return match ? match->second : std::string(defaultRevision);
}

// The revision is used as given; revision overrides take effect only if the caller has gone
// through mapRevision first.
std::string resolveModel(std::string_view repoPath, std::string_view path, std::string_view revision) {
    return checked(fmt::format("{}/{}/resolve/{}/{}", baseURL(), mapRepoPath(repoPath), revision, path));
}

std::string apiModels(std::string_view repoPath, std::string_view path) {
    return checked(fmt::format("{}/api/models/{}/{}", baseURL(), mapRepoPath(repoPath), path));
}

// Dataset names do not go through the repository overrides, here or in the other dataset builders.
std::string apiDatasets(std::string_view dataset, std::string_view path) {
    return checked(fmt::format("{}/api/datasets/{}/{}", baseURL(), dataset, path));
}

std::string resolveDataset(std::string_view dataset, std::string_view path, std::string_view revision) {
    return checked(fmt::format("{}/datasets/{}/resolve/{}/{}", baseURL(), dataset, revision, path));
}

std::string resolveDatasetBase(std::string_view dataset, std::string_view revision) {
    return fmt::format("{}/datasets/{}/resolve/{}", baseURL(), dataset, revision);
}

// Pass raw text, and only once: "%" is encoded as well, so "%20" would turn into "%2520".
std::string percentEncodedPath(std::string_view path) {
    return platform::percentEncoded(path, "!$&'()*+,-./:;=@_~");
}

std::optional<platform::ProxyTable> configureProxySettings(const EnvironmentLookup& environment) {
    platform::ProxyTable table;
    // Each variable fills its own slot, so a refused value leaves that slot empty without
    // discarding the other proxy.
    if (auto value = environment("https_proxy")) table.https = parseProxyURL(*value, "HTTPS");
    if (auto value = environment("http_proxy")) table.http = parseProxyURL(*value, "HTTP");
    if (!table.https && !table.http) return std::nullopt;
    return table;
}

std::optional<platform::HttpProxy> parseProxyURL(std::string_view text, std::string_view type) {
    const auto proxy = hostAndPort(text);
    if (!proxy) {
        // The raw value may carry a user name and password, so it goes through withoutCredentials
        // before it is logged.
        logger().warning(fmt::format("Invalid {} proxy URL: {}", type, withoutCredentials(text)));
        return std::nullopt;
    }
    // The comparison is exact: "https" in lower case yields no proxy, and no log line either.
    if (type != "HTTPS" && type != "HTTP") return std::nullopt;
    logger().info(fmt::format("Configured {} proxy: {}:{}", type, proxy->host, proxy->port));
    return proxy;
}

}  // namespace ModelRegistry
}  // namespace sonavel
