/*
 * Steps through a recording 1600 samples at a time: each chunk goes to the transcriber, then to
 * the voice detector if there is one, and what they report reaches the silence gate before it is
 * asked for a verdict. Once the samples run out, a buffer of zeros is fed instead. Only a verdict
 * other than waiting ends the loop.
 */
#include "pipeline/dictation-run.hpp"

#include <cmath>
#include <vector>

namespace pipeline::DictationRun {
namespace {

float rms(std::span<const float> chunk) {
    if (chunk.empty()) return 0;
    double sum = 0;
    for (float sample : chunk) sum += double(sample) * double(sample);
    return float(std::sqrt(sum / double(chunk.size())));
}

}  // namespace

DictationOutcome overFile(std::span<const float> samples, DictationTranscriber& transcriber,
                          DictationVoiceActivity* voiceActivity) {
    using Verdict = dictation::SilenceGate::Verdict;
    dictation::SilenceGate gate(0, insertAfter, giveUpAfter, cap, speechLevel);
    const std::vector<float> silence(chunkSamples, 0.0f);
    const std::size_t n = samples.size();
    for (std::size_t pos = 0;; pos += chunkSamples) {
        const std::span<const float> chunk =
            pos < n ? samples.subspan(pos, std::min(chunkSamples, n - pos)) : std::span<const float>(silence);
        // The clock counts whole chunks: 4000 samples give ends of 0.1, 0.2 and 0.3 s, although
        // the third chunk holds just 800 samples.
        const double end = double(pos + chunkSamples) / 16000;
        transcriber.ingest(chunk);
        if (voiceActivity) {
            for (const auto& decision : voiceActivity->ingest(chunk)) gate.voice(decision.speaking, decision.at);
        }
        if (pos < n) gate.level(rms(chunk), double(pos) / 16000);
        gate.heard(std::int64_t(DictationText::wordCount(transcriber.runningText())), end);
        if (auto lastWordEnd = transcriber.lastWordEnd()) gate.spoke(*lastWordEnd);
        switch (const Verdict verdict = gate.verdict(end)) {
            case Verdict::waiting: continue;
            case Verdict::giveUp: return {verdict, "", end};
            case Verdict::insert:
            case Verdict::cap: return {verdict, transcriber.finish().text, end};
        }
    }
}

}  // namespace pipeline::DictationRun
