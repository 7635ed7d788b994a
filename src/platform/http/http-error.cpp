/*
 * Builds an HttpError's whole message once, at construction, so that what() can hand out a stored
 * string without allocating or throwing.
 */
#include "platform/http/http-error.hpp"

namespace platform {
namespace {

// No default label, so a compiler that checks enum switches can point out a kind added without a
// sentence; any value without its own return gets the general one at the end.
const char* sentenceOf(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::timedOut: return "The request timed out.";
        case HttpErrorKind::cannotFindHost: return "The server's host name could not be found.";
        case HttpErrorKind::cannotConnectToHost: return "Could not connect to the server.";
        case HttpErrorKind::networkConnectionLost: return "The network connection was lost.";
        case HttpErrorKind::notConnectedToInternet: return "This computer is not connected to the internet.";
        case HttpErrorKind::dnsLookupFailed: return "The host name lookup failed.";
        case HttpErrorKind::cancelled: return "The request was cancelled.";
        case HttpErrorKind::secureConnectionFailed: return "A secure connection to the server could not be made.";
        case HttpErrorKind::tooManyRedirects: return "The server redirected too many times.";
        case HttpErrorKind::badURL: return "The URL is not valid.";
        case HttpErrorKind::responseTooLarge: return "The response is larger than allowed.";
        case HttpErrorKind::other: break;
    }
    return "The request failed.";
}

}  // namespace

HttpError::HttpError(HttpErrorKind kind, std::string url, std::string detail)
    : kind_(kind), url_(std::move(url)), detail_(std::move(detail)), description_(sentenceOf(kind)) {
    // Reads the member, since the parameter has been moved from. A fetch capped at 1000 bytes
    // gives "The response is larger than allowed. (more than 1000 bytes)"; an empty detail adds no
    // parentheses.
    if (!detail_.empty()) description_ += " (" + detail_ + ")";
}

}  // namespace platform
