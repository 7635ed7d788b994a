/*
 * Answers questions about a model variant from one constant table and builds the recogniser that
 * runs it. The enumerator's value is the index into the table, so the lookups by variant cost one
 * array access, while the lookups by text scan the table and compare whole strings. createManager
 * picks the recogniser class from whichever chunk setting the row carries, not from the family.
 * The table is never changed after it is set up, so the lookups need no order among themselves.
 */
#include "sonavel/asr/parakeet/streaming/streaming-model-variant.hpp"

#include "sonavel/asr/parakeet/streaming/eou/streaming-eou-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-asr-manager.hpp"
#include "sonavel/asr/parakeet/unified/streaming-unified-asr-manager.hpp"
#include "sonavel/asr/parakeet/unified/unified-asr-manager.hpp"

namespace sonavel {

namespace {

using V = StreamingModelVariant;
using F = StreamingEngineFamily;

// One row of the catalogue. At most one of the three chunk settings is filled, and createManager
// relies on that to choose a recogniser.
struct Entry {
    V variant;
    std::string_view rawValue;
    std::string_view displayName;
    Repo repo;
    F family;
    std::optional<StreamingChunkSize> eouChunkSize;
    std::optional<NemotronChunkSize> nemotronChunkSize;
    std::optional<std::pair<std::int64_t, std::int64_t>> unifiedChunkAndRight;
};

// Rows must stand in the order of the StreamingModelVariant enumerators, because entry() indexes
// by the enumerator's value; a row out of place would silently give one variant the settings of
// another. The two numbers of a unified row add up to the milliseconds in its name divided by 80:
// 7 + 1 = 8 and 640 / 80 = 8.
const std::array<Entry, 11> catalogue = {{
    {V::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, F::parakeetEou,
     StreamingChunkSize::ms160, std::nullopt, std::nullopt},
    {V::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, F::parakeetEou,
     StreamingChunkSize::ms320, std::nullopt, std::nullopt},
    {V::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280, F::parakeetEou,
     StreamingChunkSize::ms1280, std::nullopt, std::nullopt},
    {V::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240, F::nemotron, std::nullopt,
     NemotronChunkSize::ms2240, std::nullopt},
    {V::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, F::nemotron, std::nullopt,
     NemotronChunkSize::ms1120, std::nullopt},
    {V::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, F::nemotron, std::nullopt,
     NemotronChunkSize::ms560, std::nullopt},
    {V::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", Repo::parakeetUnified,
     F::parakeetUnified, std::nullopt, std::nullopt, std::pair{13, 13}},
    {V::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", Repo::parakeetUnified,
     F::parakeetUnified, std::nullopt, std::nullopt, std::pair{7, 7}},
    {V::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", Repo::parakeetUnified,
     F::parakeetUnified, std::nullopt, std::nullopt, std::pair{2, 2}},
    {V::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", Repo::parakeetUnified,
     F::parakeetUnified, std::nullopt, std::nullopt, std::pair{7, 1}},
    {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)",
     Repo::parakeetUnified, F::parakeetUnified, std::nullopt, std::nullopt, std::nullopt},
}};

// Does not check the index, so the variant must be one of the declared enumerators, not a number
// cast to the type.
const Entry& entry(V variant) { return catalogue[static_cast<std::size_t>(variant)]; }

// Also indexed by enumerator value, so it follows the order of StreamingEngineFamily.
constexpr std::array<std::pair<F, std::string_view>, 3> families = {
    {{F::parakeetEou, "parakeet-eou"}, {F::nemotron, "nemotron"}, {F::parakeetUnified, "parakeet-unified"}}};

}  // namespace

const std::array<StreamingModelVariant, 11>& allStreamingModelVariants() {
    // Built once, on the first call, from the table's own variant column, so the list cannot drift
    // from the catalogue.
    static const std::array<V, 11> all = [] {
        std::array<V, 11> cases{};
        for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = catalogue[i].variant;
        return cases;
    }();
    return all;
}

std::string_view rawValue(StreamingModelVariant variant) { return entry(variant).rawValue; }

// The match is exact, case included; text that names no row gives nullopt.
std::optional<StreamingModelVariant> streamingModelVariantFromRawValue(std::string_view text) {
    for (const auto& e : catalogue) {
        if (e.rawValue == text) return e.variant;
    }
    return std::nullopt;
}

std::string_view rawValue(StreamingEngineFamily family) { return families[static_cast<std::size_t>(family)].second; }

std::optional<StreamingEngineFamily> streamingEngineFamilyFromRawValue(std::string_view text) {
    for (const auto& [family, raw] : families) {
        if (raw == text) return family;
    }
    return std::nullopt;
}

std::string_view displayName(StreamingModelVariant variant) { return entry(variant).displayName; }
Repo repo(StreamingModelVariant variant) { return entry(variant).repo; }
StreamingEngineFamily engineFamily(StreamingModelVariant variant) { return entry(variant).family; }
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) { return entry(variant).eouChunkSize; }
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) { return entry(variant).nemotronChunkSize; }

// Nullopt also for the offline variant, although its family is parakeetUnified; a caller that
// needs this config must test the result, not the family.
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant) {
    const auto& geometry = entry(variant).unifiedChunkAndRight;
    if (!geometry) return std::nullopt;
    return UnifiedConfig::parakeetEnglish(geometry->first, geometry->second);
}

// Tests the chunk settings in turn. A row with none of them, the offline variant, falls through to
// the last return.
std::unique_ptr<StreamingAsrManager> createManager(StreamingModelVariant variant,
                                                   std::optional<platform::ModelConfiguration> configuration) {
    const auto modelConfiguration = configuration.value_or(platform::ModelConfiguration{});
    const auto& e = entry(variant);
    if (e.eouChunkSize) return std::make_unique<StreamingEouAsrManager>(modelConfiguration, *e.eouChunkSize, 1280, false);
    if (e.nemotronChunkSize) return std::make_unique<StreamingNemotronAsrManager>(modelConfiguration, *e.nemotronChunkSize);
    if (auto config = unifiedConfig(variant)) {
        return std::make_unique<StreamingUnifiedAsrManager>(modelConfiguration, *config, UnifiedEncoderPrecision::int8);
    }
    // The offline row stores no geometry, so the batch recogniser gets 13 and 13 here, the same
    // pair as the 2080 ms variant.
    return std::make_unique<UnifiedAsrManager>(modelConfiguration, UnifiedConfig::parakeetEnglish(13, 13),
                                               UnifiedEncoderPrecision::int8);
}

}  // namespace sonavel
