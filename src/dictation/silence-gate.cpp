/*
 * Keeps the latest time of each kind of evidence as events come in, and works out the verdict from
 * those times only when asked.
 */
#include "dictation/silence-gate.hpp"

#include <algorithm>

namespace dictation {

SilenceGate::SilenceGate(double start, double insertAfter, double giveUpAfter, double cap, float speechLevel)
    : start_(start), insertAfter_(insertAfter), giveUpAfter_(giveUpAfter), cap_(cap), speechLevel_(speechLevel) {}

// Times only move forward, so an event that arrives late with an older time cannot lengthen the
// silence.
void SilenceGate::later(std::optional<double>& time, double at) { time = time ? std::max(*time, at) : at; }

void SilenceGate::heard(std::int64_t wordCount, double at) {
    if (wordCount <= words_) return;
    words_ = wordCount;
    later(lastSpeech_, at);
}

void SilenceGate::level(float rms, double at) {
    if (!voiced_ && words_ > 0 && rms >= speechLevel_) later(lastSpeech_, at);
}

void SilenceGate::voice(bool speaking, double at) {
    voiced_ = true;
    if (speaking) later(lastVoice_, at);
}

void SilenceGate::spoke(double until) { later(lastWordEnd_, until); }

SilenceGate::Verdict SilenceGate::verdict(double at) const {
    const double elapsed = at - start_;
    if (elapsed >= cap_) return words_ > 0 ? Verdict::cap : Verdict::giveUp;
    std::optional<double> reference = lastSpeech_;
    // Voice and word ends replace lastSpeech_ once either is known. With voice last at 4.0, a word
    // end at 4.5 and insertAfter 2, the reference is 4.5 and insert comes at 6.5.
    if (voiced_ && (lastVoice_ || lastWordEnd_)) {
        reference = lastVoice_;
        if (lastWordEnd_) later(reference, *lastWordEnd_);
    }
    if (words_ == 0 || !reference) return elapsed >= giveUpAfter_ ? Verdict::giveUp : Verdict::waiting;
    return at - *reference >= insertAfter_ ? Verdict::insert : Verdict::waiting;
}

}  // namespace dictation
