#pragma once
// System-wide dictation from double tap to pasted text. A double tap of Control shows the
// pill beside the caret and opens the microphone; its audio, resampled to 16 kHz, goes to
// the recogniser and the voice detector in 0.1 s blocks until the silence gate decides;
// the text is finished within 6 s, corrected with the user's vocabulary and pasted into
// the focused application. Escape, a second double tap, a recording that starts or a
// silent microphone end a run early. One controller lives for the whole process; all its
// state lives on the main thread, where a run is one task awaiting its work done on
// threads of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dictation/anchor.hpp"
#include "pipeline/dictation-transcriber.hpp"
#include "pipeline/dictation-vocabulary.hpp"
#include "platform/capture/sound-server.hpp"
#include "platform/concurrency/main-task.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "quillbay/dictation/model/dictation-engines.hpp"
#include "quillbay/dictation/model/dictation-monitor.hpp"
#include "quillbay/dictation/model/mic-feed.hpp"
#include "quillbay/dictation/model/pill-state.hpp"
#include "quillbay/dictation/model/text-inserter.hpp"
#include "quillbay/program/permissions.hpp"
#include "quillbay/program/preference-flags.hpp"

namespace platform {
class SerialExecutor;
}
#include "tarnwick/vocabulary/vocabulary.hpp"

namespace quillbay {
class Session;
}

namespace quillbay::dictation {

class DictationController {
public:
    enum class Phase {
        idle,
        listening,  // from the double tap until the paste: microphone, models, listening, finishing
        typing,  // the paste itself
    };

    static constexpr double recogniserRate = 16000;  // Hz
    static constexpr std::size_t blockSamples = 1600;  // 0.1 s
    static constexpr float voiceEnter = 0.5f;
    static constexpr float voiceStay = 0.35f;
    static constexpr double insertAfter = 2.0;  // seconds
    static constexpr double giveUpAfter = 5.0;  // seconds
    static constexpr double cap = 120.0;  // seconds
    static constexpr float speechLevel = 0.02f;  // RMS
    static constexpr double gettingReadyDelay = 0.15;  // seconds
    static constexpr double meterInterval = 0.1;  // seconds between listening pills
    static constexpr std::size_t shownCharacters = 40;  // of the running text
    static constexpr double watchdogPeriod = 0.1;  // seconds
    static constexpr double silentAfterSamples = 2.0;  // seconds without samples once some came
    static constexpr double silentBeforeSamples = 5.0;  // seconds without any sample
    static constexpr double finishLimit = 6.0;  // seconds
    static constexpr double messageHide = 1.5;  // seconds
    static constexpr double pastedHide = 0.2;  // seconds
    static constexpr const char* enabledKey = DictationEnabled::key.data();

    using Finished = pipeline::DictationTranscriber::Finished;
    using Terms = std::vector<tarnwick::VocabularyTerm>;

    // What the controller reaches outside itself; tests pass their own.
    struct Effects {
        DictationMonitor::Effects monitor;
        TextInserter::Effects inserter;  // its locator places the pill too
        std::shared_ptr<PillSurface> pill;
        // A recording is being requested, runs or is being saved.
        std::function<bool()> recordingBusy;
        // The microphone's access, asked for when not determined. Blocks.
        std::function<Permissions::Access()> microphoneAccess;
        std::shared_ptr<platform::SoundServer> sound;  // the microphone's server
        std::function<std::shared_ptr<DictationRecogniser>()> makeRecogniser;
        std::function<std::shared_ptr<DictationVoiceDetector>()> makeVoiceDetector;
        std::function<Terms()> vocabulary;  // the user's terms of at least one character. Blocks.
        // The vocabulary applied to the finished text. Blocks.
        std::function<pipeline::DictationVocabulary::Corrected(const Finished&, std::span<const float> samples,
                                                               const Terms&)>
            correct;
        std::function<void(const std::string& line)> trace;
        std::shared_ptr<platform::UserDefaults> defaults;  // where "dictationEnabled" is read
        // The accessibility bus's IsEnabled switch, on while dictation is on so that the
        // applications started meanwhile export the fields and carets it reads (none when
        // no bus answers; false when the bus did not take the value).
        std::function<std::optional<bool>()> accessibilityEnabled;
        std::function<bool(bool)> setAccessibilityEnabled;
        // The two run on a thread of their own, in order, never holding the caller: switching
        // the bus on may first have to start it.
        bool switchesAccessibilityInBackground = false;
        platform::MainQueue* queue = nullptr;
        std::shared_ptr<platform::Scheduler> scheduler;  // the clock of every wait

        static Effects live(const std::shared_ptr<Session>& session);
    };

    explicit DictationController(Effects effects);
    ~DictationController();
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    // True when dictation becomes active, false when it is idle again.
    std::function<void(bool active)> onActiveChange;

    // Follows the enabled setting from now on; called once.
    void start();

    Phase phase() const { return phase_; }
    bool running() const { return active_.has_value(); }
    const DictationMonitor& monitor() const { return monitor_; }
    // Whether dictation is on: the stored boolean, true when there is none or another value.
    bool enabled() const;

private:
    void followEnabled();
    // Switches the accessibility bus on for dictation, or back to what it was.
    void exportTrees(bool on);
    void doubleTapped();
    void cancel();
    void setPhase(Phase phase);
    void show(const PillState& state, const ::dictation::Anchor& anchor);
    void showMessage(const std::string& message, const ::dictation::Anchor& anchor);
    void hideNow();
    bool stopRequested(const platform::CancellationToken& token) const;
    void exitEarly();

    platform::MainTask dictation(::dictation::Anchor anchor, platform::CancellationToken token);
    platform::MainTask run(::dictation::Anchor anchor, platform::CancellationToken token);
    platform::MainTask watch(platform::CancellationToken token);
    platform::MainTask showWhenSlow(::dictation::Anchor anchor, platform::CancellationToken token);
    platform::MainTask hide(double after, std::uint64_t token);
    platform::MainTask boundedFinish(std::shared_ptr<DictationRecogniser> recogniser, Finished* result,
                                     platform::CancellationToken token);

    Effects effects_;
    DictationMonitor monitor_;
    TextInserter inserter_;
    std::optional<platform::CancellationSource> active_;  // the running dictation
    Phase phase_ = Phase::idle;
    bool cancelled_ = false;
    std::shared_ptr<Capture> capture_;
    bool micWentSilent_ = false;
    std::size_t wordsHeard_ = 0;
    std::uint64_t pillToken_ = 0;
    bool switchedAccessibilityOn_ = false;  // the bus was off and dictation switched it on
    platform::UserDefaults::Registration enabledObserver_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // held weakly by the observer's posts
    // Where the accessibility switch runs when it runs in the background; it goes before the
    // state its jobs use.
    std::unique_ptr<platform::SerialExecutor> accessibilitySwitch_;
    platform::MainTaskScope tasks_;  // last, so that its tasks go before what they use
};

}  // namespace quillbay::dictation
