#pragma once
// Long audio in overlapping windows: what is decided before any window is decoded. The
// window length, stride, mel context and warm-up prefix of a model version; window starts
// on a fixed grid or pulled into pauses found by energy; the end of speech; the planned
// windows; and the speech level the seam-gap repair uses. Everything is in samples at
// 16 kHz and in whole encoder frames of 1280 samples.

#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models.hpp"
#include "sonavel/shared/asr-result.hpp"
#include "sonavel/shared/token-language-filter.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-sample-source.hpp"

namespace sonavel {

class AsrManager;

struct ChunkStartDecision {
    std::int64_t start = 0;  // first sample the window owns
    bool useWarmupPrefix = false;  // it may decode a warm-up prefix before start (its tokens withheld)
    bool pauseCut = false;  // start lies in a detected pause: the window before may end its audio there
    bool operator==(const ChunkStartDecision&) const = default;
};

struct PlannedWindow {
    std::int64_t index = 0;
    std::int64_t start = 0;
    std::int64_t warmupSamples = 0;  // decoded before start only to warm the decoder up
    std::int64_t contextSamples = 0;  // mel context before start (only without warm-up)
    std::int64_t chunkEnd = 0;  // nominal end, clamped to the audio
    std::int64_t audioEnd = 0;  // where the window's audio read ends
    bool isLastChunk = false;
    bool operator==(const PlannedWindow&) const = default;
    // The first sample the window reads.
    std::int64_t readStart() const { return start - std::max(warmupSamples, contextSamples); }
};

// A planned window's bounds in encoder frames from the start of the audio.
struct WindowFrames {
    std::int64_t decodeStart = 0;
    std::int64_t end = 0;
    bool operator==(const WindowFrames&) const = default;
    static WindowFrames of(const PlannedWindow& window);
};

// One decoded token on the timeline of the whole recording.
struct DecodedToken {
    int token = 0;  // vocabulary id
    std::int64_t timestamp = 0;  // encoder frame from the start of the recording
    float confidence = 0;
    std::int64_t duration = 0;  // frames
    bool operator==(const DecodedToken&) const = default;
};

// The windows that meet at a seam, left then right.
struct SeamWindows {
    WindowFrames left;
    WindowFrames right;
};

struct ChunkLayout {
    std::int64_t chunkSamples = 0;
    std::int64_t strideSamples = 0;
    std::int64_t melContextSamples = 0;
    std::int64_t warmupPrefixSamples = 0;
    bool operator==(const ChunkLayout&) const = default;
};

// A word next to a seam gap: its comparable text and first frame.
struct SeamGapWord {
    std::string text;
    std::int64_t timestamp = 0;
    bool operator==(const SeamGapWord&) const = default;
};

// One stretch of audio to decode again around a gap.
struct SeamGapPlacement {
    std::int64_t start = 0;  // sample index, whole frames
    std::vector<float> audio;
    bool isLastChunk = false;
};

// A gap in the joined tokens where the audio holds speech, with the stretches to try.
struct SeamGapProbe {
    std::int64_t gapStartFrame = 0;
    std::int64_t gapEndFrame = 0;  // frame of the first token after the gap
    std::optional<SeamGapWord> leadWord;  // none for the gap before the first token
    SeamGapWord tailWord;
    std::vector<SeamGapPlacement> placements;  // in the order they are tried
};

// What one seam-gap repair call decides before its first pass.
struct SeamGapRepairSettings {
    std::int64_t gapThresholdFrames = 0;  // least gap worth a probe
    std::int64_t placementSamples = 0;  // length of a full placement, whole frames
    std::int64_t probeBudget = 0;  // most probes of the call
    bool leadingGap = false;  // the gap before the first token is considered
};

class ChunkProcessor {
public:
    static constexpr std::int64_t frameSamples = 1280;
    static constexpr std::int64_t maxModelSamples = 240000;

    // Throws std::invalid_argument for an overlap that is not finite and non-negative, or a
    // sample count past what the window arithmetic holds.
    ChunkProcessor(std::shared_ptr<const AudioSampleSource> sampleSource, std::int64_t totalSamples, double overlapSeconds = 2.0,
                   std::int64_t melContextSamples = 1280, std::int64_t noMelWarmupPrefixFrames = 0);

    const AudioSampleSource& sampleSource() const { return *sampleSource_; }
    std::int64_t totalSamples() const { return totalSamples_; }
    const AppLogger& logger() const { return logger_; }

    // v3 and the six versions after it.
    static bool isMiddleVersion(std::optional<AsrModelVersion> version);

    ChunkLayout chunkLayout(bool melChunkContext, std::optional<AsrModelVersion> modelVersion) const;
    std::int64_t strideSamples(std::int64_t forChunkSamples) const;
    std::vector<ChunkStartDecision> regularChunkStarts(std::int64_t strideSamples) const;
    std::vector<ChunkStartDecision> silenceAlignedChunkStarts(std::int64_t chunkSamples, std::int64_t strideSamples,
                                                              bool canUseWarmupPrefix, bool preferLatePause) const;
    // The sum of squares of each encoder frame.
    std::vector<float> frameEnergySums() const;
    // The middle of the latest run of at least three quiet frame boundaries in the last 5 s
    // of the window starting at previousStart.
    std::optional<std::int64_t> latestPauseCut(std::int64_t previousStart, std::int64_t chunkSamples,
                                               const std::vector<float>& frameEnergySums) const;
    // Whether speech resumes within 200 ms after at.
    bool shouldUseWarmupPrefix(std::int64_t at) const;
    float boundaryEnergyScore(std::int64_t centeredAt, std::int64_t halfWindowSamples) const;
    // The end of the last audible 80 ms block; the whole length when nothing is audible.
    std::int64_t speechEndSamples() const;
    float adaptiveSpeechRmsThreshold() const;

    // The windows of a layout and a start plan; speechEnd, when given, ends the audio early
    // and back-fills the final window.
    std::vector<PlannedWindow> windowPlan(const ChunkLayout& layout, const std::vector<ChunkStartDecision>& starts,
                                          std::optional<std::int64_t> speechEnd, bool preferLatePause) const;
    // Layout, start plan, speech end and windows as the driver chooses them for a recogniser.
    std::vector<PlannedWindow> plan(bool melChunkContext, std::optional<AsrModelVersion> modelVersion,
                                    bool hasEncoderLadder) const;

    using ProgressHandler = std::function<void(double fraction)>;
    // Transcribes the whole audio on a pool of recognisers sharing the primary's models:
    // plan, decode the windows in parallel (at most one per recogniser), join their tokens.
    ASRResult process(const AsrManager& primary, std::chrono::steady_clock::time_point startTime,
                      const ProgressHandler& progressHandler = {}, std::optional<Language> language = std::nullopt,
                      const platform::CancellationToken& cancellation = {}) const;

    // The whole recording on one worker, one window at a time, with the window plan
    // chosen by decoding the first windows under three plans and comparing them.
    ASRResult processWithDualDecodeArbitration(const AsrManager& primary, const std::vector<const AsrManager*>& workers,
                                               int decoderLayers, std::int64_t maxModelSamples,
                                               std::optional<AsrModelVersion> modelVersion,
                                               std::chrono::steady_clock::time_point startTime,
                                               const ProgressHandler& progressHandler = {},
                                               std::optional<Language> language = std::nullopt,
                                               const platform::CancellationToken& cancellation = {}) const;

    // How the probe's three plans compare.
    struct DualDecodeProbe {
        std::int64_t countA = 0, countB = 0, countC = 0;
        float sumA = 0, sumB = 0, sumC = 0;
        std::int64_t cMatches = 0;  // plan A tokens that plan C holds too
    };
    enum class DualDecodePlan { A, B, C };
    // The chosen plan and the probe line.
    static std::pair<DualDecodePlan, std::string> arbitrate(const DualDecodeProbe& probe);

    // Ids at which a token stream may be cut without splitting a word: word-initial and
    // punctuation pieces. None for an empty vocabulary.
    static std::optional<std::set<int>> spliceSafeTokenIds(const TokenVocabulary& vocabulary);
    // Ids whose pieces differ only in letter case, each mapped to its group's canonical id.
    static std::optional<std::map<int, int>> caseVariantCanonicalIds(const TokenVocabulary& vocabulary);
    // Joins the tokens of the windows so far with the next window's at their overlap.
    std::vector<DecodedToken> mergeChunks(const std::vector<DecodedToken>& left, const std::vector<DecodedToken>& right,
                                          const std::optional<std::set<int>>& spliceSafeTokenIds = std::nullopt,
                                          const std::optional<std::map<int, int>>& caseVariantIds = std::nullopt,
                                          const std::optional<SeamWindows>& seam = std::nullopt) const;
    static std::vector<DecodedToken> enforceMonotonicTimestamps(std::vector<DecodedToken> tokens);
    // Drops the capitalised copy of a word that the stream carries twice, close together.
    std::vector<DecodedToken> collapseSeamWordDuplicates(const std::vector<DecodedToken>& tokens,
                                                         const TokenVocabulary& vocabulary) const;

    // A non-empty piece made only of punctuation and symbols.
    static bool isPunctuationPiece(std::string_view piece);

    // Seam-gap repair: words lost by both windows at a seam, found as gaps of speech
    // between the joined tokens, decoded again from short stretches around each gap and
    // inserted when they are new and confident; at most three passes.
    std::vector<DecodedToken> repairSeamGaps(const std::vector<DecodedToken>& tokens,
                                             const std::vector<const AsrManager*>& workers, int decoderLayers,
                                             std::int64_t maxModelSamples, const std::vector<double>& ladderSeconds,
                                             double minGapSeconds, float speechRmsThreshold,
                                             const std::optional<std::set<int>>& spliceSafeTokenIds,
                                             const TokenVocabulary& vocabulary, std::optional<Language> language,
                                             const platform::CancellationToken& cancellation = {}) const;
    SeamGapRepairSettings seamGapRepairSettings(const AsrManager& firstWorker, std::int64_t maxModelSamples,
                                                const std::vector<double>& ladderSeconds, double minGapSeconds,
                                                bool withSpliceSafeSet) const;
    // One pass's gap scan; probed and probesMade carry over from pass to pass.
    std::vector<SeamGapProbe> seamGapProbes(const std::vector<DecodedToken>& tokens, const SeamGapRepairSettings& settings,
                                            float speechRmsThreshold, const std::optional<std::set<int>>& spliceSafeTokenIds,
                                            const TokenVocabulary& vocabulary, std::set<std::int64_t>& probed,
                                            std::int64_t& probesMade) const;
    // The stretches of a gap [gapStart, gapEnd) frames whose speech span ends at spanEnd.
    std::vector<SeamGapPlacement> seamGapPlacements(std::int64_t gapStartFrame, std::int64_t gapEndFrame, std::int64_t spanEnd,
                                                    std::int64_t placementSamples, bool leading) const;
    // Accepted tokens for a probe: the first placement whose candidate is confident.
    static std::vector<DecodedToken> recoverSeamGap(const SeamGapProbe& probe, const AsrManager& worker, int decoderLayers,
                                                    std::int64_t maxModelSamples,
                                                    const std::optional<std::set<int>>& spliceSafeTokenIds,
                                                    const TokenVocabulary& vocabulary, std::optional<Language> language,
                                                    const platform::CancellationToken& cancellation = {});
    // The decoded tokens that fill the gap without repeating its neighbours.
    static std::vector<DecodedToken> spliceCandidate(const std::vector<int>& windowTokens, const std::vector<int>& windowTimestamps,
                                                     const std::vector<float>& windowConfidences,
                                                     const std::vector<int>& windowDurations, std::int64_t gapStartFrame,
                                                     std::int64_t gapEndFrame, const std::optional<SeamGapWord>& leadWord,
                                                     const SeamGapWord& tailWord,
                                                     const std::optional<std::set<int>>& spliceSafeTokenIds,
                                                     const TokenVocabulary& vocabulary);
    // Median confidence at least 0.7.
    static bool isConfidentSplice(const std::vector<DecodedToken>& tokens);
    static SeamGapWord neighborWord(const std::vector<DecodedToken>& tokens, std::size_t from, int step,
                                    const std::optional<std::set<int>>& spliceSafeTokenIds, const TokenVocabulary& vocabulary);
    // Pieces without word marks, punctuation and symbols ("#<id>" for an unknown id),
    // folded for comparison.
    static std::string comparableWord(const std::vector<int>& tokenIds, const TokenVocabulary& vocabulary);
    // Seconds of 80 ms blocks in [from, to) whose level is above the threshold.
    double speechLikeSeconds(std::int64_t from, std::int64_t to, float threshold) const;

private:
    // The result of the joined tokens: unknown tokens dropped, text, timings, confidence.
    ASRResult result(const AsrManager& primary, const std::vector<DecodedToken>& tokens,
                     std::chrono::steady_clock::time_point startTime) const;
    // One window of the dual-decode path, from a fresh decoder state.
    std::vector<DecodedToken> decodeOneChunk(std::int64_t chunkStart, std::int64_t chunkSamples, std::int64_t warmupSamples,
                                             std::int64_t speechEndSamples, const AsrManager& worker, int decoderLayers,
                                             std::int64_t maxModelSamples, std::optional<Language> language,
                                             const platform::CancellationToken& cancellation) const;

    // Sum of squared samples of [from, to) clamped to the audio, in single precision.
    float sumOfSquares(std::int64_t from, std::int64_t to) const;
    float meanSquare(std::int64_t from, std::int64_t to) const;

    std::shared_ptr<const AudioSampleSource> sampleSource_;
    std::int64_t totalSamples_;
    AppLogger logger_;
    double overlapSeconds_;
    std::int64_t melContextSamples_;
    std::int64_t noMelWarmupPrefixFrames_;
};

}  // namespace sonavel
