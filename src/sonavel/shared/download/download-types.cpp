/*
 * Supplies the download layer's shared logger and turns each kind of download failure into a
 * sentence for the reader. The DownloadError constructor runs Describe over its payload once and
 * stores the text, so what() only hands out a pointer to a string the error owns.
 */
#include "sonavel/shared/download/download-types.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/errors/domain-error.hpp"

namespace sonavel {
namespace {

// Seconds as a whole number, truncated toward zero.
std::string wholeSeconds(double seconds) {
    // Converting a double beyond the range of long long is undefined, so huge, infinite and NaN
    // values are printed as they are. 120.9 gives "120".
    if (std::isfinite(seconds) && std::fabs(seconds) < 1e18) return fmt::format("{}", static_cast<long long>(seconds));
    return fmt::format("{}", seconds);
}

// std::visit needs a call operator for every alternative of Payload, so a new kind of failure does
// not compile until its text is added here.
struct Describe {
    std::string operator()(const DownloadError::RateLimited& error) const {
        return "Hugging Face rate limit encountered: " + error.message;
    }
    std::string operator()(const DownloadError::DownloadFailed& error) const {
        return fmt::format("Failed to download {}: {}", error.path, platform::errorDescription(error.underlying));
    }
    std::string operator()(const DownloadError::ModelNotFound& error) const {
        return "Model file not found: " + error.path;
    }
    std::string operator()(const DownloadError::HtmlErrorResponse& error) const {
        return fmt::format("HuggingFace returned HTML instead of JSON for {} (rate limit or server issue): {}", error.path,
                           error.snippet);
    }
    std::string operator()(const DownloadError::InvalidArtifact& error) const {
        return fmt::format("Downloaded artifact for {} is invalid ({}); refusing to cache it.", error.path, error.reason);
    }
    std::string operator()(const DownloadError::Stalled& error) const {
        return fmt::format("Download of {} stalled (no meaningful progress for {}s); cancelled for retry.", error.path,
                           wholeSeconds(error.window));
    }
    std::string operator()(const DownloadError::NetworkDisabled& error) const {
        return fmt::format("Sonavel offline mode: {} blocked", error.operation);
    }
    std::string operator()(const DownloadError::ModelMissing& error) const {
        return fmt::format("Sonavel offline mode: required models missing for {}: {}", error.repo,
                           fmt::join(error.missing, ", "));
    }
    std::string operator()(const DownloadError::InvalidResponse&) const {
        return "Received an invalid response from Hugging Face.";
    }
};

}  // namespace

const AppLogger& downloadLogger() {
    // Created on the first call and shared by all callers; the language runs the initialisation
    // once even if threads arrive together.
    static const AppLogger logger("DownloadUtils");
    return logger;
}

// description_ reads payload_, not the moved-from parameter, so payload_ must stay declared first
// in the class: members are initialised in declaration order.
DownloadError::DownloadError(Payload payload)
    : payload_(std::move(payload)), description_(std::visit(Describe{}, payload_)) {}

}  // namespace sonavel
