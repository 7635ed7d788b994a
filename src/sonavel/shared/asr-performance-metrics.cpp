/*
 * Turns the figures of one transcription into report text, into JSON and back. toJson and fromJson
 * share their key names, so a key changed in one must change in the other. The GPU figure is
 * optional throughout: "N/A" in the text, left out of the JSON, and unset after reading when
 * absent.
 */
#include "sonavel/shared/asr-performance-metrics.hpp"

#include <fmt/format.h>

namespace sonavel {

using platform::JsonValue;

std::string ASRPerformanceMetrics::summary() const {
    // Made into text first, so one placeholder serves both outcomes: 87.46 becomes "87.5%", an
    // empty optional "N/A".
    std::string gpu = gpuUtilization ? fmt::format("{:.1f}%", *gpuUtilization) : "N/A";
    return fmt::format(
        "Performance Metrics:\n- Preprocessor: {:.3f}s\n- Encoder: {:.3f}s\n- Decoder: {:.3f}s\n- Total: {:.3f}s\n"
        "- RTFx: {:.1f}x real-time\n- Peak Memory: {:.1f} MB\n- GPU Utilization: {}",
        preprocessorTime, encoderTime, decoderTime, totalProcessingTime, rtfx, peakMemoryMB, gpu);
}

JsonValue ASRPerformanceMetrics::toJson() const {
    JsonValue::Object members = {
        {"preprocessorTime", JsonValue::number(preprocessorTime)},
        {"encoderTime", JsonValue::number(encoderTime)},
        {"decoderTime", JsonValue::number(decoderTime)},
        {"totalProcessingTime", JsonValue::number(totalProcessingTime)},
        {"rtfx", JsonValue::number(rtfx)},
        {"peakMemoryMB", JsonValue::number(peakMemoryMB)},
    };
    if (gpuUtilization) members.emplace_back("gpuUtilization", JsonValue::number(*gpuUtilization));
    return JsonValue::object(std::move(members));
}

ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(const JsonValue& json) {
    ASRPerformanceMetrics metrics;
    metrics.preprocessorTime = json.at("preprocessorTime").asDouble();
    metrics.encoderTime = json.at("encoderTime").asDouble();
    metrics.decoderTime = json.at("decoderTime").asDouble();
    metrics.totalProcessingTime = json.at("totalProcessingTime").asDouble();
    metrics.rtfx = json.at("rtfx").asFloat();
    metrics.peakMemoryMB = json.at("peakMemoryMB").asFloat();
    // A missing or null key gives a null pointer here and leaves the optional empty, unlike the
    // required keys above.
    if (auto* gpu = json.findPresent("gpuUtilization")) metrics.gpuUtilization = gpu->asFloat();
    return metrics;
}

}  // namespace sonavel
