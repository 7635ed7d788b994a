#include "sonavel/asr/parakeet/unified/unified-model-family.hpp"

namespace sonavel {
namespace {

std::string filePrefix(UnifiedModelFamily family) {
    return family == UnifiedModelFamily::parakeetEnglish ? "parakeet_unified" : "nemotron_unified";
}

}  // namespace

std::string offlineEncoderFile(UnifiedModelFamily family, UnifiedEncoderPrecision precision) {
    return filePrefix(family) + (precision == UnifiedEncoderPrecision::fp16 ? "_encoder.mlmodelc" : "_encoder_int8.mlmodelc");
}

}  // namespace sonavel
