#pragma once
// The Kokoro engine's fixed numbers, asset names and voice lists; its five language packs and
// the two generations of its model chain.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

namespace KokoroAneConstants {

inline constexpr int sampleRate = 24000;                 // Hz, of all audio the engine returns
inline constexpr std::int32_t bosTokenId = 0;            // before the phoneme ids
inline constexpr std::int32_t eosTokenId = 0;            // after them: the same id
inline constexpr int maxPhonemeLength = 510;             // phonemes one chain run accepts
inline constexpr int maxInputTokens = 512;               // model positions: phonemes and both end ids
inline constexpr int voicePackRows = 510;                // rows of a voice pack, chosen by phoneme count
inline constexpr int voicePackCols = 256;                // floats per voice-pack row
inline constexpr int maxAcousticFrames = 2000;           // acoustic frames one chain run may produce
inline constexpr float defaultSpeed = 1.0f;              // speaking-rate factor

inline constexpr std::string_view defaultVoice = "af_heart";
inline constexpr std::string_view defaultVoiceMandarin = "zf_001";
inline constexpr std::string_view defaultVoiceJapanese = "jf_alpha";
inline constexpr std::string_view defaultVoiceSpanish = "ef_dora";
inline constexpr std::string_view defaultVoiceFrench = "ff_siwis";

// Front-end assets. Local names lie inside the engine's repository folder, remote ones inside
// the hub repository; each remote file name equals its local one.
inline constexpr std::string_view g2pRemoteRepo = "Corvanta/kokoro-82m-coreml";
inline constexpr std::string_view g2pSubdir = "g2p";
inline constexpr std::string_view g2pRemoteSubdir = "ANE-zh/assets";
inline constexpr std::string_view g2pPinyinSingleFile = "pinyin_single.bin";
inline constexpr std::string_view g2pPinyinSingleRemoteFile = g2pPinyinSingleFile;
inline constexpr std::string_view g2pPinyinPhrasesFile = "pinyin_phrases.bin";
inline constexpr std::string_view g2pPinyinPhrasesRemoteFile = g2pPinyinPhrasesFile;
inline constexpr std::string_view jiebaHmmStartFile = "jieba_hmm_start.bin";
inline constexpr std::string_view jiebaHmmStartRemoteFile = jiebaHmmStartFile;
inline constexpr std::string_view jiebaHmmTransFile = "jieba_hmm_trans.bin";
inline constexpr std::string_view jiebaHmmTransRemoteFile = jiebaHmmTransFile;
inline constexpr std::string_view jiebaHmmEmitFile = "jieba_hmm_emit.bin";
inline constexpr std::string_view jiebaHmmEmitRemoteFile = jiebaHmmEmitFile;
inline constexpr std::string_view g2pwSubdir = "g2pw";
inline constexpr std::string_view g2pwRemoteSubdir = "ANE-zh/g2pw";
inline constexpr std::string_view g2pwModelBundle = "g2pw.mlmodelc";
inline constexpr std::string_view g2pwVocabFile = "vocab.txt";
inline constexpr std::string_view g2pwVocabRemoteFile = g2pwVocabFile;
inline constexpr std::string_view g2pwPolyphonicCharsFile = "POLYPHONIC_CHARS.txt";
inline constexpr std::string_view g2pwPolyphonicCharsRemoteFile = g2pwPolyphonicCharsFile;
inline constexpr std::string_view japaneseG2PRemoteSubdir = "ANE-ja/assets";
inline constexpr std::string_view japaneseSystemDictionaryFile = "sys.dic";
inline constexpr std::string_view japaneseUnknownDictionaryFile = "unk.dic";
inline constexpr std::string_view japaneseCharCategoryFile = "char.bin";
inline constexpr std::string_view japaneseConnectionMatrixFile = "matrix.bin";
inline constexpr std::string_view japaneseWordListFile = "ja_words.txt";
inline constexpr std::array<std::string_view, 5> japaneseG2PFiles = {
    japaneseSystemDictionaryFile, japaneseUnknownDictionaryFile, japaneseCharCategoryFile,
    japaneseConnectionMatrixFile, japaneseWordListFile,
};
inline constexpr std::string_view frenchLexiconCacheFile = "fr_lexicon_cache.json";
inline constexpr std::string_view spanishLexiconCacheFile = "es_lexicon_cache.json";

// Voice names, each also the base name of its voice-pack file.
const std::vector<std::string>& englishVoices();   // 54, the Spanish, French and Japanese ones among them
const std::vector<std::string>& mandarinVoices();  // 103
const std::vector<std::string>& japaneseVoices();  // 5
const std::vector<std::string>& spanishVoices();   // 3
const std::vector<std::string>& frenchVoices();    // 1

}  // namespace KokoroAneConstants

// A language pack.
enum class KokoroAneVariant { english, mandarin, japanese, spanish, french };

inline constexpr std::array<KokoroAneVariant, 5> allKokoroAneVariants = {
    KokoroAneVariant::english, KokoroAneVariant::mandarin, KokoroAneVariant::japanese, KokoroAneVariant::spanish,
    KokoroAneVariant::french,
};

std::string_view rawValue(KokoroAneVariant variant);
// Exact, case-sensitive.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view rawValue);
std::string_view defaultVoice(KokoroAneVariant variant);
// The repository whose files the pack uses; English, Spanish and French share one.
Repo repo(KokoroAneVariant variant);
// Whether the pack's voice packs lie in a "voices" folder of its repository folder.
bool useVoicesSubdir(KokoroAneVariant variant);
// The voices the pack offers; requested voices are not checked against it.
const std::vector<std::string>& knownVoices(KokoroAneVariant variant);

// The generation of the model chain: the seven-stage legacy chain or the bucketed v3 one.
enum class KokoroAneVersion { legacy, v3 };

inline constexpr std::array<KokoroAneVersion, 2> allKokoroAneVersions = {KokoroAneVersion::legacy, KokoroAneVersion::v3};

std::string_view rawValue(KokoroAneVersion version);
std::optional<KokoroAneVersion> kokoroAneVersionFromRawValue(std::string_view rawValue);

}  // namespace sonavel
