/*
 * Gets the recogniser's files onto disk and turns them into one checked bundle of two models, a
 * vocabulary and two mel tables. downloadAndLoad leaves fetching and the retry to the hub and
 * passes load() as the step to repeat; load() can also be used alone on a folder that is already
 * filled. The small readers report malformed content, while load() compares the sizes with the
 * constants that the front end and the decoder index by.
 */
#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-models.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/json/json-value.hpp"
#include "platform/ml/model-compiler.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using namespace NemotronTranscribeLiteConfig;

const AppLogger& logger() {
    static const AppLogger instance("NemotronTranscribeLiteModels");
    return instance;
}

// Binary mode matters for the float tables, where newline translation on some platforms would
// change bytes. An empty file gives an empty string, not an error.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw fs::filesystem_error("cannot open", path, std::make_error_code(std::errc::no_such_file_or_directory));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Prefers the ready bundle and falls back to the package, which has to be compiled first. The
// error_code overload of exists does not throw, so a path that cannot be examined counts as absent
// and ends in the not-found error.
platform::Model loadModel(std::string_view name, const fs::path& folder, const platform::ModelConfiguration& configuration) {
    const fs::path bundle = folder / name;
    std::error_code error;
    if (fs::exists(bundle, error)) return platform::Model::load(bundle, configuration);
    const fs::path package = fs::path(bundle).replace_extension(".mlpackage");
    if (fs::exists(package, error)) return platform::loadModelPackage(package, configuration);
    throw ASRError::processingFailed("Nemotron 3.5 Transcribe Lite model not found: " + std::string(name));
}

std::vector<std::string> loadVocabulary(const fs::path& path) {
    const auto root = platform::JsonValue::parse(readBytes(path));
    const auto refuse = [&] {
        return ASRError::processingFailed("Failed to parse " + path.filename().string() + " (expected a JSON array)");
    };
    if (root.kind() != platform::JsonValue::Kind::array) throw refuse();
    std::vector<std::string> pieces;
    pieces.reserve(root.asArray().size());
    for (const auto& piece : root.asArray()) {
        // An entry's position is its token id, so an odd entry refuses the whole file; skipping it
        // would shift the text of all later ids.
        if (piece.kind() != platform::JsonValue::Kind::string) throw refuse();
        pieces.push_back(piece.asString());
    }
    return pieces;
}

// Checks only that the bytes divide into 4-byte values. An empty file passes with no values and is
// caught by the size check in load().
std::vector<float> loadFloats(const fs::path& path) {
    const std::string bytes = readBytes(path);
    if (bytes.size() % 4 != 0) throw ASRError::processingFailed(path.filename().string() + " is not a float32 table");
    std::vector<float> values(bytes.size() / 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint32_t word = 0;
        // Starts at the highest byte, so the bytes 00 00 80 3F become 0x3F800000, which is 1.0.
        // The cast to unsigned char keeps bytes above 0x7F from being sign-extended into the word.
        for (int b = 3; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[i * 4 + std::size_t(b)]);
        values[i] = std::bit_cast<float>(word);  // little-endian on disk, whatever the host
    }
    return values;
}

}  // namespace

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::downloadAndLoad(platform::ComputeUnits computeUnits,
                                                                           const DownloadProgressHandler& progressHandler,
                                                                           const std::optional<fs::path>& modelsRoot,
                                                                           const TransferContext& context) {
    const fs::path root = modelsRoot.value_or(MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt));
    // load() reads from this folder while the hub is given only root, so the name must be the one
    // the hub stores the repository under.
    const fs::path folder = root / folderName(Repo::nemotron35TranscribeLite);
    const DownloadConfig config{.timeout = 1800, .minStallBytes = 1048576, .stallWindow = 120, .maxConcurrentFiles = 4};
    // A failed load leaves the callback as an exception, so the size and format checks in load()
    // can also trigger the new download.
    return ModelHub::loadWithRecovery(
        Repo::nemotron35TranscribeLite, root, ModelNames::NemotronTranscribeLite::requiredModels(), std::nullopt, config,
        progressHandler, [&] { return load(folder, computeUnits); }, context);
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::load(const fs::path& folder, platform::ComputeUnits computeUnits) {
    platform::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    auto encoder = loadModel(ModelNames::NemotronTranscribeLite::encoderFile, folder, configuration);
    auto ctcHead = loadModel(ModelNames::NemotronTranscribeLite::ctcHeadFile, folder, configuration);
    auto vocabulary = loadVocabulary(folder / ModelNames::NemotronTranscribeLite::vocabularyFile);
    auto window = loadFloats(folder / ModelNames::NemotronTranscribeLite::melWindowFile);
    auto filterbank = loadFloats(folder / ModelNames::NemotronTranscribeLite::melFilterbankFile);
    // 400 window values and 128 × 257 = 32896 filter weights. A table of another length would no
    // longer match the sizes the mel front end is configured with.
    if (std::int64_t(window.size()) != melWindowValues || std::int64_t(filterbank.size()) != melFilterbankValues) {
        throw ASRError::processingFailed(
            fmt::format("Unexpected mel table sizes: window {}, filterbank {}", window.size(), filterbank.size()));
    }
    // With exactly 23862 pieces the ids 0 to 23861 have a text and 23862, the blank, lies one past
    // the end; greedyWords relies on this numbering.
    if (std::int64_t(vocabulary.size()) != vocabularySize) {
        throw ASRError::processingFailed(
            fmt::format("Unexpected vocabulary size {}, expected {}", vocabulary.size(), vocabularySize));
    }
    logger().info(fmt::format("Loaded Nemotron 3.5 Transcribe Lite (vocab {})", vocabularySize));
    // Aggregate initialisation, so the order must follow the member order of the struct; swapping
    // the two models or the two tables would still compile.
    return {std::move(encoder), std::move(ctcHead), std::move(vocabulary), std::move(window), std::move(filterbank)};
}

}  // namespace sonavel
