#pragma once
// Where the time of one transcription went, and how much memory and GPU it used.

#include <optional>
#include <string>

#include "platform/json/json-value.hpp"

namespace sonavel {

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;  // seconds in the audio preprocessor
    double encoderTime = 0;  // seconds in the encoder
    double decoderTime = 0;  // seconds in the decoder
    double totalProcessingTime = 0;  // seconds of wall time for the whole transcription
    float rtfx = 0;  // processing speed as a multiple of real time
    float peakMemoryMB = 0;  // peak memory use during the work, megabytes
    std::optional<float> gpuUtilization;  // GPU use in percent, when known

    bool operator==(const ASRPerformanceMetrics&) const = default;

    // Eight lines for logs and reports, "Performance Metrics:" first, no final line feed.
    std::string summary() const;

    // Keys in field order; gpuUtilization only when present.
    platform::JsonValue toJson() const;
    // Throws platform::JsonError when a required key is missing or of the wrong type.
    static ASRPerformanceMetrics fromJson(const platform::JsonValue& json);
};

}  // namespace sonavel
