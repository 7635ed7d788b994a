#pragma once
// Phonemes of one written word in one of nine languages from a byte-level encoder-decoder
// network ("MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc" in the
// Kokoro model folder), decoded greedily one byte token at a time. One instance per model
// folder (shared()); calls on it are serialised and the models load on the first one.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/g2p/g2p-model.hpp"

namespace sonavel {

enum class MultilingualG2PLanguage {
    americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese, mandarinChinese,
};

inline constexpr std::array<MultilingualG2PLanguage, 9> allMultilingualG2PLanguages = {
    MultilingualG2PLanguage::americanEnglish, MultilingualG2PLanguage::britishEnglish, MultilingualG2PLanguage::spanish,
    MultilingualG2PLanguage::french,          MultilingualG2PLanguage::hindi,          MultilingualG2PLanguage::italian,
    MultilingualG2PLanguage::japanese,        MultilingualG2PLanguage::brazilianPortuguese, MultilingualG2PLanguage::mandarinChinese,
};

// The model's language code ("eng-us", "fra", ...), which is the raw value.
std::string_view rawValue(MultilingualG2PLanguage language);
inline std::string_view charsiuCode(MultilingualG2PLanguage language) { return rawValue(language); }
// "<" + code + ">: ".
std::string prefix(MultilingualG2PLanguage language);
// Exactly the nine codes.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view rawValue);
// By the first two characters of a Kokoro voice name ("af_heart" is American English).
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice);

class MultilingualG2PError : public std::exception {
public:
    enum class Case { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static MultilingualG2PError modelLoadFailed(std::string detail) { return {Case::modelLoadFailed, std::move(detail)}; }
    static MultilingualG2PError encoderPredictionFailed() { return {Case::encoderPredictionFailed, {}}; }
    static MultilingualG2PError decoderPredictionFailed() { return {Case::decoderPredictionFailed, {}}; }
    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    MultilingualG2PError(Case errorCase, std::string detail);
    Case case_;
    std::string description_;
};

class MultilingualG2PModel {
public:
    static constexpr std::int32_t padTokenId = 0;  // also the decoder's start token
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;  // token id = byte value + 3
    static constexpr int maxDecodeSteps = 128;

    // The live instance for the folder (none: the cache root's "Models"), made when there is none.
    static std::shared_ptr<MultilingualG2PModel> shared(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                        const G2PModelSettings& settings = {});

    explicit MultilingualG2PModel(std::optional<std::filesystem::path> directory, G2PModelSettings settings = {});

    // Loads both models now. Throws MultilingualG2PError (modelLoadFailed) for a missing bundle
    // and the model runtime's errors as they are.
    void ensureModelsAvailable();
    // The word's phoneme symbols (user-perceived characters), or none when the output is empty or
    // not UTF-8. With "CI" set a failed load gives none.
    std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

    // The model folder: the given one, else the cache root's "Models", followed by "kokoro".
    std::filesystem::path kokoroDirectory() const;

private:
    void loadIfNeeded();

    std::mutex lock_;
    G2PModelSettings settings_;
    AppLogger logger_;
    std::optional<std::filesystem::path> modelsDirectory_;
    std::optional<platform::Model> encoder_;
    std::optional<platform::Model> decoder_;
};

}  // namespace sonavel
