#pragma once
// Constants and small operations shared by the LFM3-Audio family: token id sets, the chat
// prompts, the long-audio split and the free-disk reading.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavel {

enum class LFM3AudioBackend { coreML, coreAI };

// "coreml" or "coreai".
std::string_view rawValue(LFM3AudioBackend backend);
// Exactly the two raw values, case-sensitive.
std::optional<LFM3AudioBackend> lfm3AudioBackendFromRawValue(std::string_view rawValue);

namespace LFM3AudioConfig {

inline constexpr int sampleRate = 16000;  // Hz, mono float samples on every audio path
inline constexpr std::size_t hiddenSize = 2048;  // values of one audio or hidden row
inline constexpr std::int32_t audioPlaceholder = 125031;  // stands for one audio row in a prompt
inline constexpr std::int32_t chunkEnd = 125014;  // ends a live chunk's text
inline constexpr std::int32_t audioResume = 125012;  // back to audio frames in speech output

namespace Token {
// Ids that stand for audio rows; never chosen by a generation loop.
const std::set<std::int32_t>& placeholders();
// Ids that end offline transcription and speech-output text.
const std::set<std::int32_t>& eos();
}  // namespace Token

// Prefill row counts whose stage models load on first use.
const std::set<int>& deferredPrefillRows();
// Tokens per call of the offline encoder functions, besides the live 12.
const std::vector<int>& offlineEncoderTokens();

struct Prompt {
    std::string prefix;
    std::string suffix;
};
// The transcription chat around the audio placeholders; a language, even an empty one,
// is named in the system line.
Prompt asrPrompt(const std::optional<std::string>& language);
// The speech-output chat, ending with the audio-start marker.
std::string ttsPrompt(std::string_view text, std::string_view language, std::string_view voice);

// Consecutive slices covering all samples: one when they fit singlePass (or maxSegment)
// seconds, else pieces of at most maxSegment seconds cut in the middle of the quietest
// 20 ms window of the last search seconds before each limit. Needs search above 20 ms
// and maxSegment at least search.
std::vector<std::span<const float>> splitLongAudio(std::span<const float> samples, double maxSegment, double singlePass,
                                                   double search, int sampleRate);

// Bytes available on the volume of the user's caches folder; none when unknown.
std::optional<std::int64_t> freeDiskBytes();

}  // namespace LFM3AudioConfig
}  // namespace sonavel
