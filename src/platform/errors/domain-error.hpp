#pragma once
// Error objects as the platform's layers report them: a domain, a code, a description
// and, optionally, the error that caused this one.

#include <exception>
#include <string>
#include <string_view>

namespace platform {

class DomainError : public std::exception {
public:
    // With no description: "The operation couldn't be completed. (<domain> error <code>.)".
    DomainError(std::string domain, long code, std::string description = {}, std::exception_ptr underlying = nullptr);

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    // The error this one wraps, or null.
    const std::exception_ptr& underlying() const { return underlying_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string domain_;
    long code_;
    std::string description_;
    std::exception_ptr underlying_;
};

// Transport failures of URL transfers, by the codes the download layer classifies.
class URLError : public DomainError {
public:
    static constexpr std::string_view errorDomain = "NSURLErrorDomain";
    enum class Code : long {
        cancelled = -999,
        timedOut = -1001,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        secureConnectionFailed = -1200,
    };

    explicit URLError(Code code, std::string description = {}, std::exception_ptr underlying = nullptr);
    Code urlCode() const { return static_cast<Code>(code()); }
};

// what() of the error, or "Unknown error." for null or something that is no std::exception.
std::string errorDescription(const std::exception_ptr& error);

}  // namespace platform
