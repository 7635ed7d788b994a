/*
 * Keeps the attached model set and turns token ids and samples into the forms that callers and
 * models need. The set is never edited in place: each change copies it, alters the copy and
 * publishes it under the lock, while readers take a shared pointer and go on with that version. A
 * method that needs several fields therefore takes one snapshot and reads them all from it. The
 * window handler shares the same lock but is called outside it. The array cache is separate from
 * the set and is emptied by both reset and cleanup.
 */
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/asr-constants.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/component-defaults.hpp"
#include "sonavel/shared/ml-array-cache.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

std::set<int> defaultPunctuation() {
    return {AsrManagerDefaults::punctuationTokenIds.begin(), AsrManagerDefaults::punctuationTokenIds.end()};
}

// Compares bytes, which is enough because the mark's UTF-8 sequence cannot begin inside another
// character. The result is never longer than the piece, so one reservation suffices.
std::string replacingWordMarks(std::string_view piece) {
    static constexpr std::string_view mark = "\u2581";
    std::string text;
    text.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size();) {
        if (piece.substr(i, mark.size()) == mark) {
            text += ' ';
            i += mark.size();
        } else {
            text += piece[i++];
        }
    }
    return text;
}

}  // namespace

// The set exists before the body runs, so snapshot never returns null. Without models it holds
// only the default punctuation ids; with models these are replaced by ids derived from the
// vocabulary.
AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : logger_(std::string(AsrManagerDefaults::loggerCategory)),
      config_(std::move(config)),
      audioConverter_(16000.0),
      attached_(std::make_shared<const Attached>(Attached{.punctuationTokenIds = defaultPunctuation()})) {
    if (models) {
        change([&](Attached& attached) {
            attached.asrModels = *models;
            attached.preprocessor = models->preprocessor;
            attached.encoder = models->encoder;
            attached.encoderLadder = models->encoderLadder;
            attached.decoder = models->decoder;
            attached.joint = models->joint;
            attached.vocabulary = models->vocabulary;
            attached.punctuationTokenIds = ASRConstants::punctuationTokenIds(models->vocabulary);
        });
    }
    // Finished here rather than in the background, so that nothing outlives the recogniser.
    sharedMLArrayCache().prewarm({{{1, std::size_t(maximumWindowSamples)}, MultiArrayDataType::float32},
                                  {{1}, MultiArrayDataType::int32},
                                  {{2, 1, 640}, MultiArrayDataType::float32}});
    progressEmitter_.ensureSession();
}

// The lock covers only the copy of the pointer. The returned set stays alive and unchanged for its
// holder even when another is attached meanwhile.
std::shared_ptr<const AsrManager::Attached> AsrManager::snapshot() const {
    std::lock_guard guard(lock_);
    return attached_;
}

// The change runs with the lock held, so it must not call snapshot or any accessor built on it:
// the mutex is not recursive. If it throws, the old set stays in place.
template <class Change>
void AsrManager::change(Change&& apply) {
    std::lock_guard guard(lock_);
    auto next = std::make_shared<Attached>(*attached_);
    apply(*next);
    attached_ = std::move(next);
}

// Each of these accessors takes its own snapshot, so two calls in a row can see different sets.
std::optional<platform::Model> AsrManager::preprocessorModel() const { return snapshot()->preprocessor; }
std::optional<platform::Model> AsrManager::encoderModel() const { return snapshot()->encoder; }
std::vector<EncoderLadderFunction> AsrManager::encoderLadder() const { return snapshot()->encoderLadder; }
std::optional<platform::Model> AsrManager::decoderModel() const { return snapshot()->decoder; }
std::optional<platform::Model> AsrManager::jointModel() const { return snapshot()->joint; }
std::optional<AsrModels> AsrManager::asrModels() const { return snapshot()->asrModels; }
TokenVocabulary AsrManager::vocabulary() const { return snapshot()->vocabulary; }
std::set<int> AsrManager::punctuationTokenIds() const { return snapshot()->punctuationTokenIds; }

// The punctuation ids are not derived again here; they stay as they were until set separately or
// models are loaded.
void AsrManager::setVocabulary(TokenVocabulary vocabulary) {
    change([&](Attached& attached) { attached.vocabulary = std::move(vocabulary); });
}

void AsrManager::setPunctuationTokenIds(std::set<int> ids) {
    change([&](Attached& attached) { attached.punctuationTokenIds = std::move(ids); });
}

// Without models the answer is 2, as for every version other than tdtCtc110m.
int AsrManager::decoderLayerCount() const {
    const auto version = modelVersion();
    return version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
    const auto attached = snapshot();
    if (!attached->asrModels) return std::nullopt;
    return attached->asrModels->version;
}

bool AsrManager::hasEncoderLadder() const { return !snapshot()->encoderLadder.empty(); }

std::vector<double> AsrManager::encoderLadderSeconds() const {
    std::vector<double> seconds;
    for (const auto& function : snapshot()->encoderLadder) seconds.push_back(function.seconds);
    return seconds;
}

bool AsrManager::melChunkContext() const {
    if (config_.melChunkContextOverride) return *config_.melChunkContextOverride;
    const auto version = modelVersion();
    return !version || version == AsrModelVersion::v2 || version == AsrModelVersion::tdtCtc110m;
}

void AsrManager::setWindowHandler(WindowHandler handler) {
    std::lock_guard guard(lock_);
    windowHandler_ = std::move(handler);
}

// The handler is copied under the lock and called after its release, because the text conversion
// takes the lock again and a handler may call back into the recogniser. Frames 0 to 125 are
// reported as 0 to 10 s.
void AsrManager::reportWindow(std::int64_t index, std::int64_t windowCount, std::int64_t startFrame, std::int64_t endFrame,
                              const std::vector<int>& tokenIds) const {
    WindowHandler handler;
    {
        std::lock_guard guard(lock_);
        handler = windowHandler_;
    }
    // Leaving here also saves the text conversion when nobody listens.
    if (!handler) return;
    handler(WindowProgress{index, windowCount, double(startFrame) * secondsPerEncoderFrame,
                           double(endFrame) * secondsPerEncoderFrame, convertTokensToText(tokenIds)});
}

// The clone is built from the model set alone, so a vocabulary or punctuation ids set by hand and
// the window handler do not carry over. It has its own lock and progress emitter.
std::unique_ptr<AsrManager> AsrManager::makeWorkerClone() const {
    const auto attached = snapshot();
    if (!attached->asrModels) return nullptr;
    return std::make_unique<AsrManager>(config_, attached->asrModels);
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

// With a split frontend the encoder is a separate model and must be present too; otherwise
// decoder, joint and preprocessor are enough.
bool AsrManager::isAvailable() const {
    const auto attached = snapshot();
    if (!attached->decoder || !attached->joint || !attached->preprocessor) return false;
    if (attached->asrModels && attached->asrModels->usesSplitFrontend()) return attached->encoder.has_value();
    return true;
}

void AsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading AsrManager with provided models");
    // All fields change in one step, so no reader sees the models of one set with the vocabulary
    // of another.
    change([&](Attached& attached) {
        attached.asrModels = models;
        attached.preprocessor = models.preprocessor;
        attached.encoder = models.encoder;
        attached.encoderLadder = models.encoderLadder;
        attached.decoder = models.decoder;
        attached.joint = models.joint;
        attached.vocabulary = models.vocabulary;
        attached.punctuationTokenIds = ASRConstants::punctuationTokenIds(models.vocabulary);
    });
    logger_.info("AsrManager loaded successfully with provided models");
}

// The models and settings stay attached.
void AsrManager::reset() { sharedMLArrayCache().clear(); }

// Work that already holds a snapshot keeps its models until it lets go of them. The punctuation
// ids stay, as the vocabulary does, so tokens can still be turned into text afterwards.
void AsrManager::cleanup() {
    change([](Attached& attached) {
        attached.asrModels.reset();
        attached.preprocessor.reset();
        attached.encoder.reset();
        attached.decoder.reset();
        attached.joint.reset();
        attached.encoderLadder.clear();
    });
    sharedMLArrayCache().clear();
    logger_.info("AsrManager resources cleaned up");
}

std::shared_ptr<MultiArray> AsrManager::createScalarArray(std::int64_t value, const MultiArray::Shape& shape,
                                                          MultiArrayDataType dataType) {
    auto array = MultiArray::make(shape, dataType);
    array->setValue(0, double(value));
    return array;
}

// actualLength tells the model how much of a padded buffer is real: 10240 samples with an actual
// length of 10000 give an array of 10240 and a length of 10000. Without it the whole span counts.
platform::DictionaryFeatureProvider AsrManager::preparePreprocessorInput(std::span<const float> samples,
                                                                        std::optional<std::int64_t> actualLength) const {
    auto audio = sharedMLArrayCache().getArray({1, samples.size()}, MultiArrayDataType::float32);
    platform::writeFloats(*audio, samples);
    auto length = createScalarArray(actualLength.value_or(std::int64_t(samples.size())), {1}, MultiArrayDataType::int32);
    return platform::DictionaryFeatureProvider({{"audio_signal", audio}, {"audio_length", length}});
}

// Marks are replaced after joining and only the outer blanks go, so "▁read", "ers", "▁on" becomes
// "readers on".
std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
    if (tokenIds.empty()) return "";
    const auto attached = snapshot();
    std::string joined;
    for (const int id : tokenIds) {
        const auto piece = attached->vocabulary.find(id);
        if (piece == attached->vocabulary.end() || piece->second.empty() || piece->second == "<unk>") continue;
        joined += piece->second;
    }
    return platform::trimmingSpacesAndTabs(replacingWordMarks(joined));
}

// Nothing is trimmed here: "▁read" becomes " read", and the leading blank still shows where a word
// begins.
std::string AsrManager::normalizedTimingToken(std::string_view piece) { return replacingWordMarks(piece); }

std::map<std::string, std::shared_ptr<MultiArray>> AsrManager::extractFeatureValues(
    const platform::FeatureProvider& outputs, const std::vector<std::pair<std::string, std::string>>& keys) {
    std::map<std::string, std::shared_ptr<MultiArray>> values;
    // Names are looked up in the given order, so the first absent one decides the error message.
    for (const auto& [key, suffix] : keys) values[key] = extractFeatureValue(outputs, key, "Missing " + key + suffix);
    return values;
}

}  // namespace sonavel
