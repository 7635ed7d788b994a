#pragma once
// When a dictation ends: the words heard, the audio level, the voice detector's decisions
// and the end of the last recognised word, weighed against the time. Times in seconds.

#include <cstdint>
#include <optional>

namespace dictation {

class SilenceGate {
public:
    enum class Verdict { waiting, insert, giveUp, cap };

    SilenceGate(double start, double insertAfter, double giveUpAfter, double cap, float speechLevel);

    // A larger count than before is speech at that time.
    void heard(std::int64_t wordCount, double at);
    // Loud enough counts as speech once a word was heard, while no voice decision came.
    void level(float rms, double at);
    void voice(bool speaking, double at);
    void spoke(double until);

    // cap once the cap is reached (giveUp when nothing was heard); insert once the silence
    // after the last speech lasts insertAfter; giveUp after giveUpAfter without a word.
    Verdict verdict(double at) const;

private:
    static void later(std::optional<double>& time, double at);

    double start_, insertAfter_, giveUpAfter_, cap_;
    float speechLevel_;
    std::int64_t words_ = 0;
    std::optional<double> lastSpeech_, lastVoice_, lastWordEnd_;
    bool voiced_ = false;
};

}  // namespace dictation
