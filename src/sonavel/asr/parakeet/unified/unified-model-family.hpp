#pragma once
// The two model families of the unified recognisers and the precision of their encoders.

#include <string>

namespace sonavel {

enum class UnifiedEncoderPrecision { int8, fp16 };

enum class UnifiedModelFamily { nemotronMultilingual, parakeetEnglish };

// The family's whole-utterance encoder bundle, e.g. "nemotron_unified_encoder_int8.mlmodelc".
std::string offlineEncoderFile(UnifiedModelFamily family, UnifiedEncoderPrecision precision);

}  // namespace sonavel
