/*
 * Turns audio samples into text plus tags. The constructor fixes the model set, the two prompt
 * ids, the tag candidates and the frame counts the encoder accepts, and later calls only read
 * them. A call runs the preprocessor, pads or cuts the features to an accepted frame count, runs
 * the encoder, then uses the same logits twice: a greedy CTC decode gives the raw string that is
 * split into tags and text, and the leading rows give the tag scores. Both transcribe overloads
 * end in transcribeDetailed, which holds the lock for the whole run.
 */
#include "sonavel/asr/sensevoice/sensevoice-manager.hpp"

#include <algorithm>
#include <array>
#include <regex>
#include <string_view>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/ctc/ctc-decoding.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/logits-argmax.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using namespace SenseVoiceConfig;

const AppLogger& logger() {
    static const AppLogger instance("SenseVoiceManager");
    return instance;
}

// Kept in a static because a sregex_iterator stores a pointer to its regex, so the pattern must
// outlive the iteration. The group accepts no "|", so a match cannot run from one tag into the
// next.
const std::regex& tagPattern() {
    static const std::regex pattern("<\\|([^|]*)\\|>");
    return pattern;
}

// The order here does not matter for the choice of language: splitTags walks the tags of the
// string and takes the first one found in this list.
constexpr std::array<std::string_view, 6> languageTags = {"zh", "en", "yue", "ja", "ko", "nospeech"};

std::shared_ptr<MultiArray> int32Scalar(std::int32_t value) {
    auto array = MultiArray::make({1}, MultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = value;
    return array;
}

// Tags, text and language of a decoded string; no scores.
SenseVoiceTranscription splitTags(const std::string& raw) {
    SenseVoiceTranscription result;
    // For "<|en|><|NEUTRAL|>hello" the tags become "en" and "NEUTRAL", the text "hello" and the
    // language "en". Without any tag the language stays unset.
    for (auto match = std::sregex_iterator(raw.begin(), raw.end(), tagPattern()); match != std::sregex_iterator(); ++match) {
        result.tags.push_back((*match)[1].str());
    }
    result.text = platform::trimmingSpacesAndTabs(std::regex_replace(raw, tagPattern(), ""));
    const auto language = std::find_if(result.tags.begin(), result.tags.end(), [](const std::string& tag) {
        return std::find(languageTags.begin(), languageTags.end(), tag) != languageTags.end();
    });
    if (language != result.tags.end()) {
        result.language = *language;
    } else if (!result.tags.empty()) {
        result.language = result.tags.front();
    }
    return result;
}

std::vector<std::int64_t> defaultBuckets() { return {std::begin(buckets), std::end(buckets)}; }

}  // namespace

// Relies on the buckets being in ascending order, so the first fit is the smallest: 128 gives 128,
// 129 gives 256. For 1801 the result is 1800, less than what was asked for.
std::int64_t SenseVoiceConfig::pickBucket(std::int64_t frames) {
    for (const auto bucket : buckets) {
        if (bucket >= frames) return bucket;
    }
    return maxFrames;
}

// The front entry is the most probable one because score() returns its list sorted by falling
// probability.
std::optional<std::string> SenseVoiceTranscription::emotion() const {
    if (scores.emotion.empty()) return std::nullopt;
    return scores.emotion.front().tag;
}

std::optional<std::string> SenseVoiceTranscription::event() const {
    if (scores.event.empty()) return std::nullopt;
    return scores.event.front().tag;
}

// The last two initialisers read models_, not the moved-from parameter, so models_ must stay
// declared ahead of tagCandidates_ and encoderFrameCounts_ in the class.
SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm)
    : models_(std::move(models)),
      language_(language),
      textNorm_(textNorm),
      tagCandidates_(models_.vocabulary),
      encoderFrameCounts_(acceptedFrameCounts(models_.encoder)) {}

SenseVoiceManager SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                          const DownloadProgressHandler& progressHandler, const TransferContext& context,
                                          const platform::FolderEnvironment& environment) {
    // Returned as a temporary on purpose: the mutex member makes the class neither copyable nor
    // movable, so a named local could not be returned.
    return SenseVoiceManager(SenseVoiceModels::downloadAndLoad(precision, progressHandler, context, environment),
                             defaultLanguage, defaultTextNorm);
}

// Static, since it runs while the object is still being built. Shapes [1, 512, 560], [1, 128, 560]
// and [1, 512, 560] give {128, 512}.
std::vector<std::int64_t> SenseVoiceManager::acceptedFrameCounts(const platform::Model& encoder) {
    const auto& inputs = encoder.modelDescription().inputs;
    const auto speech = inputs.find("speech");
    if (speech == inputs.end() || !speech->second.multiArrayConstraint) return defaultBuckets();
    const auto& constraint = *speech->second.multiArrayConstraint;
    std::vector<MultiArray::Shape> shapes;
    switch (constraint.shapeConstraint.type) {
        case platform::MultiArrayShapeConstraint::Type::unspecified: shapes = {constraint.shape}; break;
        case platform::MultiArrayShapeConstraint::Type::enumerated: shapes = constraint.shapeConstraint.enumeratedShapes; break;
        case platform::MultiArrayShapeConstraint::Type::range: return defaultBuckets();
    }
    std::vector<std::int64_t> counts;
    for (const auto& shape : shapes) {
        if (shape.size() == 3) counts.push_back(std::int64_t(shape[1]));
    }
    // runEncoder depends on this order: it takes back() as the largest count and the first
    // sufficient entry as the smallest fit.
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts.empty() ? defaultBuckets() : counts;
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) {
    // The file is read and resampled before the lock is taken, so a slow conversion does not hold
    // up other calls.
    const auto samples = AudioConverter(double(sampleRate)).resampleAudioFile(audioURL);
    return transcribe(samples);
}

std::string SenseVoiceManager::transcribe(std::span<const float> audio) { return transcribeDetailed(audio).text; }

SenseVoiceTranscription SenseVoiceManager::transcribeDetailed(std::span<const float> audio) {
    // The mutex is not recursive, so nothing called from here may go back through transcribe or
    // transcribeDetailed.
    std::lock_guard guard(lock_);
    const auto features = runPreprocessor(audio);
    const auto [logits, validFrames] = runEncoder(*features);
    SenseVoiceTranscription result = splitTags(decodeRaw(*logits, validFrames));
    // Frames 0, 1 and 2 answer language, emotion and event; frame 3 is not scored.
    const auto rows = LogitsArgmax::leadingRows(*logits, 4);
    // With fewer than three rows the score lists stay empty, and emotion() and event() then return
    // none; text and tags are kept.
    if (rows.size() >= 3) {
        result.scores = {SenseVoiceTagScoring::score(rows[0], tagCandidates_.language),
                         SenseVoiceTagScoring::score(rows[1], tagCandidates_.emotion),
                         SenseVoiceTagScoring::score(rows[2], tagCandidates_.event)};
    }
    return result;
}

// A sample of 0.5 reaches the model as 16384. The loop writes through a plain pointer by flat
// index, which is why the array is requested with a dense layout.
std::shared_ptr<MultiArray> SenseVoiceManager::runPreprocessor(std::span<const float> audio) const {
    auto waveform = MultiArray::make({1, audio.size()}, MultiArrayDataType::float32, false, platform::MultiArrayLayout::dense);
    float* samples = waveform->data<float>();
    for (std::size_t i = 0; i < audio.size(); ++i) samples[i] = audio[i] * waveformScale;
    const auto outputs = models_.preprocessor.prediction(platform::DictionaryFeatureProvider({{"waveform", waveform}}));
    auto features = outputs.featureValue("features");
    if (!features) throw ASRError::processingFailed("SenseVoice preprocessor produced no `features`");
    // Frames are read in flat order, featureDim values each: any other layout would mix them.
    const auto& shape = features->shape();
    if (shape.size() != 3 || std::int64_t(shape[2]) != featureDim) {
        throw ASRError::processingFailed(fmt::format("SenseVoice preprocessor `features` have shape {}, not [1, T, {}]",
                                                     platform::shapeText(shape), featureDim));
    }
    return features;
}

// Relies on the rank check in runPreprocessor when it reads the second dimension. With the default
// counts, 300 frames go into an input of 512, while 2000 are cut to 1800 and fill the largest one.
std::pair<std::shared_ptr<MultiArray>, std::int64_t> SenseVoiceManager::runEncoder(const MultiArray& features) const {
    const auto frames = std::int64_t(features.shape()[1]);
    const std::int64_t largest = encoderFrameCounts_.empty() ? maxFrames : encoderFrameCounts_.back();
    std::int64_t kept = frames;
    if (frames > largest) {
        logger().warning(fmt::format("Audio exceeds max length; truncating {} \u2192 {} frames", frames, largest));
        kept = largest;
    }
    const auto bucket = std::find_if(encoderFrameCounts_.begin(), encoderFrameCounts_.end(),
                                     [kept](std::int64_t count) { return count >= kept; });
    const std::int64_t size = bucket != encoderFrameCounts_.end() ? *bucket : largest;

    auto speech = MultiArray::make({1, std::size_t(size), std::size_t(featureDim)}, MultiArrayDataType::float32, true,
                                   platform::MultiArrayLayout::dense);
    // The span covers just the kept rows, so frames past the cut are left out and rows past kept
    // are not written here. speech_lengths carries kept rather than the padded size.
    platform::readFloats(features, std::span(speech->data<float>(), std::size_t(kept * featureDim)));
    const auto outputs = models_.encoder.prediction(platform::DictionaryFeatureProvider({{"speech", speech},
                                                                                        {"speech_lengths", int32Scalar(std::int32_t(kept))},
                                                                                        {"language", int32Scalar(language_)},
                                                                                        {"textnorm", int32Scalar(textNorm_)}}));
    auto logits = outputs.featureValue("ctc_logits");
    if (!logits) throw ASRError::processingFailed("SenseVoice encoder produced no `ctc_logits`");
    if (logits->shape().size() != 3) {
        throw ASRError::processingFailed(fmt::format("SenseVoice encoder `ctc_logits` have shape {}, not [1, F, V]",
                                                     platform::shapeText(logits->shape())));
    }
    // The query frames come ahead of the audio in the logits, so 300 kept frames make 304
    // meaningful ones. Returning kept alone would lose the last four audio frames.
    return {std::move(logits), kept + numQueryTokens};
}

std::string SenseVoiceManager::decodeRaw(const MultiArray& logits, std::int64_t validFrames) const {
    // The padded input can yield more rows than are meaningful, and the minimum also keeps the
    // read inside the logits when there are fewer.
    const auto frames = std::min<std::int64_t>(std::int64_t(logits.shape()[1]), validFrames);
    const auto best = LogitsArgmax::argmaxPerFrame(logits, std::size_t(frames));
    // A blank between two equal ids keeps both; adjacent equal ids collapse to one.
    std::vector<int> ids;
    // No argmax index is -1, so the first frame is never taken for a repeat. Best ids 5 5 0 5 7
    // come out as 5 5 7: previous is updated on blanks too, which lets the second 5 through.
    int previous = -1;
    for (const int id : best) {
        if (id != blankId && id != previous) ids.push_back(id);
        previous = id;
    }
    return decodeCtcTokenIds(ids, models_.vocabulary);
}

}  // namespace sonavel
