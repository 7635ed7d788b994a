/*
 * Turns 16 kHz samples into words with start times and, on request, speakers. Samples become
 * normalised mel features, which the encoder takes window by window; the kept cores are stitched
 * into one state table, the CTC head turns that into two token ids per state, and greedy decoding
 * joins the ids into words. Public encode, runCtcHead and transcribe take the mutex and hand over
 * to Locked variants, which expect it held, since the mutex cannot be locked twice by one thread.
 * Speaker attribution runs the diarizer beside the transcription and merges both once they have
 * ended.
 */
#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-manager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "platform/concurrency/task-group.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/time/elapsed.hpp"
#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-speakers.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-diarizer.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-converter.hpp"

namespace sonavel {
namespace {

using namespace NemotronTranscribeLiteConfig;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Clock = std::chrono::steady_clock;

using platform::secondsSince;

// Rounds up for a non-negative value and a positive divisor: 1001 mel frames at 8 per encoder
// frame give 126, so a partly filled last group still gets its encoder frame.
std::int64_t ceilDiv(std::int64_t value, std::int64_t by) { return (value + by - 1) / by; }

// The settings have to agree with the two tables taken from the models: a window of winLength =
// 400 values, and nMels = 128 filter rows of nFFT / 2 + 1 = 257 bins. Changing a size here means
// changing the table files and the counts that load() checks.
AudioMelSpectrogram frontEnd(const NemotronTranscribeLiteModels& models) {
    AudioMelSpectrogram::Configuration settings;
    settings.sampleRate = int(sampleRate);
    settings.nFFT = int(nFFT);
    settings.hopLength = int(hopLength);
    settings.winLength = int(winLength);
    settings.nMels = int(nMels);
    settings.preemph = 0.97f;
    settings.logFloor = 5.960464477539063e-08f;
    settings.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
    settings.padTo = 1;
    settings.windowPeriodic = false;
    settings.window = models.melWindow;
    settings.filterbank = models.melFilterbank;
    return AudioMelSpectrogram(std::move(settings));
}

// Builds the one-element int32 array that both models take as enc_len, the count of encoder frames
// in a window that hold real input rather than zero padding.
std::shared_ptr<MultiArray> int32Value(std::int64_t value) {
    auto array = MultiArray::make({1}, MultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = platform::int32FromNumber(double(value));
    return array;
}

// Puts one space between words; the separator is skipped while the text is still empty, so the
// result never starts with a space added here.
std::string joined(const std::vector<NemotronTranscribeLiteWord>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word.text;
    }
    return text;
}

}  // namespace

std::string NemotronTranscribeLiteWord::json() const {
    platform::JsonValue::Object members{{"text", platform::JsonValue::string(text)},
                                        {"start", platform::JsonValue::number(start)}};
    if (speaker) members.emplace_back("speaker", platform::JsonValue::integer(*speaker));
    return platform::JsonValue::object(std::move(members)).dump();
}

// Reads the keys that json() writes, so the two must change together. An absent speaker leaves the
// optional empty, which is how words from a plain transcribe() look.
NemotronTranscribeLiteWord NemotronTranscribeLiteWord::fromJson(std::string_view json) {
    const auto root = platform::JsonValue::parse(json);
    NemotronTranscribeLiteWord word{root.at("text").asString(), root.at("start").asDouble(), std::nullopt};
    if (const auto* speaker = root.findPresent("speaker")) word.speaker = speaker->asInt64();
    return word;
}

std::string NemotronTranscribeLiteResult::Turn::text() const { return joined(words); }

std::string NemotronTranscribeLiteResult::text() const { return joined(words); }

// Compares each word with the last open turn only, so a speaker who returns gets a new turn:
// speakers 0, 0, 1, 0 give three turns. The words must already be in time order, as a turn takes
// its start from its first word.
std::vector<NemotronTranscribeLiteResult::Turn> NemotronTranscribeLiteResult::turns() const {
    std::vector<Turn> result;
    for (const auto& word : words) {
        if (result.empty() || result.back().speaker != word.speaker) result.push_back({word.speaker, word.start, {}});
        result.back().words.push_back(word);
    }
    return result;
}

// 60 s of audio handled in 2 s gives 30. After transcribeWithSpeakers the total also covers
// loading and running the diarizer, so the figure is lower than for the recogniser alone.
double NemotronTranscribeLiteResult::rtfx() const {
    return timings.totalSeconds > 0 ? durationSeconds / timings.totalSeconds : 0;
}

// mel_ is built from the member models_, not from the parameter, which has been moved from by
// then. This relies on models_ being declared before mel_ in the class, because members are
// initialised in declaration order.
NemotronTranscribeLiteManager::NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models)
    : models_(std::move(models)), mel_(frontEnd(models_)) {}

NemotronTranscribeLiteManager NemotronTranscribeLiteManager::load(platform::ComputeUnits computeUnits,
                                                                  const DownloadProgressHandler& progressHandler,
                                                                  const std::optional<std::filesystem::path>& modelsRoot,
                                                                  const TransferContext& context) {
    return NemotronTranscribeLiteManager(
        NemotronTranscribeLiteModels::downloadAndLoad(computeUnits, progressHandler, modelsRoot, context));
}

// The cores tile [0, total) without gap or overlap, while the context is cut off at both ends of
// the input. With total 9000, core 4000 and context 400 the cores are 0–4000, 4000–8000 and
// 8000–9000, fed as 0–4400, 3600–8400 and 7600–9000. A total of 0 gives no window; core must be
// positive or the loop would not advance.
std::vector<NemotronTranscribeLiteManager::Window> NemotronTranscribeLiteManager::windows(std::int64_t total,
                                                                                         std::int64_t core,
                                                                                         std::int64_t context) {
    std::vector<Window> result;
    for (std::int64_t s = 0; s < total; s += core) {
        const std::int64_t end = std::min(total, s + core);
        result.push_back({s, end, std::max<std::int64_t>(0, s - context), std::min(total, end + context)});
    }
    return result;
}

// Also transposes: input is indexed t × bands + b, output b × frames + t, the order the encoder
// input is filled in. Valid values 1 and 3 have mean 2 and deviation √2, so they become about
// −0.707 and 0.707.
std::vector<float> NemotronTranscribeLiteManager::normalizePerFeature(std::span<const float> frameMajor,
                                                                      std::int64_t frames, std::int64_t valid,
                                                                      std::int64_t bands) {
    std::vector<float> out(std::size_t(bands * frames), 0.0f);
    // Keeps the loops inside the input when the caller passes a count below 0 or above frames;
    // with 0 valid frames the whole output stays zero.
    valid = std::clamp<std::int64_t>(valid, 0, frames);
    for (std::int64_t b = 0; b < bands; ++b) {
        double sum = 0;
        for (std::int64_t t = 0; t < valid; ++t) sum += frameMajor[std::size_t(t * bands + b)];
        const double mean = valid > 0 ? sum / double(valid) : 0;
        double squares = 0;
        for (std::int64_t t = 0; t < valid; ++t) {
            const double d = frameMajor[std::size_t(t * bands + b)] - mean;
            squares += d * d;
        }
        // One frame has no spread: its deviation counts as 0 rather than 0 / 0.
        const double deviation = valid > 1 ? std::sqrt(squares / double(valid - 1)) : 0;
        for (std::int64_t t = 0; t < valid; ++t) {
            // The 1e-5 keeps the division finite for a band that never changes: its deviation is 0
            // and its values come out as 0.
            out[std::size_t(b * frames + t)] = float((frameMajor[std::size_t(t * bands + b)] - mean) / (deviation + 1e-5));
        }
    }
    return out;
}

// Uses the same input names and full-window shapes as the real calls, so a change of either there
// has to be made here too. The 600 is the full length in encoder frames, 4800 mel frames / 8, and
// equals the CTC head's window. The outputs are dropped.
void NemotronTranscribeLiteManager::warmup() {
    std::lock_guard guard(lock_);
    auto mel = MultiArray::make({1, std::size_t(nMels), std::size_t(windowMelFrames)}, MultiArrayDataType::float32);
    models_.encoder.prediction(platform::DictionaryFeatureProvider({{"mel", mel}, {"enc_len", int32Value(600)}}));
    auto states =
        MultiArray::make({1, std::size_t(encoderChannels), std::size_t(windowEncoderFrames)}, MultiArrayDataType::float32);
    models_.ctcHead.prediction(platform::DictionaryFeatureProvider({{"states", states}, {"enc_len", int32Value(600)}}));
}

NemotronTranscribeLiteManager::EncodedStates NemotronTranscribeLiteManager::encode(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    return encodeLocked(audio);
}

NemotronTranscribeLiteManager::EncodedStates NemotronTranscribeLiteManager::encodeLocked(std::span<const float> audio) {
    // 320 samples are two hops, so at least two mel frames reach the normalisation and the
    // deviation has a spread to measure.
    if (audio.size() < 320) throw ASRError::invalidAudioData();
    const auto melFrames = std::int64_t(audio.size()) / hopLength;
    const auto features =
        mel_.computeFlatTransposed(audio, 0, AudioMelSpectrogram::PaddingMode::center, int(melFrames + 1));
    // The front end is asked for one frame more than the whole hops in the audio. That last column
    // is left out of the mean and deviation and stays 0, and the windows below end at melFrames,
    // so it is never fed; it still counts in the row stride, hence columns.
    const auto normalised = normalizePerFeature(features.mel, melFrames + 1, melFrames, nMels);
    const std::int64_t columns = melFrames + 1;

    EncodedStates result;
    result.frames = ceilDiv(melFrames, stack);
    result.states.assign(std::size_t(encoderChannels * result.frames), 0.0f);
    auto mel = MultiArray::make({1, std::size_t(nMels), std::size_t(windowMelFrames)}, MultiArrayDataType::float32,
                                true, platform::MultiArrayLayout::dense);
    float* input = mel->data<float>();
    for (const auto& w : windows(melFrames, coreMelFrames, contextMelFrames)) {
        // The buffer is shared by all windows. Without the reset a short last window would keep
        // the tail of the window before it behind its own frames.
        std::fill(input, input + mel->count(), 0.0f);
        // At most 4000 + 2 × 400 = 4800 frames, exactly the input length; raising the core or the
        // context without windowMelFrames would make the copy run over the end of a row.
        const std::int64_t span = w.contextEnd - w.contextStart;
        for (std::int64_t b = 0; b < nMels; ++b) {
            std::copy_n(normalised.begin() + std::ptrdiff_t(b * columns + w.contextStart), span,
                        input + b * windowMelFrames);
        }
        const auto outputs =
            models_.encoder.prediction(platform::DictionaryFeatureProvider({{"mel", mel}, {"enc_len", int32Value(ceilDiv(span, stack))}}));
        const auto states = outputs.featureValue("states");
        if (!states) throw ASRError::processingFailed("Encoder returned no states");
        // Converts the core from mel to encoder frames. For the core 4000–8000 with context from
        // 3600, first is 500, kept 500 and offset 50: output frames 50 to 99 and on to 549 land at
        // 500 to 999. Core size and context must stay multiples of 8, or the offset would be cut
        // and neighbouring cores would no longer meet; only the last end may be uneven and is
        // rounded up.
        const std::int64_t first = ceilDiv(w.start, stack);
        const std::int64_t kept = ceilDiv(w.end, stack) - first;
        const std::int64_t offset = (w.start - w.contextStart) / stack;
        const auto& shape = states->shape();
        // Checked before any value is read, since the copy below indexes up to offset + kept in
        // each of the 1280 channels. A longer output is accepted and its surplus ignored.
        if (shape.size() != 3 || std::int64_t(shape[1]) < encoderChannels || std::int64_t(shape[2]) < offset + kept) {
            throw ASRError::processingFailed(fmt::format("Encoder states {} hold fewer than the {} frames of the window's core",
                                                         platform::shapeText(shape), offset + kept));
        }
        // Read by logical index, so strides and float16 are honoured.
        const auto values = platform::readFloats(*states);
        // The row stride is the length the model returned, which may exceed the frames kept; the
        // destination uses result.frames instead.
        const auto frames = std::int64_t(shape[2]);
        for (std::int64_t c = 0; c < encoderChannels; ++c) {
            for (std::int64_t k = 0; k < kept; ++k) {
                result.states[std::size_t(c * result.frames + first + k)] = values[std::size_t(c * frames + offset + k)];
            }
        }
    }
    return result;
}

std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHead(std::span<const float> states, std::int64_t frames) {
    std::lock_guard guard(lock_);
    return runCtcHeadLocked(states, frames);
}

// Same scheme as the encoder stage, but in encoder frames and with two ids per state. The result
// has 2 × frames entries, so an id's index is its CTC frame, which greedyWords turns into a time.
// Zero frames give an empty list without running the model.
std::vector<std::int32_t> NemotronTranscribeLiteManager::runCtcHeadLocked(std::span<const float> states,
                                                                         std::int64_t frames) {
    std::vector<std::int32_t> ids(std::size_t(2 * std::max<std::int64_t>(frames, 0)), blankId);
    // The rows are copied with frames as their stride, so a shorter span would be read past its
    // end. The check matters for direct callers of runCtcHead; encodeLocked sizes its states to
    // fit.
    if (std::int64_t(states.size()) < encoderChannels * frames) {
        throw ASRError::processingFailed("Encoder states hold fewer values than their frames need");
    }
    auto input = MultiArray::make({1, std::size_t(encoderChannels), std::size_t(windowEncoderFrames)},
                                  MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
    float* data = input->data<float>();
    for (const auto& w : windows(frames, coreEncoderFrames, contextEncoderFrames)) {
        // Clears what the previous window left, as a shorter span does not fill the rows.
        std::fill(data, data + input->count(), 0.0f);
        const std::int64_t span = w.contextEnd - w.contextStart;
        for (std::int64_t c = 0; c < encoderChannels; ++c) {
            std::copy_n(states.begin() + std::ptrdiff_t(c * frames + w.contextStart), span, data + c * windowEncoderFrames);
        }
        const auto outputs =
            models_.ctcHead.prediction(platform::DictionaryFeatureProvider({{"states", input}, {"enc_len", int32Value(span)}}));
        const auto tokens = outputs.featureValue("token_ids");
        if (!tokens) throw ASRError::processingFailed("CTC head returned no token_ids");
        // Skips the ids of the left context. For the core 500–1000 fed from 450, from is 100 and
        // count 1000, and the ids go to positions 1000 to 1999.
        const std::int64_t from = 2 * (w.start - w.contextStart);
        const std::int64_t count = 2 * (w.end - w.start);
        // The ids run along the last dimension; the first row of it is read.
        const auto length = tokens->shape().empty() ? std::int64_t(0) : std::int64_t(tokens->shape().back());
        if (length < from + count) {
            throw ASRError::processingFailed(
                fmt::format("CTC head token_ids hold {} frames, fewer than the {} of the window", length, from + count));
        }
        std::vector<std::int32_t> row(static_cast<std::size_t>(length));
        platform::readInt32s(*tokens, row);
        std::copy_n(row.begin() + std::ptrdiff_t(from), count, ids.begin() + std::ptrdiff_t(2 * w.start));
    }
    return ids;
}

// Collapses repeats, drops blanks and joins pieces: a piece with the word-start mark opens a word,
// others extend the last one. Index 25 starts a word at 25 × 0.04 = 1.0 s.
std::vector<NemotronTranscribeLiteManager::GreedyWord> NemotronTranscribeLiteManager::greedyWords(
    std::span<const std::int32_t> tokenIds, const std::vector<std::string>& vocabulary) {
    std::vector<GreedyWord> words;
    std::int32_t previous = -1;
    for (std::size_t i = 0; i < tokenIds.size(); ++i) {
        const std::int32_t id = tokenIds[i];
        const bool repeat = id == previous;
        // Updated before any id is skipped, so a blank separates two equal ids: a, a, blank, a
        // yields the piece twice, while a, a, a yields it once.
        previous = id;
        if (repeat || id == blankId || id < 0 || std::size_t(id) >= vocabulary.size()) continue;
        std::string_view piece = vocabulary[std::size_t(id)];
        if (piece.starts_with("<")) continue;
        // A first piece without the mark has no word to extend, so it falls through and opens one.
        if (!piece.starts_with(wordStart) && !words.empty()) {
            words.back().text += piece;
            continue;
        }
        while (piece.starts_with(wordStart)) piece.remove_prefix(wordStart.size());
        words.push_back({double(i) * ctcFrameSeconds, std::string(piece)});
    }
    std::erase_if(words, [](const GreedyWord& word) { return word.text.empty(); });
    return words;
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(std::span<const float> audio) {
    std::lock_guard guard(lock_);
    return transcribeLocked(audio);
}

// Expects lock_ to be held. Encoder time covers the mel features and stitching as well as the
// model; CTC time includes greedy decoding. Speakers stay unset.
NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeLocked(std::span<const float> audio) {
    NemotronTranscribeLiteResult result;
    const auto start = Clock::now();
    const auto encoded = encodeLocked(audio);
    result.timings.encoderSeconds = secondsSince(start);
    const auto decoding = Clock::now();
    const auto ids = runCtcHeadLocked(encoded.states, encoded.frames);
    for (auto& word : greedyWords(ids, models_.vocabulary)) {
        result.words.push_back({std::move(word.text), word.start, std::nullopt});
    }
    result.timings.ctcSeconds = secondsSince(decoding);
    result.timings.totalSeconds = secondsSince(start);
    result.durationSeconds = double(audio.size()) / double(sampleRate);
    return result;
}

// Reading and resampling happen before the lock is taken, so another call can run meanwhile; the
// span overload then locks.
NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribe(const std::filesystem::path& audioURL) {
    const auto samples = AudioConverter(double(sampleRate)).resampleAudioFile(audioURL);
    return transcribe(samples);
}

NemotronTranscribeLiteResult NemotronTranscribeLiteManager::transcribeWithSpeakers(
    std::span<const float> audio, platform::ComputeUnits diarizerComputeUnits,
    const std::optional<std::filesystem::path>& diarizerCacheDirectory, const TransferContext& context) {
    // Held until the merge is done, which is why the transcription goes through transcribeLocked.
    // The diarizer task needs no lock, because diarize is static and uses no member.
    std::lock_guard guard(lock_);
    const auto start = Clock::now();
    std::optional<Diarization> diarization;
    platform::TaskGroup group(1, platform::CancellationToken(context.stop));
    // The task writes to diarization and reads audio by reference, so both paths below wait for
    // the group before this frame is left, and diarization is not read before that wait.
    group.add([&](const platform::CancellationToken& token) {
        TransferContext diarizerContext = context;
        // The copy carries the group's own stop token, so group.cancel() after a failed
        // transcription also reaches the diarizer's download and load.
        diarizerContext.stop = token.stopToken();
        diarization = diarize(audio, diarizerComputeUnits, diarizerCacheDirectory, diarizerContext);
    });
    NemotronTranscribeLiteResult transcription;
    try {
        transcription = transcribeLocked(audio);
    } catch (...) {
        const auto failure = std::current_exception();
        group.cancel();
        // The transcription's error is the one reported; the diarization only has to stop.
        try {
            group.wait();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    group.wait();
    // A caller's cancellation can drop the task before it starts: no speakers, no result.
    if (!diarization) throw platform::CancellationError();

    // Must equal the frame count encodeLocked derives from the same audio: 160000 samples are 1000
    // mel frames and 125 encoder frames.
    const std::int64_t encoderFrames = (std::int64_t(audio.size()) / hopLength + stack - 1) / stack;
    const auto ids = NemotronTranscribeLiteSpeakers::speakers(transcription.words, diarization->probabilities,
                                                              diarization->frames, encoderFrames, diarizerSpeakers);
    NemotronTranscribeLiteResult result;
    result.words.reserve(transcription.words.size());
    for (std::size_t i = 0; i < transcription.words.size(); ++i) {
        // The texts are moved out only now, after the attribution has read the words. One id per
        // word is expected, in the same order.
        result.words.push_back({std::move(transcription.words[i].text), transcription.words[i].start, ids[i]});
    }
    result.durationSeconds = transcription.durationSeconds;
    result.timings.encoderSeconds = transcription.timings.encoderSeconds;
    result.timings.ctcSeconds = transcription.timings.ctcSeconds;
    result.timings.diarizerSeconds = diarization->seconds;
    // Measured from before the task started. The stages overlap, so the total can be less than the
    // sum of the three stage times.
    result.timings.totalSeconds = secondsSince(start);
    return result;
}

// Loads its own models on every call and frees the diarizer on return; only the probabilities and
// their frame count are moved out.
NemotronTranscribeLiteManager::Diarization NemotronTranscribeLiteManager::diarize(
    std::span<const float> audio, platform::ComputeUnits computeUnits,
    const std::optional<std::filesystem::path>& cacheDirectory, const TransferContext& context) {
    const auto start = Clock::now();
    const auto config = Nemotron3Config::offline();
    auto models = Nemotron3Models::loadFromHuggingFace(config, cacheDirectory, computeUnits, {}, context);
    // Stops here when cancelled during the load, before the long run starts; processComplete is
    // not handed the token.
    platform::CancellationToken(context.stop).throwIfCancelled();
    Nemotron3Diarizer diarizer(config, std::move(models));
    auto complete = diarizer.processComplete(audio);
    return {std::move(complete.probabilities), complete.frameCount, secondsSince(start)};
}

}  // namespace sonavel
