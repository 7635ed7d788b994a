#pragma once
// What every request to the model hub shares: the one HTTP client of the process (with
// the proxy table of the registry), the offline switch, the access token bound to the
// hub's origin, the tests for an HTML page where JSON or a model file was expected, the
// next-page link of a listing and the server's Retry-After.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/http/http-client.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "sonavel/shared/download/retry-policy.hpp"

namespace sonavel {

// What one hub operation runs with, in place of the task and session it would inherit.
struct TransferContext {
    const platform::HttpClient* client = nullptr;               // null: the shared hub client
    std::stop_token stop = {};                                  // the caller's cancellation
    RetryPolicy::Effects retry = RetryPolicy::Effects::live();  // how retries wait

    const platform::HttpClient& session() const;
};

namespace HFClient {

// Largest body a whole-body fetch accepts: a listing page, and a small file.
inline constexpr std::size_t maxListingPageBytes = std::size_t{64} << 20;
inline constexpr std::size_t maxFetchBytes = std::size_t{256} << 20;

// The shared client's settings: exactly the proxy table of the environment's https_proxy
// and http_proxy, never the HTTP library's own reading of the environment.
platform::HttpClientConfig sessionConfiguration(const EnvironmentLookup& environment = liveEnvironment());
// Made on first use with sessionConfiguration(); never replaced.
const platform::HttpClient& session();

// When on, no hub request may be sent. Off at start.
bool offlineMode();
void setOfflineMode(bool offline);

// $HF_TOKEN, else $HUGGING_FACE_HUB_TOKEN, else $HUGGINGFACEHUB_API_TOKEN, unchanged (an
// empty value still wins). Never logged.
std::optional<std::string> huggingFaceToken(const EnvironmentLookup& environment = liveEnvironment());
// The token bound to the origin of the hub base URL: the HTTP layer sends it to no other
// host, and over plain http only to a loopback hub. None without a token or a valid base.
std::optional<platform::HttpBearer> hubBearer(const EnvironmentLookup& environment = liveEnvironment());
// A GET of url with the time-out (seconds without data) and the hub's bearer.
platform::HttpRequest hubRequest(std::string url, double timeout);
// How long a listing page or a small file may go without a byte, connecting included: a
// network that swallows requests (a dead proxy that accepts, dropped packets) fails them
// within a minute, so that a model load says why instead of waiting for half an hour.
// Settable for tests; 60 s at start.
double quietRequestLimit();
void setQuietRequestLimit(double seconds);

// Whether the first 512 bytes, trimmed, begin with an HTML or XML opening.
bool looksLikeHTML(std::string_view body);
// Throws DownloadError htmlErrorResponse for a listing body that is a page, not JSON.
void validateJSONResponse(std::string_view body, std::string_view path);
// The absolute http(s) target of the first Link entry whose rel holds "next".
std::optional<std::string> nextPageURL(const platform::HttpResponse& response);
// Seconds from Retry-After (a decimal number or an HTTP date), never negative.
std::optional<double> retryAfter(const platform::HttpResponse& response,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A transport failure of the HTTP layer as the URL error the retry policy classifies.
std::exception_ptr transportError(const platform::HttpError& error);
// client.fetch with transport failures so translated.
platform::HttpResponse fetch(const platform::HttpClient& client, const platform::HttpRequest& request,
                             std::size_t maxBodyBytes, std::stop_token stop);

}  // namespace HFClient
}  // namespace sonavel
