#pragma once
// Transport failures of the HTTP layer, one kind per way a request can fail before a
// complete HTTP answer arrives. An HTTP status, even 4xx or 5xx, is no error here.

#include <exception>
#include <string>

namespace platform {

enum class HttpErrorKind {
    timedOut,                // no byte moved within the request's time-out, or the resource time-out passed
    cannotFindHost,          // the name service knows no such host
    cannotConnectToHost,     // the host refused or never answered the connection
    networkConnectionLost,   // the connection broke after it was made
    notConnectedToInternet,  // no network interface is up on this computer
    dnsLookupFailed,         // the name service did not answer in time
    cancelled,               // cancel() or a stop request ended the transfer
    secureConnectionFailed,  // the TLS handshake or the certificate check failed
    tooManyRedirects,        // more redirects than the client follows
    badURL,                  // the URL, or a redirect's target, does not parse or is not http(s)
    responseTooLarge,        // a whole-body fetch exceeded its size cap
    other,
};

class HttpError : public std::exception {
public:
    // detail is the underlying library's text; url the address being fetched.
    HttpError(HttpErrorKind kind, std::string url, std::string detail);
    HttpErrorKind kind() const { return kind_; }
    const std::string& url() const { return url_; }
    const std::string& detail() const { return detail_; }
    // The kind's sentence, followed by the detail in parentheses when there is one.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    HttpErrorKind kind_;
    std::string url_;
    std::string detail_;
    std::string description_;
};

}  // namespace platform
