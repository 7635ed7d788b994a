#pragma once
// Helpers shared by the files of the multilingual streaming recogniser.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/ml/model.hpp"

namespace sonavel {
struct NemotronMultilingualStreamingConfig;
}

namespace sonavel::nemotron_detail {

// Width of a projected encoder frame and of the decoder output in these models.
inline constexpr std::size_t nemotronProjectionWidth = 640;

// Throws ASRError processingFailed when a model's declared fixed shapes disagree with the
// configuration (encoder width, projection width, too few scores for the blank).
void requireModelMatchesConfig(const platform::Model& model, std::string_view stem,
                               const NemotronMultilingualStreamingConfig& config);

// Throws ASRError processingFailed naming what when the value does not fit in 32 bits.
std::int32_t narrowTo32(std::int64_t value, std::string_view what);
std::string uppercasedAscii(std::string_view text);
std::string lowercasedAscii(std::string_view text);
// A dense int32 array with every element value.
std::shared_ptr<platform::MultiArray> int32Array(const platform::MultiArray::Shape& shape, std::int32_t value);
// Root mean square of the samples in double precision; 0 for none.
float rootMeanSquare(std::span<const float> samples);
std::uint64_t monotonicNanos();
// The model's prediction with the stored options, or with fresh ones when there are none.
platform::DictionaryFeatureProvider predict(const platform::Model& model, const platform::DictionaryFeatureProvider& inputs,
                                            const std::optional<platform::PredictionOptions>& options);
// A dense float32 array of zeros.
std::shared_ptr<platform::MultiArray> float32Zeros(const platform::MultiArray::Shape& shape);

}  // namespace sonavel::nemotron_detail
