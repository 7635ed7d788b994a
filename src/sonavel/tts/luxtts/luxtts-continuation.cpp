/*
 * Speaks a long text as a chain of shorter spans joined into one waveform. planSpans works out how
 * many tokens fit in one pass and cuts the text, where possible after a boundary token.
 * synthesizeSpans then runs the spans strictly in order, since each is prompted with the tokens
 * and audio of the one before. Every pass is searched for silences, and one with more than the
 * text allows is drawn again with another seed. The chosen passes are trimmed and cross-faded.
 * Apart from the logger, nothing is kept between calls.
 */
#include "sonavel/tts/luxtts/luxtts-continuation.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/tts/luxtts/luxtts-constants.hpp"
#include "sonavel/tts/luxtts/luxtts-error.hpp"

namespace sonavel::LuxTtsContinuation {

using namespace LuxTtsConstants;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("LuxTtsManager");
    return instance;
}

// -45 dB as a power ratio.
constexpr float silenceRatio = 3.1622778e-5f;

// Rounds up and never returns less than one window. At 48 kHz with 480-sample windows, 0.08 s is
// 3840 samples, or 8 windows.
std::size_t windowsFor(int sampleRate, std::size_t windowSize, double seconds) {
    return std::max<std::size_t>(static_cast<std::size_t>(std::ceil(static_cast<double>(sampleRate) * seconds / static_cast<double>(windowSize))), 1);
}

// The speech runs stay with the audio they were measured on, so the trimming after the re-draws
// works on the pass that was kept.
struct SpanPass {
    LuxTtsSynthesisResult result;
    SpeechRuns speech;
    int redraws = 0;
    int residualPauses = 0;
};

}  // namespace

// The smallest of three limits wins: free encoder slots after the prompt and one pad, the fixed
// cap, and the frame budget. A prompt of 400 frames and 50 tokens has 8 frames per token, so at
// speed 1 the limits are 205, 102 and 58, and the result is 58.
long long maxSpanTokens(long long promptFrames, long long promptTokenCount, double speed) {
    long long limit = std::min(static_cast<long long>(maxTokens) - 1 - promptTokenCount, static_cast<long long>(continuationSpanTokens));
    if (promptFrames > 0 && promptTokenCount > 0 && speed > 0) {
        const double framesPerToken = static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount);
        limit = std::min(limit, static_cast<long long>(std::floor(speed * static_cast<double>(continuationSpanFrameBudget) / framesPerToken)));
    }
    // At least 1 is returned even when the prompt fills every slot, so the result can be used as a
    // divisor; planSpans rejects limits that are too small to use.
    return std::max(limit, 1LL);
}

std::vector<TokenIds> planSpans(const TokenIds& textTokenIds, long long promptTokenCount, long long promptFrames, float speed,
                                const TokenSet& boundaryTokenIds) {
    const long long limit = maxSpanTokens(promptFrames, promptTokenCount, static_cast<double>(speed));
    const double framesPerToken = static_cast<double>(promptFrames) / static_cast<double>(std::max(promptTokenCount, 1LL));
    // Both tests are needed. A prompt of 248 tokens may have a normal frame rate yet leaves only
    // 256 - 1 - 248 = 7 slots, below the minimum of 8.
    if (!(framesPerToken <= maxPromptFramesPerToken) || limit < static_cast<long long>(minimumSpanTokens)) {
        throw LuxTtsError::inputTooLong(
            fmt::format("prompt yields {:.1f} mel frames per token (plausible \u2264 {}) at speed {}, leaving spans of {} tokens (minimum {}); "
                        "trim prompt silence or check that the transcript matches the clip",
                        framesPerToken, static_cast<int>(maxPromptFramesPerToken), floatText(speed), limit, minimumSpanTokens));
    }
    auto spans = chunks(textTokenIds, static_cast<std::size_t>(limit), boundaryTokenIds);
    logger().info(fmt::format("LuxTTS continuation synthesis: {} target tokens in {} balanced spans (\u2264 {} tokens each)", textTokenIds.size(),
                              spans.size(), limit));
    return spans;
}

// Uses the fewest spans that can hold the text and keeps them near equal in length. Joined in
// order they give back the input, and none is empty or longer than maxTokens, which must be at
// least 1 when there are tokens.
std::vector<TokenIds> chunks(const TokenIds& tokenIds, std::size_t maxTokens, const TokenSet& boundaryTokenIds) {
    const auto l = static_cast<long long>(tokenIds.size());
    const auto m = static_cast<long long>(maxTokens);
    if (m >= l) return l == 0 ? std::vector<TokenIds>{} : std::vector<TokenIds>{tokenIds};
    const long long n = (l + m - 1) / m;
    const long long radius = std::max(m, 4LL) / 4;
    std::vector<TokenIds> spans;
    long long start = 0;
    for (long long k = n; k >= 2; --k) {
        // The ideal cut gives this span an equal share of what is left. For 250 tokens and a
        // maximum of 102, n is 3 and the first ideal is 83; with radius 25 and the bounds below,
        // cuts from 58 to 102 are searched.
        const long long ideal = start + static_cast<long long>(std::round(static_cast<double>(l - start) / static_cast<double>(k)));
        // The lower bound leaves no more than the remaining k - 1 spans can hold; the upper bound
        // leaves them at least one token each and keeps this span within m.
        const long long lower = std::max(l - m * (k - 1), start + 1);
        const long long upper = std::min(l - (k - 1), start + m);
        std::optional<long long> best;
        for (long long j = std::max(lower, ideal - radius); j <= std::min(ideal + radius, upper); ++j) {
            // A cut at j makes token j - 1 the last of the span, so a boundary token stays with
            // the text before it.
            if (!boundaryTokenIds.contains(tokenIds[static_cast<std::size_t>(j - 1)])) continue;
            // The strict comparison gives a tie to the earlier cut.
            if (!best || std::llabs(j - ideal) < std::llabs(*best - ideal)) best = j;
        }
        const long long cut = best ? *best : std::min(upper, std::max(lower, ideal));
        spans.emplace_back(tokenIds.begin() + start, tokenIds.begin() + cut);
        start = cut;
    }
    spans.emplace_back(tokenIds.begin() + start, tokenIds.end());
    return spans;
}

// Boundary tokens at the end are left out, because a silence there lies outside the speech and
// innerPauseCount does not count it either.
int expectedPauseCount(std::span<const std::int64_t> span, const TokenSet& pauseTokenIds, const TokenSet& boundaryTokenIds) {
    std::size_t end = span.size();
    while (end > 0 && boundaryTokenIds.contains(span[end - 1])) --end;
    return static_cast<int>(std::count_if(span.begin(), span.begin() + static_cast<std::ptrdiff_t>(end),
                                          [&](std::int64_t id) { return pauseTokenIds.contains(id); }));
}

// Positions are fractions of the character count, so they can be carried over to tokens. In
// "Wait... go" the three dots count once, at 4 / 10 = 0.4.
std::vector<double> textPausePositions(std::string_view text) {
    static const std::set<std::string_view> marks = {"\u2026", "\"", "(", ")", "[", "]", "\u00AB", "\u00BB"};
    const auto characters = platform::graphemeClusters(text);
    const std::size_t n = characters.size();
    std::vector<double> positions;
    for (std::size_t i = 0; i < n;) {
        const double at = static_cast<double>(i) / static_cast<double>(n);
        if (characters[i] == "." && i + 2 < n && characters[i + 1] == "." && characters[i + 2] == ".") {
            positions.push_back(at);
            i += 3;
            continue;
        }
        if (marks.contains(characters[i])) positions.push_back(at);
        ++i;
    }
    return positions;
}

// Each position is scaled to the total token count and credited to the span holding that token.
// With spans of 80 and 70 tokens, 0.6 falls near token 90, in the second span. The last span takes
// any position beyond the end.
std::vector<int> spanPauseAllowances(const std::vector<std::size_t>& spanLengths, const std::vector<double>& positions) {
    std::vector<int> allowances(spanLengths.size(), 0);
    std::size_t total = 0;
    for (const std::size_t length : spanLengths) total += length;
    if (spanLengths.empty() || total == 0) return allowances;
    for (const double position : positions) {
        const auto token = static_cast<long long>(position * static_cast<double>(total));
        std::size_t span = spanLengths.size() - 1;
        long long end = 0;
        for (std::size_t i = 0; i < spanLengths.size(); ++i) {
            end += static_cast<long long>(spanLengths[i]);
            if (end > token) {
                span = i;
                break;
            }
        }
        ++allowances[span];
    }
    return allowances;
}

// Cuts the audio or pads it with silence to whole mel frames: 200 frames become 51200 samples. A
// negative count is treated as zero.
void fitPromptLength(std::vector<float>& samples, long long frames) {
    samples.resize(static_cast<std::size_t>(std::max(frames, 0LL)) * hopLength, 0.0f);
}

// Boundary tokens that are not pauses, such as a space after a comma, are passed over from the
// end; the first other token decides. An empty span gives false.
bool endsWithPausePunctuation(std::span<const std::int64_t> span, const TokenSet& pauseTokenIds, const TokenSet& boundaryTokenIds) {
    for (std::size_t i = span.size(); i > 0; --i) {
        const std::int64_t id = span[i - 1];
        if (boundaryTokenIds.contains(id) && !pauseTokenIds.contains(id)) continue;
        return pauseTokenIds.contains(id);
    }
    return false;
}

// Runs are half-open ranges of window indices, in order. The threshold follows the clip's own
// peak, so loudness does not matter: a peak of 0.5 gives a mean power of about 7.9e-6. A clip of
// pure silence has no runs.
SpeechRuns speechRuns(std::span<const float> samples, int sampleRate) {
    if (sampleRate <= 0 || samples.empty()) return {};
    SpeechRuns speech{{}, std::max<std::size_t>(static_cast<std::size_t>(sampleRate / 100), 1)};
    const std::size_t w = speech.windowSize;
    if (samples.size() < w) return speech;
    float peak = 0.0f;
    for (const float sample : samples) peak = std::max(peak, std::fabs(sample));
    if (!(peak > 0.0f)) return speech;
    const float threshold = peak * peak * silenceRatio;
    const std::size_t windows = samples.size() / w;
    // Sound shorter than 50 ms is not kept as a run, so a click inside a silence does not split it
    // into two gaps.
    const std::size_t minimum = windowsFor(sampleRate, w, 0.05);
    std::optional<std::size_t> runStart;
    const auto close = [&](std::size_t end) {
        if (runStart && end - *runStart >= minimum) speech.runs.emplace_back(*runStart, end);
        runStart.reset();
    };
    for (std::size_t window = 0; window < windows; ++window) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < w; ++i) sum += samples[window * w + i] * samples[window * w + i];
        if (sum / static_cast<float>(w) > threshold) {
            if (!runStart) runStart = window;
        } else {
            close(window);
        }
    }
    // Speech that lasts to the final window is still open after the loop and would be lost without
    // this call.
    close(windows);
    return speech;
}

// Only gaps between two runs count, so silence before the first or after the last is ignored.
int innerPauseCount(const SpeechRuns& speech, int sampleRate) {
    if (speech.runs.size() < 2) return 0;
    const std::size_t minimum = windowsFor(sampleRate, speech.windowSize, pauseMinimumSeconds);
    int pauses = 0;
    for (std::size_t i = 1; i < speech.runs.size(); ++i) pauses += speech.runs[i].first - speech.runs[i - 1].second >= minimum ? 1 : 0;
    return pauses;
}

void appendWithCrossfade(std::span<const float> slice, std::vector<float>& output, std::size_t crossfadeSamples) {
    if (output.empty()) {
        output.assign(slice.begin(), slice.end());
        return;
    }
    if (slice.empty()) return;
    // The overlap is capped by both sides. It also shortens the result: joining two pieces of
    // 48000 samples with 1440 overlapping gives 94560.
    const std::size_t c = std::min({slice.size(), output.size(), crossfadeSamples});
    const std::size_t base = output.size() - c;
    if (c >= 2) {
        for (std::size_t j = 0; j < c; ++j) {
            const float fraction = static_cast<float>(j) / static_cast<float>(c - 1);
            output[base + j] = (1.0f - fraction) * output[base + j] + fraction * slice[j];
        }
    } else if (c == 1) {
        // A single sample is averaged, because the fade above would divide by c - 1 = 0.
        output.back() = (output.back() + slice[0]) / 2.0f;
    }
    output.insert(output.end(), slice.begin() + static_cast<std::ptrdiff_t>(c), slice.end());
}

LuxTtsSynthesisResult synthesizeSpans(const LuxTtsSynthesizer& synthesizer, const AudioConverter& converter, const SpanRequest& request,
                                      const platform::CancellationToken& cancellation) {
    const auto& spans = request.spans;
    const std::size_t n = spans.size();
    std::vector<std::size_t> lengths;
    for (const auto& span : spans) lengths.push_back(span.size());
    const auto extra = spanPauseAllowances(lengths, request.extraPausePositions);

    TokenIds promptIds = request.promptTokenIds;
    std::vector<float> promptAudio = request.promptAudio24k;
    std::vector<float> output;
    int totalRedraws = 0, totalResidual = 0;
    std::size_t firstPromptFrames = 0, generatedFrames = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int allowed = extra[i] + expectedPauseCount(spans[i], request.pauseTokenIds, request.boundaryTokenIds);
        const std::string label = fmt::format("span {}/{}", i + 1, n);
        // The requested speed is applied once. Later spans are prompted with audio already made at
        // that speed, and applying it again would compound the change.
        const float speed = i == 0 ? request.speed : 1.0f;
        // The stride keeps the seeds of different spans apart while re-draws stay below 64. With
        // seed 42 the second span starts at 106 and its first re-draw uses 107.
        const std::uint64_t spanSeed = request.seed + continuationSeedStride * i;
        const auto pass = [&](int redraw) {
            // Cancellation is checked before every pass, re-draws included, so a pass that has
            // begun is not interrupted from here.
            cancellation.throwIfCancelled();
            SpanPass made;
            made.result = synthesizer.synthesize(promptIds, spans[i], promptAudio, speed, spanSeed + static_cast<std::uint64_t>(redraw));
            made.speech = speechRuns(made.result.samples, made.result.sampleRate);
            made.redraws = redraw;
            made.residualPauses = std::max(0, innerPauseCount(made.speech, made.result.sampleRate) - allowed);
            return made;
        };

        SpanPass best = pass(0);
        int redraws = 0;
        if (best.residualPauses > 0 && request.maxRedraws >= 1) {
            int k = 1;
            logger().info(fmt::format("LuxTTS {}: {} spurious pause(s) beyond the {} the text allows; re-drawing (attempt {})", label,
                                      best.residualPauses, allowed, k));
            for (;;) {
                SpanPass next = pass(k);
                // Only a strictly better pass replaces the best one, so a tie keeps the earlier
                // draw.
                if (next.residualPauses < best.residualPauses) best = std::move(next);
                if (best.residualPauses == 0 || k == request.maxRedraws) break;
                ++k;
                logger().info(fmt::format("LuxTTS {}: {} spurious pause(s) beyond the {} the text allows; re-drawing (attempt {})", label,
                                          best.residualPauses, allowed, k));
            }
            if (best.residualPauses > 0) {
                logger().warning(fmt::format("LuxTTS {}: {} spurious pause(s) remain after {} re-draws; keeping the cleanest pass", label,
                                             best.residualPauses, k));
            }
            redraws = k;
        }
        totalRedraws += redraws;
        totalResidual += best.residualPauses;

        // A lone span is returned untrimmed, with the synthesizer's own frame counts; only the two
        // pause counters are filled in.
        if (n == 1) {
            best.result.redraws = totalRedraws;
            best.result.residualPauses = totalResidual;
            return best.result;
        }
        // Only the first span is prompted by the caller's audio. Later prompts are generated
        // speech whose frames are already counted.
        if (i == 0) firstPromptFrames = best.result.promptFrames;
        generatedFrames += best.result.generatedFrames;
        const auto& x = best.result.samples;
        const int sr = best.result.sampleRate;
        // The margin is both the silence kept around the speech and the length of the fade, so the
        // fade falls mainly on that silence. At 48 kHz it is 1440 samples.
        const auto margin = static_cast<std::size_t>(static_cast<double>(sr) * continuationCrossfadeSeconds);
        std::size_t begin = 0, end = x.size();
        if (!best.speech.runs.empty()) {
            const std::size_t w = best.speech.windowSize;
            // The first span keeps its leading silence. For the others the comparison comes before
            // the subtraction, which would otherwise wrap when speech starts within the margin.
            if (i > 0) begin = best.speech.runs.front().first * w > margin ? best.speech.runs.front().first * w - margin : 0;
            // Trailing silence stays on the last span and after pause punctuation, where the text
            // calls for a pause.
            if (i + 1 < n && !endsWithPausePunctuation(spans[i], request.pauseTokenIds, request.boundaryTokenIds)) {
                end = std::min(x.size(), best.speech.runs.back().second * w + margin);
            }
            end = std::max(begin, end);
        }
        appendWithCrossfade(std::span<const float>(x).subspan(begin, end - begin), output, margin);

        if (i + 1 < n) {
            // The next prompt is the whole untrimmed pass, because the frame count used below
            // describes that audio.
            if (x.empty() || sr == melSampleRate) {
                promptAudio = x;
            } else {
                try {
                    promptAudio = converter.resample(x, static_cast<double>(sr));
                } catch (const std::exception& error) {
                    throw LuxTtsError::inferenceFailed("continuation prompt resample", error.what());
                }
            }
            // The length is forced to match the frame count, as resampling can end a few samples
            // off. The prompt tokens change in the same step, since audio and tokens must describe
            // the same span.
            fitPromptLength(promptAudio, static_cast<long long>(best.result.generatedFrames));
            promptIds = spans[i];
        }
    }
    // With no spans at all the loop is skipped and the result holds no samples and zero counts.
    LuxTtsSynthesisResult result;
    result.samples = std::move(output);
    result.sampleRate = outputSampleRate;
    result.promptFrames = firstPromptFrames;
    result.generatedFrames = generatedFrames;
    result.featuresLength = firstPromptFrames + generatedFrames;
    result.redraws = totalRedraws;
    result.residualPauses = totalResidual;
    return result;
}

}  // namespace sonavel::LuxTtsContinuation
