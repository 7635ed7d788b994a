/*
 * Feeds audio to a streaming recogniser and, after each chunk, rebuilds the whole text so far from
 * the stream's token timings rather than appending to it. The lock is taken briefly to copy or
 * replace fields and released before the recogniser runs, so readers of the running text do not
 * wait for a chunk to be recognised. Loading has to install a manager before audio is taken in;
 * finishing flushes that manager and falls back on the running text.
 */
#include "pipeline/dictation-transcriber.hpp"

#include <algorithm>
#include <exception>

#include "platform/unicode/unicode.hpp"
#include "transcription/nemotron-segments.hpp"

namespace pipeline {

using Manager = sonavel::StreamingNemotronMultilingualAsrManager;

DictationTranscriber::DictationTranscriber() = default;
DictationTranscriber::~DictationTranscriber() = default;

bool DictationTranscriber::prepare(NemotronModelLoader& loader) {
    try {
        load(loader);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void DictationTranscriber::load(NemotronModelLoader& loader) {
    const auto models = loader.models();
    auto manager = std::make_shared<Manager>();
    manager->loadFromShared(*models);
    manager->setLanguage(std::nullopt);
    // The manager is published only after its models and language are set, so ingest cannot pick
    // up a half-loaded one. If loading throws, the previous manager stays in place.
    std::lock_guard guard(lock_);
    manager_ = std::move(manager);
}

std::string DictationTranscriber::joinedText(const std::vector<sonavel::TokenTiming>& timings,
                                             std::optional<double>* lastEnd) const {
    const std::vector<transcription::Segment> segments = transcription::NemotronSegments::segments(timings, 0);
    // Without segments lastEnd is left untouched, which lets ingest keep the previous word end.
    if (lastEnd && !segments.empty()) *lastEnd = segments.back().end;
    return DictationText::join(segments);
}

void DictationTranscriber::ingest(std::span<const float> samples) {
    std::shared_ptr<Manager> manager;
    {
        std::lock_guard guard(lock_);
        manager = manager_;
        if (!manager) return;
        // Recorded before the recogniser sees the chunk, so a chunk it rejects is still part of
        // samples().
        samples_.insert(samples_.end(), samples.begin(), samples.end());
    }
    try {
        manager->process(samples);
    } catch (const std::exception&) {
        return;
    }
    std::optional<double> lastEnd;
    const std::string text = joinedText(manager->getTokenTimings(), &lastEnd);
    std::lock_guard guard(lock_);
    running_ = text;
    if (lastEnd) lastWordEnd_ = lastEnd;
}

DictationTranscriber::Finished DictationTranscriber::finish() {
    std::shared_ptr<Manager> manager;
    {
        std::lock_guard guard(lock_);
        manager = manager_;
        if (!manager) return {running_, {}};
    }
    std::vector<sonavel::TokenTiming> timings;
    try {
        timings = manager->finishWithTokenTimings().timings;
    } catch (const std::exception&) {
    }
    // A failed flush leaves the timings empty, so this text is blank and choose takes the running
    // text.
    const std::string final = joinedText(timings, nullptr);
    Finished finished{DictationText::choose(final, runningText()), std::move(timings)};
    // When the final text is blank the result carries the running text, which these timings do not
    // describe.
    if (platform::trimmingWhitespaceAndNewlines(final).empty()) finished.timings.clear();
    return finished;
}

std::string DictationTranscriber::runningText() const {
    std::lock_guard guard(lock_);
    return running_;
}

std::optional<double> DictationTranscriber::lastWordEnd() const {
    std::lock_guard guard(lock_);
    return lastWordEnd_;
}

std::vector<float> DictationTranscriber::samples() const {
    std::lock_guard guard(lock_);
    return samples_;
}

namespace DictationText {

std::string join(std::span<const transcription::Segment> segments) { return transcription::flatText(segments); }

// A piece counts once, at its first letter or number: "it's 5 - ok" gives 3, because the lone dash
// holds neither.
std::size_t wordCount(std::string_view text) {
    std::size_t words = 0;
    bool inPiece = false, counted = false;
    for (char32_t scalar : platform::toScalars(text)) {
        if (platform::isWhitespaceOrNewline(scalar)) {
            inPiece = false;
            continue;
        }
        if (!inPiece) {
            inPiece = true;
            counted = false;
        }
        if (!counted && (platform::isLetter(scalar) || platform::isNumber(scalar))) {
            counted = true;
            ++words;
        }
    }
    return words;
}

std::string choose(std::string_view final, std::string_view running) {
    std::string trimmed = platform::trimmingWhitespaceAndNewlines(final);
    return trimmed.empty() ? platform::trimmingWhitespaceAndNewlines(running) : trimmed;
}

}  // namespace DictationText
}  // namespace pipeline
