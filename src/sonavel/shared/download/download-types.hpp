#pragma once
// The shared vocabulary of the download layer: the settings of one repository download,
// the progress reports handed to a caller's handler, and the ways a download fails.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

// The logger of the whole download and cache layer, category "DownloadUtils".
const AppLogger& downloadLogger();

struct DownloadConfig {
    double timeout = 1800;                  // seconds: time-out of each file request
    std::int64_t minStallBytes = 1048576;   // bytes a stall window must move; below 1 turns the watchdog off
    double stallWindow = 120;               // seconds of one stall window; 0 or less turns the watchdog off
    std::int64_t maxConcurrentFiles = 4;    // files a folder download fetches at the same time

    bool operator==(const DownloadConfig&) const = default;
};

struct DownloadPhase {
    struct Downloading {
        std::int64_t completedFiles = 0;
        std::int64_t totalFiles = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct Compiling {
        std::string modelName;
        bool operator==(const Compiling&) const = default;
    };
    struct Listing {
        bool operator==(const Listing&) const = default;
    };

    std::variant<Downloading, Compiling, Listing> value;

    static DownloadPhase downloading(std::int64_t completedFiles, std::int64_t totalFiles) {
        return {Downloading{completedFiles, totalFiles}};
    }
    static DownloadPhase compiling(std::string modelName) { return {Compiling{std::move(modelName)}}; }
    static DownloadPhase listing() { return {Listing{}}; }
    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0;  // share of the whole operation done, 0 to 1
    DownloadPhase phase;
    bool operator==(const DownloadProgress&) const = default;
};

// Called from any thread.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

class DownloadError : public std::exception {
public:
    enum class Case {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        stalled,
        networkDisabled,
        modelMissing,
        invalidResponse,
    };

    struct RateLimited {
        int statusCode;
        std::string message;  // carries the status code for the reader as well
    };
    struct DownloadFailed {
        std::string path;
        std::exception_ptr underlying;
    };
    struct ModelNotFound {
        std::string path;
    };
    struct HtmlErrorResponse {
        std::string path;
        std::string snippet;
    };
    struct InvalidArtifact {
        std::string path;
        std::string reason;
    };
    struct Stalled {
        std::string path;
        double window;  // seconds
    };
    struct NetworkDisabled {
        std::string operation;
    };
    struct ModelMissing {
        std::string repo;
        std::vector<std::string> missing;
    };
    struct InvalidResponse {};

    // In the order of Case.
    using Payload = std::variant<RateLimited, DownloadFailed, ModelNotFound, HtmlErrorResponse, InvalidArtifact,
                                 Stalled, NetworkDisabled, ModelMissing, InvalidResponse>;

    explicit DownloadError(Payload payload);

    Case errorCase() const { return static_cast<Case>(payload_.index()); }
    const Payload& payload() const { return payload_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Payload payload_;
    std::string description_;
};

}  // namespace sonavel
