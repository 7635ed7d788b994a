/*
 * Builds a synthesis engine out of a model store and a synthesizer, and turns long text into one
 * run of audio by voicing it chunk by chunk. initialize fills both shared pointers together and
 * cleanup empties both together, each under the lock, so testing one tells the state of the pair.
 * synthesize copies the pointers under that lock and works on its copies, so the objects outlive a
 * cleanup that happens meanwhile.
 */
#include "sonavel/tts/supertonic3/supertonic3-manager.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files/files.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"
#include "sonavel/tts/supertonic3/supertonic3-text-chunker.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

std::vector<std::int64_t> readIndexer(const fs::path& file) {
    // Reading, parsing and the conversion to integers share one try, so a failure in each comes
    // out as the same error with the cause's text.
    try {
        return nlohmann::json::parse(platform::readFileContents(file)).get<std::vector<std::int64_t>>();
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
}

// Zero samples of silence for a finite duration; a silence whose samples cannot be counted is
// refused as the synthesis arguments are.
std::size_t silenceSamples(float silenceDuration, std::int64_t sampleRate) {
    const float samples = silenceDuration * static_cast<float>(sampleRate);
    // The product is tested as well as the duration, since a finite duration can still give 2^63
    // samples or more, which the cast below cannot represent. Written as !(a < b), the test also
    // refuses a NaN product.
    if (!std::isfinite(silenceDuration) || !(samples < 0x1p63f)) {
        throw Supertonic3Error::invalidTensorShape("silenceDuration", "a finite number of seconds", floatText(silenceDuration));
    }
    const auto count = static_cast<std::int64_t>(samples);
    // A negative duration such as -0.5 s at 44100 Hz counts -22050 samples and gives no silence.
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, platform::ComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator, Effects effects)
    : directory_(std::move(directory)), computeUnits_(computeUnits), vectorEstimatorOption_(vectorEstimator), effects_(std::move(effects)) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                          platform::ComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator, Effects effects) {
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator, std::move(effects));
    manager->initialize();
    return manager;
}

bool Supertonic3Manager::isAvailable() const {
    const std::lock_guard hold(lock_);
    return synthesizer_ != nullptr;
}

void Supertonic3Manager::initialize() {
    if (isAvailable()) return;
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_, effects_.folders);
    store->loadIfNeeded();
    auto indexer = readIndexer(store->unicodeIndexerURL());
    // The synthesizer shares the store, so the pointer is copied here and moved into the member
    // only afterwards.
    auto synthesizer = std::make_shared<const Supertonic3Synthesizer>(store, Supertonic3UnicodeProcessor(std::move(indexer)), effects_.uniform);
    {
        const std::lock_guard hold(lock_);
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info(fmt::format("Supertonic-3 ready (compute units: {})", platform::computeUnitsText(computeUnits_)));
}

void Supertonic3Manager::cleanup() {
    std::shared_ptr<Supertonic3ModelStore> store;
    {
        const std::lock_guard hold(lock_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
    }
    // Called after the manager's lock is released, because unload waits for the store's own lock,
    // which vectorEstimator can hold while it loads a bucket.
    if (store) store->unload();
}

Supertonic3SynthesisResult Supertonic3Manager::synthesize(std::string_view text, std::string_view language, const Supertonic3VoiceStyle& style,
                                                          int totalSteps, float speed, float silenceDuration) const {
    std::shared_ptr<Supertonic3ModelStore> store;
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    {
        const std::lock_guard hold(lock_);
        store = store_;
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    Supertonic3Synthesizer::requireValidSteps(totalSteps);
    const std::size_t silence = silenceSamples(silenceDuration, store->config().ae.sampleRate);

    const auto& cjkLanguages = Supertonic3Constants::cjkLanguages;
    // The language must equal a list entry exactly; one that does not gets the Latin chunk length.
    const bool cjk = std::find(cjkLanguages.begin(), cjkLanguages.end(), language) != cjkLanguages.end();
    const auto chunks = Supertonic3TextChunker::chunk(text, cjk ? Supertonic3Constants::maxChunkLengthCJK : Supertonic3Constants::maxChunkLengthLatin);
    if (chunks.empty()) throw Supertonic3Error::emptyText();

    // The first chunk starts the result, so silence goes only between chunks: three chunks of 1, 2
    // and 1.5 s with 0.25 s of silence last 4.5 + 2 x 0.25 = 5 s.
    Supertonic3SynthesisResult joined = synthesizer->infer(chunks.front(), language, style, totalSteps, speed);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        const auto next = synthesizer->infer(chunks[i], language, style, totalSteps, speed);
        joined.samples.insert(joined.samples.end(), silence, 0.0f);
        joined.samples.insert(joined.samples.end(), next.samples.begin(), next.samples.end());
        joined.duration += next.duration + silenceDuration;
    }
    return joined;
}

}  // namespace sonavel
