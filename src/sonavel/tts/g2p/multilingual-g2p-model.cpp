/*
 * Turns a language-tagged word into phoneme symbols by running an encoder once and then a decoder
 * step by step over byte tokens. One table ties each language to its code and voice prefixes, and
 * the free functions search it in either direction. phonemize and ensureModelsAvailable both take
 * lock_ before loadIfNeeded, so loading and inference never overlap on one instance. The encoder's
 * hidden states feed each decoder step, and the chosen ids are turned back into UTF-8 text and
 * split into characters.
 */
#include "sonavel/tts/g2p/multilingual-g2p-model.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/g2p/g2p-model-registry.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

constexpr const char* multilingualEncoderBundle = "MultilingualG2PEncoder.mlmodelc";
constexpr const char* multilingualDecoderBundle = "MultilingualG2PDecoder.mlmodelc";

struct LanguageInfo {
    MultilingualG2PLanguage language;
    const char* code;
    const char* voices[2];
};

// The lookups below walk this table, so a language without a row would get an empty code and the
// prefix "<>: ". A new enumerator needs a row here as well as an entry in
// allMultilingualG2PLanguages.
constexpr LanguageInfo languages[] = {
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
};

// A function-local static is built on the first call, and C++ makes that thread-safe, so the
// registry does not depend on the initialisation order of other globals.
G2PModelRegistry<MultilingualG2PModel>& multilingualRegistry() {
    static G2PModelRegistry<MultilingualG2PModel> instance;
    return instance;
}

// Shapes the ids as 1 x N, a batch holding one sequence: three values give a 1 x 3 array.
std::shared_ptr<MultiArray> int32Row(const std::vector<std::int32_t>& values) {
    auto array = MultiArray::make({1, values.size()}, MultiArrayDataType::int32);
    platform::writeInt32s(*array, values);
    return array;
}

}  // namespace

std::string_view rawValue(MultilingualG2PLanguage language) {
    for (const auto& info : languages) {
        if (info.language == language) return info.code;
    }
    return {};
}

std::string prefix(MultilingualG2PLanguage language) { return fmt::format("<{}>: ", rawValue(language)); }

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view code) {
    for (const auto& info : languages) {
        if (code == info.code) return info.language;
    }
    return std::nullopt;
}

// Compares whole characters, not bytes, and is case-sensitive: "zf_x" gives Mandarin, while "z",
// "ZF_x" and "zx" give none.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromKokoroVoice(std::string_view voice) {
    const auto characters = platform::graphemeClusters(voice);
    if (characters.size() < 2) return std::nullopt;
    const std::string pair = std::string(characters[0]) + std::string(characters[1]);
    for (const auto& info : languages) {
        if (pair == info.voices[0] || pair == info.voices[1]) return info.language;
    }
    return std::nullopt;
}

MultilingualG2PError::MultilingualG2PError(Case errorCase, std::string detail) : case_(errorCase) {
    switch (errorCase) {
        case Case::modelLoadFailed: description_ = "Failed to load multilingual G2P CoreML model: " + detail; break;
        case Case::encoderPredictionFailed: description_ = "Multilingual G2P encoder prediction failed."; break;
        case Case::decoderPredictionFailed: description_ = "Multilingual G2P decoder prediction failed."; break;
    }
}

// The key is built from the directory and the folder settings only; settings.environment plays no
// part in it. The factory captures its arguments by reference, so it must not outlive this call.
std::shared_ptr<MultilingualG2PModel> MultilingualG2PModel::shared(const std::optional<fs::path>& directory, const G2PModelSettings& settings) {
    return multilingualRegistry().shared(g2pModelFolderKey(directory, settings.folders),
                             [&] { return std::make_shared<MultilingualG2PModel>(directory, settings); });
}

MultilingualG2PModel::MultilingualG2PModel(std::optional<fs::path> directory, G2PModelSettings settings)
    : settings_(std::move(settings)), logger_("com.sonavel.tts", "MultilingualG2PModel"), modelsDirectory_(std::move(directory)) {}

fs::path MultilingualG2PModel::kokoroDirectory() const { return g2pKokoroDirectory(modelsDirectory_, settings_.folders); }

// The caller must hold lock_. A failure is not remembered: if the decoder fails to load after the
// encoder succeeded, decoder_ stays empty and the next call loads both again.
void MultilingualG2PModel::loadIfNeeded() {
    if (encoder_ && decoder_) return;
    const fs::path folder = kokoroDirectory();
    // Checking both bundles first reports a missing decoder before any time is spent loading the
    // encoder.
    for (const char* bundle : {multilingualEncoderBundle, multilingualDecoderBundle}) {
        if (!fs::exists(folder / bundle)) {
            throw MultilingualG2PError::modelLoadFailed(fmt::format("{} not found at {}", bundle, (folder / bundle).string()));
        }
    }
    const platform::ModelConfiguration cpuOnly{.computeUnits = platform::ComputeUnits::cpuOnly};
    encoder_ = platform::Model::load(folder / multilingualEncoderBundle, cpuOnly);
    decoder_ = platform::Model::load(folder / multilingualDecoderBundle, cpuOnly);
    logger_.info(fmt::format("Loaded multilingual G2P CoreML models from {}", folder.string()));
}

void MultilingualG2PModel::ensureModelsAvailable() {
    const std::lock_guard hold(lock_);
    loadIfNeeded();
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(std::string_view word, MultilingualG2PLanguage language) {
    const std::lock_guard hold(lock_);
    try {
        loadIfNeeded();
    } catch (const std::exception&) {
        // A plain rethrow keeps the original type, so callers see either MultilingualG2PError or
        // the runtime's own error.
        if (!EnvironmentSwitches::runsInCI(settings_.environment)) throw;
        logger_.warning(fmt::format("Multilingual G2P unavailable in CI, returning nil for word: {}", word));
        return std::nullopt;
    }
    if (!encoder_ || !decoder_) return std::nullopt;

    const std::string text = prefix(language) + std::string(word);
    std::vector<std::int32_t> ids;
    // Going through unsigned char keeps bytes above 127 positive. "é" is the bytes 195 and 169 and
    // becomes the ids 198 and 172; as signed chars they would give negative ids.
    for (const unsigned char byte : text) ids.push_back(static_cast<std::int32_t>(byte) + byteOffset);
    // The input has no padding, so each position is marked as real: "<fra>: a" is 8 bytes and gets
    // 8 ones. The decoder needs the same mask for the hidden states.
    const auto mask = int32Row(std::vector<std::int32_t>(ids.size(), 1));

    std::shared_ptr<MultiArray> hidden;
    try {
        hidden = encoder_->prediction(platform::DictionaryFeatureProvider({{"input_ids", int32Row(ids)}, {"attention_mask", mask}}))
                     .featureValue("last_hidden_state");
    } catch (const std::exception&) {
        throw MultilingualG2PError::encoderPredictionFailed();
    }
    if (!hidden) throw MultilingualG2PError::encoderPredictionFailed();

    std::vector<std::int32_t> produced;
    // Each step runs the decoder again over the start token and everything produced so far, so the
    // input grows by one id per step. Reaching maxDecodeSteps simply stops the loop and keeps what
    // was produced.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        std::vector<std::int32_t> tokens{padTokenId};
        tokens.insert(tokens.end(), produced.begin(), produced.end());
        std::vector<float> scores;
        try {
            const auto logits = decoder_->prediction(platform::DictionaryFeatureProvider({
                                                         {"decoder_input_ids", int32Row(tokens)},
                                                         {"encoder_hidden_states", hidden},
                                                         {"encoder_attention_mask", mask},
                                                     }))
                                    .featureValue("logits");
            if (!logits) throw MultilingualG2PError::decoderPredictionFailed();
            const std::size_t vocabulary = logits->shape().empty() ? 0 : logits->shape().back();
            scores.resize(vocabulary);
            // Only the scores after the last token matter, so the rows of earlier positions are
            // skipped. With 3 tokens and, say, 10 scores per position, reading starts at 20.
            platform::readFloats(*logits, scores, (tokens.size() - 1) * vocabulary);
        } catch (const std::exception&) {
            // This also catches the missing-logits error thrown inside the block, so a failed step
            // reaches the caller as the same error either way.
            throw MultilingualG2PError::decoderPredictionFailed();
        }
        std::int32_t best = 0;
        float bestScore = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < scores.size(); ++i) {
            // The strict comparison gives a tie to the lowest id.
            if (scores[i] > bestScore) {
                bestScore = scores[i];
                best = static_cast<std::int32_t>(i);
            }
        }
        if (best == eosTokenId) break;
        produced.push_back(best);
    }

    std::string bytes;
    for (const auto id : produced) {
        // Ids 3 to 258 map back to bytes 0 to 255, so 198 becomes 195. Other ids are left out of
        // the text, though they stayed in the decoder's input.
        if (id >= byteOffset && id <= byteOffset + 255) bytes.push_back(static_cast<char>(id - byteOffset));
    }
    // The step limit can cut a multi-byte character in half, which makes the whole output invalid
    // here.
    if (bytes.empty() || !platform::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> symbols;
    // Splitting by grapheme cluster keeps a combining mark with its base symbol. Spaces trim to
    // nothing and are skipped, so output made only of spaces gives an empty list, not none.
    for (const auto character : platform::graphemeClusters(bytes)) {
        const auto trimmed = platform::trimmedView(character, platform::isSpaceSeparatorOrTab);
        if (!trimmed.empty()) symbols.emplace_back(trimmed);
    }
    return symbols;
}

}  // namespace sonavel
