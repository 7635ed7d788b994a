/*
 * Builds error objects whose text is fixed at construction, and turns a captured exception back
 * into text by rethrowing it.
 */
#include "platform/errors/domain-error.hpp"

#include <fmt/format.h>

namespace platform {

// domain_ is initialised before description_, so the default text reads the member, not the
// moved-from parameter: URLError::Code::timedOut without a description gives "(NSURLErrorDomain
// error -1001.)".
DomainError::DomainError(std::string domain, long code, std::string description, std::exception_ptr underlying)
    : domain_(std::move(domain)),
      code_(code),
      description_(description.empty() ? fmt::format("The operation couldn't be completed. ({} error {}.)", domain_, code)
                                       : std::move(description)),
      underlying_(std::move(underlying)) {}

URLError::URLError(Code code, std::string description, std::exception_ptr underlying)
    : DomainError(std::string(errorDomain), static_cast<long>(code), std::move(description), std::move(underlying)) {}

std::string errorDescription(const std::exception_ptr& error) {
    if (!error) return "Unknown error.";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
        return "Unknown error.";
    }
}

}  // namespace platform
