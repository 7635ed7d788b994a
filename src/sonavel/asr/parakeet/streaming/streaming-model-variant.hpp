#pragma once
// The catalogue of the eleven streaming model variants: a name for people, the model
// repository, the engine family and the chunk setting of each, and the recogniser that
// runs it.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/streaming/eou/streaming-chunk-size.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-chunk-size.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-asr-manager.hpp"
#include "sonavel/asr/parakeet/unified/unified-config.hpp"
#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

enum class StreamingModelVariant {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron2240ms,
    nemotron1120ms,
    nemotron560ms,
    parakeetUnified2080ms,
    parakeetUnified1120ms,
    parakeetUnified320ms,
    parakeetUnified640ms,
    parakeetUnifiedOffline15s,
};

enum class StreamingEngineFamily { parakeetEou, nemotron, parakeetUnified };

const std::array<StreamingModelVariant, 11>& allStreamingModelVariants();
std::string_view rawValue(StreamingModelVariant variant);  // e.g. "parakeet-eou-160ms"
std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view text);
std::string_view rawValue(StreamingEngineFamily family);  // "parakeet-eou", "nemotron", "parakeet-unified"
std::optional<StreamingEngineFamily> streamingEngineFamilyFromRawValue(std::string_view text);

std::string_view displayName(StreamingModelVariant variant);
Repo repo(StreamingModelVariant variant);
StreamingEngineFamily engineFamily(StreamingModelVariant variant);
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant);
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant);
// The four streaming unified variants only.
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant);

// A new recogniser for the variant, its models not loaded. Without a configuration it gets
// a new default one.
std::unique_ptr<StreamingAsrManager> createManager(StreamingModelVariant variant,
                                                   std::optional<platform::ModelConfiguration> configuration = {});

}  // namespace sonavel
