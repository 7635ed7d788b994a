/*
 * Runs channel 0 of an audio file through a dictation and reports how it ended, when text would be
 * inserted and how long that text is. A worker loads the recogniser and the voice activity models,
 * then runs the dictation over the samples, while the calling thread runs the main queue. Three
 * handoffs carry the load results and the outcome back, and let the caller tell a failed load from
 * a timeout.
 */
#include "pipeline/dictation-run.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/checks/handoff.hpp"
#include "quillbay/checks/self-test.hpp"
#include "transcription/diarizer-audio.hpp"

namespace quillbay::SelfTest {

using platform::JsonValue;

namespace {

constexpr double dictationDeadlineSeconds = 600;

// The switch covers the named verdicts; the return after it serves a value outside them.
std::string_view verdictName(::dictation::SilenceGate::Verdict verdict) {
    using Verdict = ::dictation::SilenceGate::Verdict;
    switch (verdict) {
        case Verdict::waiting: return "waiting";
        case Verdict::insert: return "insert";
        case Verdict::giveUp: return "giveUp";
        case Verdict::cap: return "cap";
    }
    return "waiting";
}

}  // namespace

DictationEffects DictationEffects::live() {
    DictationEffects live;
    live.mainQueue = &platform::MainQueue::shared();
    live.readChannel = [](std::int64_t channel, const std::filesystem::path& file) {
        return transcription::DiarizerAudio::monoSamples(channel, file, throughputSampleRate);
    };
    live.prepareTranscriber = [](pipeline::DictationTranscriber& transcriber) { return transcriber.prepare(); };
    live.prepareVoiceActivity = [](pipeline::DictationVoiceActivity& activity) { return activity.prepare(); };
    live.console = Console::standardOutput();
    return live;
}

// The text itself goes into the verdict only when printText is set; otherwise just its counts do.
int dictateFile(const std::string& path, bool printText, const DictationEffects& effects) {
    Verdict verdict;
    verdict.set("file", JsonValue::string(path));
    auto samples = effects.readChannel(0, path);
    if (!samples) return effects.console.fail(verdict, "could not read channel 0 of " + path);
    verdict.set("audio_seconds", JsonValue::number(static_cast<double>(samples->size()) / throughputSampleRate));

    // ready: none while the models load, false when the recogniser's would not.
    auto ready = std::make_shared<Handoff<bool>>();
    auto voiceActivity = std::make_shared<Handoff<bool>>();
    auto outcome = std::make_shared<Handoff<pipeline::DictationOutcome>>();
    // Effects are copied and samples moved in, because the worker can outlive this call after a
    // timeout.
    Worker dictation([ready, voiceActivity, outcome, effects, samples = std::move(*samples)] {
        pipeline::DictationTranscriber transcriber;
        if (!effects.prepareTranscriber(transcriber)) {
            // Ends the wait at once; without it the caller would sit out the whole deadline.
            ready->put(false);
            return;
        }
        pipeline::DictationVoiceActivity activity(0.5f, 0.35f);
        // Failed voice activity models do not stop the run: the dictation gets a null detector and
        // the verdict says false.
        const bool detecting = effects.prepareVoiceActivity(activity);
        // Put before the outcome, so a caller that has the outcome finds this value too.
        voiceActivity->put(detecting);
        ready->put(true);
        outcome->put(pipeline::DictationRun::overFile(samples, transcriber, detecting ? &activity : nullptr));
    });
    if (!outcome->has()) {
        // Waiting goes on while ready is empty or true and stops on false. A true ready only means
        // that the models loaded, so the outcome is watched separately.
        runLoopWait(*effects.mainQueue, [&] { return ready->get().value_or(true); },
                    secondsFromNow(dictationDeadlineSeconds), [&] { return outcome->has(); });
    }
    const std::optional<pipeline::DictationOutcome> result = outcome->get();
    if (!result) {
        // An empty ready means still loading and true means still dictating; both count as a
        // timeout.
        const bool failed = ready->get() == std::optional<bool>(false);
        return effects.console.fail(verdict, failed ? "the Nemotron models could not load" : "timed out");
    }
    verdict.set("ok", JsonValue::boolean(true));
    verdict.set("voice_activity", JsonValue::boolean(voiceActivity->get().value_or(false)));
    verdict.set("verdict", JsonValue::string(std::string(verdictName(result->verdict))));
    // Counts grapheme clusters, so a letter with a combining accent is one character.
    verdict.set("text_chars", JsonValue::integer(static_cast<std::int64_t>(platform::graphemeClusters(result->text).size())));
    verdict.set("words", JsonValue::integer(static_cast<std::int64_t>(pipeline::DictationText::wordCount(result->text))));
    verdict.set("inserted_at_seconds", JsonValue::number(result->at));
    if (printText) verdict.set("text", JsonValue::string(result->text));
    return effects.console.finish(verdict, true);
}

}  // namespace quillbay::SelfTest
