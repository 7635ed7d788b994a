#pragma once
// The fixed facts of the Cohere encoder-decoder family: audio limits, long-audio window
// geometry, model dimensions, mel settings, special tokens, the 14 prompt languages, and
// the family's error.

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel {

namespace CohereAsrConfig {

inline constexpr int sampleRate = 16000;
inline constexpr float maxAudioSeconds = 35.0f;  // longest audio of one encoder pass
inline constexpr int maxSamples = 560000;
inline constexpr float chunkOverlapSeconds = 5.0f;  // overlap of consecutive long-audio windows
inline constexpr float chunkHopSeconds = maxAudioSeconds - chunkOverlapSeconds;
inline constexpr int vocabSize = 16384;
inline constexpr int encoderHiddenSize = 1280;
inline constexpr int decoderHiddenSize = 1024;
inline constexpr int numEncoderLayers = 48;
inline constexpr int numDecoderLayers = 8;  // each with one key and one value cache
inline constexpr int numDecoderHeads = 8;
inline constexpr int headDim = 128;
inline constexpr int maxSeqLen = 108;
inline constexpr int numMelBins = 128;

namespace MelSpec {
inline constexpr int nFFT = 512;
inline constexpr int hopLength = 160;
inline constexpr int nMels = 128;
inline constexpr float fMin = 0.0f;  // Hz
inline constexpr float fMax = 8000.0f;  // Hz
inline constexpr float preemphasis = 0.97f;
}  // namespace MelSpec

namespace SpecialTokens {
inline constexpr int unkToken = 0;
inline constexpr int noSpeechToken = 1;
inline constexpr int padToken = 2;
inline constexpr int eosToken = 3;  // ends decoding
inline constexpr int startToken = 4;
inline constexpr int pnc = 5;
inline constexpr int startOfContext = 7;
inline constexpr int noitn = 9;
inline constexpr int notimestamp = 11;
inline constexpr int nodiarize = 13;
inline constexpr int emoUndefined = 16;
inline constexpr int wordBoundary = 13764;
}  // namespace SpecialTokens

enum class Language { english, french, german, spanish, italian, portuguese, dutch, polish, greek, arabic, japanese, chinese, vietnamese, korean };

const std::array<Language, 14>& allLanguages();  // in declaration order
std::string_view rawValue(Language language);  // the two-letter code
std::string_view englishName(Language language);
int tokenId(Language language);
// Exactly one of the codes, case-sensitive; anything else gives none.
std::optional<Language> languageFromRawValue(std::string_view rawValue);
// The decoder prompt: word boundary, start of context, start, emotion undefined, the
// language token twice, punctuation, no ITN, no timestamps, no diarization.
std::array<std::int32_t, 10> promptSequence(Language language);

}  // namespace CohereAsrConfig

class CohereAsrError : public std::exception {
public:
    enum class Case { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

    static CohereAsrError modelNotFound(std::string detail) { return {Case::modelNotFound, std::move(detail)}; }
    static CohereAsrError encodingFailed(std::string detail) { return {Case::encodingFailed, std::move(detail)}; }
    static CohereAsrError decodingFailed(std::string detail) { return {Case::decodingFailed, std::move(detail)}; }
    static CohereAsrError invalidInput(std::string detail) { return {Case::invalidInput, std::move(detail)}; }
    static CohereAsrError generationFailed(std::string detail) { return {Case::generationFailed, std::move(detail)}; }

    Case errorCase() const { return case_; }
    const std::string& detail() const { return detail_; }
    // The case's prefix ("Model not found: ", ...) followed by the detail.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    CohereAsrError(Case errorCase, std::string detail);
    Case case_;
    std::string detail_;
    std::string description_;
};

}  // namespace sonavel
