#pragma once
// Makes file-backed sample sources: a 16-bit mono PCM WAV at the right rate is mapped in
// place; any other audio file is converted, in bounded steps, into a temporary file of
// raw floats that is then mapped.

#include <exception>
#include <filesystem>
#include <string>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-sample-source.hpp"

namespace sonavel {

class AudioSourceError : public std::exception {
public:
    enum class Case { processingFailed };
    static AudioSourceError processingFailed(std::string message);
    Case errorCase() const { return Case::processingFailed; }
    const std::string& message() const { return message_; }
    // "Processing failed: " + message
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit AudioSourceError(std::string message);
    std::string message_;
    std::string description_;
};

class AudioSourceFactory {
public:
    struct MadeSource {
        DiskBackedAudioSampleSource source;
        double loadDuration = 0;  // seconds from the call until the source was ready
    };

    // Mono samples of the file at targetSampleRate (Hz). The temporary file, named
    // "sonavel-streaming-<UUID>.raw" in the temporary folder and readable by this user
    // only, lives until the caller's cleanup() and is removed on every failure.
    // Throws AudioSourceError only.
    MadeSource makeDiskBackedSource(const std::filesystem::path& file, int targetSampleRate) const;

private:
    AppLogger logger_{"AudioSourceFactory"};
};

}  // namespace sonavel
