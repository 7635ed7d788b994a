#pragma once
// Texts longer than one LuxTTS pass are spoken as continuation spans: the token ids cut into
// balanced spans near word and punctuation boundaries, each span conditioned on the one before
// (its tokens and its audio), trimmed and crossfaded into one 48 kHz signal. Every pass is
// checked for pauses the text does not call for and re-drawn with a neighbouring seed, keeping
// the cleanest pass.

#include <cstdint>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/tts/luxtts/luxtts-synthesizer.hpp"

namespace sonavel::LuxTtsContinuation {

using TokenIds = std::vector<std::int64_t>;
using TokenSet = std::set<std::int64_t>;

struct SpeechRuns {
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // [first window, window after the last)
    std::size_t windowSize = 1;                             // samples per 10 ms window
};

// The most text tokens of one span: min(255 - promptTokens, 102), and with prompt frames,
// tokens and a positive speed at most floor(speed * 468 / (frames / tokens)); at least 1.
long long maxSpanTokens(long long promptFrames, long long promptTokenCount, double speed);
// The spans of a text that does not fit one pass. LuxTtsError::inputTooLong when the prompt
// gives more than 12 mel frames per token or spans would be shorter than 8 tokens.
std::vector<TokenIds> planSpans(const TokenIds& textTokenIds, long long promptTokenCount, long long promptFrames, float speed,
                                const TokenSet& boundaryTokenIds);
// The fewest spans of at most maxTokens ids, of nearly equal length, cut after a boundary id
// near each balanced cut where there is one (the earlier of two equally near).
std::vector<TokenIds> chunks(const TokenIds& tokenIds, std::size_t maxTokens, const TokenSet& boundaryTokenIds);

// Pause ids of a span before its trailing boundary ids.
int expectedPauseCount(std::span<const std::int64_t> span, const TokenSet& pauseTokenIds, const TokenSet& boundaryTokenIds);
// Where in the text (0 ... <1) pause marks stand that the phonemes do not carry: "..." once,
// and … " ( ) [ ] « ».
std::vector<double> textPausePositions(std::string_view text);
// Per span, the positions that fall in it.
std::vector<int> spanPauseAllowances(const std::vector<std::size_t>& spanLengths, const std::vector<double>& positions);
// Zeros added or the tail cut to frames * 256 samples.
void fitPromptLength(std::vector<float>& samples, long long frames);
bool endsWithPausePunctuation(std::span<const std::int64_t> span, const TokenSet& pauseTokenIds, const TokenSet& boundaryTokenIds);

// Runs of 10 ms windows above -45 dB from the peak lasting at least 50 ms.
SpeechRuns speechRuns(std::span<const float> samples, int sampleRate);
// Gaps of at least 80 ms between runs.
int innerPauseCount(const SpeechRuns& speech, int sampleRate);
void appendWithCrossfade(std::span<const float> slice, std::vector<float>& output, std::size_t crossfadeSamples);

struct SpanRequest {
    std::vector<TokenIds> spans;
    TokenIds promptTokenIds;
    std::vector<float> promptAudio24k;
    TokenSet pauseTokenIds;
    TokenSet boundaryTokenIds;
    float speed = 1.0f;
    std::uint64_t seed = 42;
    int maxRedraws = 3;
    std::vector<double> extraPausePositions;
};

// The span loop: one pass per span (span 0 at the caller's speed, later ones at 1.0, seeds
// seed + 64 i), re-drawn up to maxRedraws times (seed + 64 i + k) while it has pauses beyond
// the span's allowance. cancellation is checked before every pass. A single span comes back as
// its pass gave it; several are trimmed and crossfaded. converter brings a span's audio to
// 24 kHz for the next span's prompt.
LuxTtsSynthesisResult synthesizeSpans(const LuxTtsSynthesizer& synthesizer, const AudioConverter& converter, const SpanRequest& request,
                                      const platform::CancellationToken& cancellation = {});

}  // namespace sonavel::LuxTtsContinuation
