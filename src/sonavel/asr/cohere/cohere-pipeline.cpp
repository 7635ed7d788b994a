// Loading: the encoder, the chosen decoder variant and the vocabulary, and what the
// decoder declares about its caches.

#include "sonavel/asr/cohere/cohere-pipeline.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/token-id-map.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArrayConstraint;
using platform::MultiArrayShapeConstraint;

// Built on first use and shared by the loading code below; C++ runs the initialisation of a
// function-local static once even when several threads arrive together.
const AppLogger& setupLogger() {
    static const AppLogger logger("CoherePipeline");
    return logger;
}

// Null covers both an input the model lacks and one that is not a multi-array, so callers need a
// single check. The pointer leads into the model's description and must not be kept longer than
// the model.
const MultiArrayConstraint* declaredArray(const platform::Model& model, std::string_view name) {
    const auto& inputs = model.modelDescription().inputs;
    const auto input = inputs.find(name);
    if (input == inputs.end() || !input->second.multiArrayConstraint) return nullptr;
    return &*input->second.multiArrayConstraint;
}

std::map<int, std::string> loadVocabulary(const fs::path& vocabDir) {
    const fs::path file = vocabDir / ModelNames::CohereTranscribe::vocab;
    const auto text = platform::readWholeFile(file);
    // A file that cannot be read surfaces as a filesystem_error carrying its path, while contents
    // of the wrong form give a CohereAsrError; a caller handling both has to catch both types.
    if (!text) throw fs::filesystem_error("Cannot read the vocabulary", file, std::make_error_code(std::errc::no_such_file_or_directory));
    const auto table = readTokenIdMap(platform::JsonValue::parse(*text));
    if (!table) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    std::map<int, std::string> vocabulary;
    for (const auto& [id, piece] : *table) {
        // An id outside the int range is dropped, because the cast would fold it onto another id:
        // 4294967297 would become 1 and replace that token's piece.
        if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max()) vocabulary[int(id)] = piece;
    }
    setupLogger().info(fmt::format("Loaded vocabulary with {} tokens", vocabulary.size()));
    return vocabulary;
}

}  // namespace

std::string_view CoherePipeline::compiledFileName(DecoderVariant variant) {
    namespace Names = ModelNames::CohereTranscribe;
    // There is no default label, so a compiler that checks enum switches can point out a variant
    // added without a file name.
    switch (variant) {
        case DecoderVariant::v3: return Names::decoderCacheExternalV3CompiledFile;
        case DecoderVariant::v2: return Names::decoderCacheExternalV2CompiledFile;
        case DecoderVariant::v1: return Names::decoderCacheExternalCompiledFile;
    }
    return {};
}

bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant != DecoderVariant::v1; }

std::string_view CoherePipeline::name(DecoderVariant variant) {
    switch (variant) {
        case DecoderVariant::v3: return "v3";
        case DecoderVariant::v2: return "v2";
        case DecoderVariant::v1: return "v1";
    }
    return {};
}

std::string CoherePipeline::describe(platform::ComputeUnits units) {
    switch (units) {
        case platform::ComputeUnits::cpuOnly: return "cpu-only";
        case platform::ComputeUnits::cpuAndGPU: return "cpu-gpu";
        case platform::ComputeUnits::all: return "all";
        case platform::ComputeUnits::cpuAndNeuralEngine: return "cpu-ane";
    }
    return "unknown";
}

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : mel_(std::move(mel)) {}

// Reads the declared size first, then lets the shape constraint override it. With declared shape
// [1, 8, 64, 128] and enumerated shapes whose axis 2 is 64 and 108, dimension 2 gives 108;
// dimension 4 gives 0.
int CoherePipeline::maxExtent(const MultiArrayConstraint& constraint, int dimension) {
    const auto& shape = constraint.shape;
    if (dimension < 0 || std::size_t(dimension) >= shape.size()) return 0;
    const auto axis = std::size_t(dimension);
    const auto declared = int(shape[axis]);
    const auto& flexible = constraint.shapeConstraint;
    switch (flexible.type) {
        case MultiArrayShapeConstraint::Type::enumerated: {
            std::optional<std::size_t> largest;
            for (const auto& candidate : flexible.enumeratedShapes) {
                // Candidates of too low a rank are passed over. If none has this axis, largest
                // stays unset and the declared size is returned.
                if (axis < candidate.size()) largest = std::max(largest.value_or(0), candidate[axis]);
            }
            return largest ? int(*largest) : declared;
        }
        case MultiArrayShapeConstraint::Type::range:
            if (axis < flexible.sizeRanges.size() && flexible.sizeRanges[axis].upperBound) return int(*flexible.sizeRanges[axis].upperBound);
            return declared;
        case MultiArrayShapeConstraint::Type::unspecified: return declared;
    }
    return declared;
}

int CoherePipeline::probeCacheLength(const platform::Model& decoder, DecoderVariant variant, const fs::path& path) {
    const auto* cache = declaredArray(decoder, "k_cache_0");
    // Axis 2 of the rank-4 cache is its slot axis, so the rank has to be settled before that axis
    // is read as a length.
    if (!cache || cache->shape.size() != 4) {
        throw CohereAsrError::decodingFailed(fmt::format("Decoder at {} is not cache-external (missing rank-4 k_cache_0).", path.string()));
    }
    const int length = maxExtent(*cache, 2);
    if (length < 1) {
        throw CohereAsrError::decodingFailed(
            fmt::format("Decoder at {} declares an empty KV cache (k_cache_0 shape {}).", path.string(), platform::shapeText(cache->shape)));
    }
    // The v1 mask grows with each step and has no fixed length to compare, so the cache alone
    // decides there.
    if (!usesStaticSelfMask(variant)) return length;
    const auto* mask = declaredArray(decoder, "attention_mask");
    // The last axis of the mask counts the slots it covers. Unless it equals the cache length,
    // masks built for that many slots would not fit the decoder's input.
    if (!mask || mask->shape.empty() || maxExtent(*mask, int(mask->shape.size()) - 1) != length) {
        throw CohereAsrError::decodingFailed(fmt::format(
            "Decoder at {}: static attention_mask length does not match the {}-slot KV cache (variant {}).", path.string(), length, name(variant)));
    }
    return length;
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir, const fs::path& vocabDir,
                                                        DecoderVariant variant, std::optional<platform::ComputeUnits> computeUnits,
                                                        std::optional<platform::ComputeUnits> encoderComputeUnits,
                                                        std::optional<platform::ComputeUnits> decoderComputeUnits) {
    // The unit set for one model wins over the shared one, which wins over the default. With
    // computeUnits all and decoderComputeUnits cpuOnly, the encoder gets all and the decoder
    // cpuOnly.
    const auto base = computeUnits.value_or(platform::ComputeUnits::cpuAndNeuralEngine);
    const auto encoderUnits = encoderComputeUnits.value_or(base);
    const auto decoderUnits = decoderComputeUnits.value_or(base);
    const fs::path encoderPath = encoderDir / ModelNames::CohereTranscribe::encoderCompiledFile;
    const fs::path decoderPath = decoderDir / compiledFileName(variant);
    std::error_code error;
    // Checked ahead of the encoder load, so a wrong folder or variant fails before that work is
    // done. The error_code overload does not throw, and a status other than not_found is left for
    // Model::load to deal with.
    if (fs::symlink_status(decoderPath, error).type() == fs::file_type::not_found) {
        throw CohereAsrError::modelNotFound(fmt::format("Decoder not found at {} (variant: {}).", decoderPath.string(), name(variant)));
    }
    setupLogger().info(fmt::format("Loading encoder from {} ({})", encoderPath.string(), describe(encoderUnits)));
    auto encoder = platform::Model::load(encoderPath, {.computeUnits = encoderUnits});
    setupLogger().info(fmt::format("Loading decoder from {} ({})", decoderPath.string(), describe(decoderUnits)));
    auto decoder = platform::Model::load(decoderPath, {.computeUnits = decoderUnits});
    // Probing comes before the vocabulary is read and rejects a decoder without a usable
    // k_cache_0, the same input whose element type is taken next.
    const int cacheLength = probeCacheLength(decoder, variant, decoderPath);
    const auto* cache = declaredArray(decoder, "k_cache_0");
    const auto cacheDataType = cache ? cache->dataType : platform::MultiArrayDataType::float16;
    setupLogger().info(fmt::format("Decoder {}: {}-slot KV cache", name(variant), cacheLength));
    auto vocabulary = loadVocabulary(vocabDir);
    // Aggregate initialisation follows the field order of LoadedModels. The last two values share
    // a type, so swapping them would compile and silently exchange the units reported for encoder
    // and decoder.
    return {std::move(encoder), std::move(decoder), std::move(vocabulary), variant, cacheLength, cacheDataType, encoderUnits, decoderUnits};
}

}  // namespace sonavel
