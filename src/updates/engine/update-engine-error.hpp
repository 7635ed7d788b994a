#pragma once
// Why a check or an install of the update engine failed. The description begins in lower
// case and ends with a full stop: it is shown after "The update was not installed: ".

#include <exception>
#include <optional>
#include <string>

#include "platform/http/http-error.hpp"

namespace updates {

class UpdateEngineError : public std::exception {
public:
    enum class Code {
        feedUnreadable = 1000,  // the feed's answer is not a feed
        noUpdate = 1001,        // the feed offers nothing newer that runs here
        feedFailed = 1002,      // the feed could not be fetched
        notConfigured = 1003,   // this build has no feed
        startFailed = 1004,     // the engine's configuration cannot work
        downloadFailed = 2001,  // the archive could not be fetched or stored
        archiveRefused = 3001,  // its size, signature or contents are not what was offered
        installFailed = 4001,   // the new copy could not take the installed one's place
    };

    UpdateEngineError(Code code, std::string description, std::optional<platform::HttpError> underlying = std::nullopt)
        : code_(code), description_(std::move(description)), underlying_(std::move(underlying)) {}

    Code code() const { return code_; }
    const std::string& description() const { return description_; }
    // The HTTP layer's failure beneath this one, when there is one.
    const platform::HttpError* underlying() const { return underlying_ ? &*underlying_ : nullptr; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Code code_;
    std::string description_;
    std::optional<platform::HttpError> underlying_;
};

}  // namespace updates
