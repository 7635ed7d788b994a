#pragma once
// Where the model hub is and how its URLs are formed: the base URL (assigned in code, or
// from REGISTRY_URL / MODEL_REGISTRY_URL), repository and revision overrides by path
// prefix, the file and API URL forms, and the proxy table of the shared hub client.

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http-client.hpp"
#include "sonavel/shared/environment-switches.hpp"

namespace sonavel {

namespace ModelRegistry {

// A URL text the builders made that does not parse.
class Error : public std::exception {
public:
    enum class Case { invalidURL };
    explicit Error(std::string text);
    Case errorCase() const { return Case::invalidURL; }
    const std::string& text() const { return text_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string text_;
    std::string description_;
};

inline constexpr std::string_view defaultBaseURL = "https://huggingface.co";

// The assigned base, else $REGISTRY_URL, else $MODEL_REGISTRY_URL, else the default; the
// environment is read at every call and values are taken exactly as they stand.
std::string baseURL();
// The rule behind baseURL() over a given assignment and environment.
std::string baseURL(const std::optional<std::string>& assigned, const EnvironmentLookup& environment);
// From now on the environment is no longer consulted.
void setBaseURL(std::string url);

// Repository-path prefix to replacement path, and to revision. Set them before downloads start.
std::map<std::string, std::string> repoOverrides();
void setRepoOverrides(std::map<std::string, std::string> overrides);
std::map<std::string, std::string> revisionOverrides();
void setRevisionOverrides(std::map<std::string, std::string> overrides);

// The path after the longest override key that equals it or is followed in it by "/".
std::string mapRepoPath(std::string_view repoPath);
// The revision of the longest matching key, else defaultRevision.
std::string mapRevision(std::string_view repoPath, std::string_view defaultRevision);

// Plain concatenations with the base of the moment, pieces verbatim; Error when the text
// is not an http(s) URL with a host.
// base/<mapped repo>/resolve/<revision>/<path>
std::string resolveModel(std::string_view repoPath, std::string_view path, std::string_view revision);
// base/api/models/<mapped repo>/<path>
std::string apiModels(std::string_view repoPath, std::string_view path);
// base/api/datasets/<dataset>/<path>
std::string apiDatasets(std::string_view dataset, std::string_view path);
// base/datasets/<dataset>/resolve/<revision>/<path>
std::string resolveDataset(std::string_view dataset, std::string_view path, std::string_view revision);
// base/datasets/<dataset>/resolve/<revision>, never checked.
std::string resolveDatasetBase(std::string_view dataset, std::string_view revision);
// A repository path made fit for a URL path: "/" and the characters a path may hold stay,
// every other byte is percent-encoded (a space, "#", "?" and "%" among them).
std::string percentEncodedPath(std::string_view path);

// Proxies from $https_proxy and $http_proxy (lower case only), each needing a host and an
// explicit port; none when neither gives one.
std::optional<platform::ProxyTable> configureProxySettings(const EnvironmentLookup& environment = liveEnvironment());
// One proxy URL of type "HTTPS" or "HTTP"; a value without host or port is logged and refused.
std::optional<platform::HttpProxy> parseProxyURL(std::string_view text, std::string_view type);

}  // namespace ModelRegistry
}  // namespace sonavel
