#pragma once
// The one error type of the LFM3-Audio family.

#include <cstdint>
#include <exception>
#include <string>

#include "sonavel/shared/download/model-hub-loading.hpp"

namespace sonavel {

class LFM3AudioError : public std::exception, public ModelCachePreservingError {
public:
    enum class Case {
        unsupportedPlatform,
        modelNotFound,
        invalidModel,
        contextFull,
        processingFailed,
        lowDiskSpace,
        speechNotLoaded,
        liveSessionActive,
        noLiveSession,
    };

    static LFM3AudioError unsupportedPlatform(std::string message);
    static LFM3AudioError modelNotFound(std::string name);
    static LFM3AudioError invalidModel(std::string message);
    static LFM3AudioError contextFull(std::int64_t needed, std::int64_t available);
    static LFM3AudioError processingFailed(std::string message);
    static LFM3AudioError lowDiskSpace(std::int64_t freeBytes, std::string underlying);
    static LFM3AudioError speechNotLoaded() { return LFM3AudioError(Case::speechNotLoaded); }
    static LFM3AudioError liveSessionActive() { return LFM3AudioError(Case::liveSessionActive); }
    static LFM3AudioError noLiveSession() { return LFM3AudioError(Case::noLiveSession); }

    // The text refusing the other runtime's backend, wherever a model is built or fetched.
    static const std::string& coreAIUnsupportedText();

    Case errorCase() const { return case_; }
    // The text payload: the message, the model name or the underlying failure.
    const std::string& message() const { return message_; }
    std::int64_t needed() const { return needed_; }
    std::int64_t available() const { return available_; }
    std::int64_t freeBytes() const { return needed_; }

    // Only a load that failed for lack of disk space leaves the downloaded models alone.
    bool preservesModelCache() const override { return case_ == Case::lowDiskSpace; }

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit LFM3AudioError(Case errorCase, std::string message = {}, std::int64_t first = 0, std::int64_t second = 0);

    Case case_;
    std::string message_;
    std::int64_t needed_ = 0;  // or the free bytes of lowDiskSpace
    std::int64_t available_ = 0;
    std::string description_;
};

}  // namespace sonavel
