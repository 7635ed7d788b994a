#pragma once
// Pronunciations of English words the lexicon lacks, from a small encoder-decoder network
// shipped in the Kokoro model folder ("g2p_vocab.json", "G2PEncoder.mlmodelc",
// "G2PDecoder.mlmodelc") and decoded greedily one phoneme token at a time. One instance
// serves each model folder for the process (shared()); calls on it are serialised and the
// models load on the first one.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/environment-switches.hpp"

namespace sonavel {

// Where a neural G2P model looks: the environment for the "CI" switch, the home folder for the
// cache root.
struct G2PModelSettings {
    EnvironmentLookup environment = liveEnvironment();
    platform::FolderEnvironment folders = platform::FolderEnvironment::live();
};

class G2PModel {
public:
    class G2PModelError : public std::exception {
    public:
        enum class Case { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
        static G2PModelError vocabLoadFailed(std::string detail) { return {Case::vocabLoadFailed, std::move(detail)}; }
        static G2PModelError modelLoadFailed(std::string detail) { return {Case::modelLoadFailed, std::move(detail)}; }
        static G2PModelError encoderPredictionFailed() { return {Case::encoderPredictionFailed, {}}; }
        static G2PModelError decoderPredictionFailed() { return {Case::decoderPredictionFailed, {}}; }

        Case errorCase() const { return case_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        G2PModelError(Case errorCase, std::string detail);
        Case case_;
        std::string description_;
    };

    using Settings = G2PModelSettings;

    static constexpr int maximumDecodeSteps = 64;

    // The live instance for the folder (none: the cache root's "Models"), made when there is
    // none. The registry holds instances weakly, keyed by the folder with "." and ".." parts
    // and symbolic links resolved.
    static std::shared_ptr<G2PModel> shared(const std::optional<std::filesystem::path>& directory,
                                            const Settings& settings = {});

    explicit G2PModel(std::optional<std::filesystem::path> directory, Settings settings = {});

    // The word's phoneme tokens, or none when no phoneme comes out. Throws G2PModelError, the
    // file system's or the model runtime's errors; with "CI" set a failed load gives none.
    std::optional<std::vector<std::string>> phonemize(std::string_view word);

    // Loads the vocabulary and both models now, once. Throws what phonemize's load throws,
    // also with "CI" set.
    void load();
    // The model folder: the given one, else the cache root's "Models", followed by "kokoro".
    std::filesystem::path kokoroDirectory() const;

private:
    void loadIfNeeded();
    std::vector<std::int32_t> decode(const std::shared_ptr<platform::MultiArray>& hiddenStates) const;

    std::mutex lock_;
    Settings settings_;
    AppLogger logger_;
    std::optional<std::filesystem::path> modelsDirectory_;
    std::optional<std::unordered_map<std::string, std::int64_t>> graphemeToId_;
    std::optional<std::map<std::int64_t, std::string>> idToPhoneme_;
    std::int64_t bosTokenId_ = 1;
    std::int64_t eosTokenId_ = 2;
    std::int64_t unkTokenId_ = 3;
    std::optional<platform::Model> encoder_;
    std::optional<platform::Model> decoder_;
};

}  // namespace sonavel
