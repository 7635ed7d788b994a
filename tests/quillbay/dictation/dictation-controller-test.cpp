/*
 * Drives a real DictationController end to end against fakes and checks what reaches the pill, the
 * clipboard and the traces. A rig builds the controller with injected effects; a test then
 * double-taps Control, delivers microphone audio, and reads back the log of each fake. Three kinds
 * of time are kept apart: input events carry their own timestamps, timers run on a manual
 * scheduler that moves only when a test advances it, and silence and word times are counted in
 * delivered audio. Work that hops between threads is awaited by pumping the main queue until a
 * condition holds, so a test waits for an effect before it asserts or moves the clock.
 */
#include "quillbay/dictation/model/dictation-controller.hpp"

#include <X11/keysym.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/stream-resampler.hpp"
#include "platform/capture/fake-sound-server.hpp"
#include "platform/input/fake-accessibility.hpp"
#include "platform/input/fake-event-monitor.hpp"
#include "platform/input/fake-hotkey-grabs.hpp"
#include "platform/input/fake-keyboard.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ui/pasteboard.hpp"
#include "quillbay/dictation/model/dictation-texts.hpp"
#include "quillbay/dictation/model/general-pasteboard.hpp"

namespace quillbay::dictation {
namespace {

using platform::input::InputEvent;
using Phase = DictationController::Phase;
namespace Modifier = platform::input::Modifier;

// A gate that stays shut until opened, for work the test holds up.
struct Hold {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    void release() {
        // The flag changes under the lock, so a waiter that has just found it false cannot miss
        // the notification.
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock guard(lock);
        // The predicate makes a wait after release() return at once, and the gate never shuts
        // again. One Hold can therefore serve several recognisers, where those made after the
        // release pass straight through.
        changed.wait(guard, [this] { return open; });
    }
};

// A recogniser that hears the script's words once that much audio was fed.
struct ScriptedRecogniser final : DictationRecogniser {
    struct Word {
        double at;  // seconds of audio
        std::string text;  // the running text from then on
    };
    // Entries are expected in ascending order of time, since the last one that is due wins. It is
    // filled in before the recogniser is handed to the controller and only read afterwards.
    std::vector<Word> script;
    bool prepares = true;
    std::exception_ptr prepareError;  // thrown by prepare, when set
    std::shared_ptr<Hold> holdPrepare;
    std::shared_ptr<Hold> holdFinish;
    // Unset means finish() returns the running text. An empty string is different: it is a final
    // result with no words in it.
    std::optional<std::string> finalText;

    // Guards the fields below, which ingest() and finish() write while the test reads them through
    // the const accessors; mutable lets those accessors lock it.
    mutable std::mutex lock;
    std::vector<float> fed;
    std::string running;
    std::optional<double> lastEnd;
    bool finished = false;

    bool prepare() override {
        // The hold comes before the error and the result, so a test can watch a slow preparation
        // first and have it fail or succeed only once released.
        if (holdPrepare) holdPrepare->wait();
        if (prepareError) std::rethrow_exception(prepareError);
        return prepares;
    }
    void ingest(std::span<const float> samples) override {
        std::lock_guard guard(lock);
        fed.insert(fed.end(), samples.begin(), samples.end());
        // Samples arrive at 16 kHz, so the script's clock is the audio fed so far: 8000 samples
        // make 0.5 s, which brings in a word set at 0.5.
        const double seconds = double(fed.size()) / 16000;
        // The whole script is scanned each time and the last due entry sticks. With 14400 samples
        // (0.9 s), entries at 0.5 and 0.9 are both due and the text of the second remains. The
        // comma keeps both assignments under the one condition.
        for (const auto& word : script)
            if (word.at <= seconds) running = word.text, lastEnd = word.at;
    }
    pipeline::DictationTranscriber::Finished finish() override {
        // Waits before taking the lock. Were the lock held here, runningText() would block too,
        // and a controller that gives up on a hanging finish could not fetch the words heard so
        // far.
        if (holdFinish) holdFinish->wait();
        std::lock_guard guard(lock);
        finished = true;
        return {finalText.value_or(running), {}};
    }
    std::string runningText() const override {
        std::lock_guard guard(lock);
        return running;
    }
    std::optional<double> lastWordEnd() const override {
        std::lock_guard guard(lock);
        return lastEnd;
    }
    std::vector<float> samples() const override {
        std::lock_guard guard(lock);
        return fed;
    }
    std::size_t fedCount() const {
        std::lock_guard guard(lock);
        return fed.size();
    }
};

// Reports no decision for any audio, so the end of speech in these tests never comes from voice
// activity. A false prepares stands for a detector that is unavailable.
struct SilentVoiceDetector final : DictationVoiceDetector {
    bool prepares = true;
    bool prepare() override { return prepares; }
    std::vector<pipeline::DictationVoiceActivity::Decision> ingest(std::span<const float>) override { return {}; }
};

struct LoggingPill final : PillSurface {
    // Each show and hide adds one entry, so the log also reveals repeated refreshes. A listening
    // state without words is logged as "listening " with its trailing space, which tests match
    // exactly.
    std::vector<std::string> log;
    void show(const PillState& state, const ::dictation::Anchor&) override {
        switch (state.kind) {
        case PillState::Kind::listening: log.push_back("listening " + state.text); break;
        case PillState::Kind::message: log.push_back(state.text); break;
        case PillState::Kind::gettingReady: log.push_back("getting ready"); break;
        case PillState::Kind::typing: log.push_back("typing"); break;
        }
    }
    void hide() override { log.push_back("hidden"); }
    // An empty log gives an empty string, so this can be polled before the pill was ever shown.
    std::string last() const { return log.empty() ? "" : log.back(); }
    bool saw(const std::string& entry) const { return std::find(log.begin(), log.end(), entry) != log.end(); }
};

// A controller over fake input, a fake microphone at 48 kHz and a scripted recogniser.
struct ControllerRig {
    // Handed to the grabs, the monitor, the inserter and the controller, partly as a plain
    // pointer. It is declared first so that it is destroyed last, after everything that may still
    // post to it.
    platform::MainQueue queue;
    // Stands still unless elapse() moves it. Delivering audio does not advance it, so a test can
    // play two minutes of sound without a single timer firing.
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<platform::FakeSoundServer> server = std::make_shared<platform::FakeSoundServer>();
    std::shared_ptr<platform::input::FakeEventMonitor> events = std::make_shared<platform::input::FakeEventMonitor>();
    std::shared_ptr<platform::input::FakeHotkeyGrabs> grabs = std::make_shared<platform::input::FakeHotkeyGrabs>(queue);
    HotkeyCenter hotkeys{grabs};
    std::shared_ptr<platform::ui::MemoryPasteboard> clipboard = std::make_shared<platform::ui::MemoryPasteboard>();
    std::shared_ptr<platform::input::FakeKeyboard> keyboard = std::make_shared<platform::input::FakeKeyboard>();
    std::shared_ptr<platform::input::FakeAccessibility> accessibility = std::make_shared<platform::input::FakeAccessibility>();
    std::shared_ptr<platform::input::FakeAccessibleElement> focused = std::make_shared<platform::input::FakeAccessibleElement>();
    std::shared_ptr<LoggingPill> pill = std::make_shared<LoggingPill>();
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();

    // This and the next two fields are read through callbacks at the moment the controller asks,
    // so changing one in the middle of a run takes effect at the next query.
    bool busy = false;
    bool trusted = true;
    Permissions::Access access = Permissions::Access::granted;
    std::function<void(ScriptedRecogniser&)> script;  // applied to every new recogniser
    bool voicePrepares = true;
    // One entry for each recogniser the controller asked for, in order. The rig shares ownership,
    // so a test can inspect one after its run has ended.
    std::vector<std::shared_ptr<ScriptedRecogniser>> recognisers;
    // The clipboard's text at each key chord, which is what the focused application would have
    // pasted.
    std::vector<std::string> typed;
    std::vector<std::string> traces;
    std::vector<bool> activeChanges;
    // The accessibility bus's IsEnabled (none: no bus answers) and what was written to it.
    std::optional<bool> accessibilityBus;
    std::vector<bool> accessibilityWrites;
    // Declared after the fakes and the flags its callbacks read, so it is destroyed before them.
    // The hotkeys and the queue are passed to it by address and must outlive it.
    std::unique_ptr<DictationController> controller;
    // Separate from the scheduler: elapse() leaves it alone, and only doubleTap() moves it on.
    double clock = 10;  // seconds of the input events

    // adjust changes the effects before the controller is made and started.
    explicit ControllerRig(std::optional<bool> accessibilityBusBefore = false,
                           const std::function<void(DictationController::Effects&)>& adjust = {})
        : accessibilityBus(accessibilityBusBefore) {
        server->addSource(platform::fakeSoundDevice("mic", 48000, 1));
        // A second microphone with another rate, idle until a test makes it the default source.
        server->addSource(platform::fakeSoundDevice("usb", 44100, 1));
        server->setDefaultSource("mic");
        focused->roleName = "text";
        focused->bounds = platform::ui::Rect{100, 200, 300, 20};
        accessibility->tracked = focused;
        keyboard->layout = {{55, "v"}};
        // The clipboard has to be read at the chord itself, because the controller puts the user's
        // own contents back shortly afterwards.
        keyboard->onChord = [this](std::uint32_t) { typed.push_back(clipboard->string().value_or("")); };

        DictationController::Effects effects;
        effects.monitor.events = events;
        effects.monitor.hotkeys = &hotkeys;
        effects.monitor.trusted = [this] { return trusted; };
        effects.monitor.queue = &queue;
        effects.monitor.scheduler = scheduler;
        effects.inserter.pasteboard = std::make_shared<GeneralPasteboard>(clipboard);
        effects.inserter.keyboard = keyboard;
        effects.inserter.locator = {accessibility, [] { return 1000.0; }, [] { return platform::ui::Point{}; }};
        effects.inserter.queue = &queue;
        effects.inserter.scheduler = scheduler;
        effects.pill = pill;
        effects.recordingBusy = [this] { return busy; };
        effects.microphoneAccess = [this] { return access; };
        effects.sound = server;
        // The script runs before the recogniser is returned or listed, so its holds, errors and
        // words are in place before prepare() can be called. Each new run gets a fresh recogniser
        // with the same script.
        effects.makeRecogniser = [this] {
            auto recogniser = std::make_shared<ScriptedRecogniser>();
            if (script) script(*recogniser);
            recognisers.push_back(recogniser);
            return recogniser;
        };
        effects.makeVoiceDetector = [this] {
            auto detector = std::make_shared<SilentVoiceDetector>();
            detector->prepares = voicePrepares;
            return detector;
        };
        effects.vocabulary = [] { return DictationController::Terms{{"Quillbay", {"quill bay"}}}; };
        // Replaces the first occurrence of the first alias, so "hello quill bay" becomes "hello
        // Quillbay". The fixed 12 ms makes the traced duration predictable.
        effects.correct = [](const pipeline::DictationTranscriber::Finished& finished, std::span<const float>,
                             const DictationController::Terms& terms) {
            pipeline::DictationVocabulary::Corrected corrected{finished.text, false, std::chrono::milliseconds(12)};
            const auto at = corrected.text.find(terms[0].aliases[0]);
            if (at != std::string::npos) corrected.text.replace(at, terms[0].aliases[0].size(), terms[0].text);
            return corrected;
        };
        effects.trace = [this](const std::string& line) { traces.push_back(line); };
        effects.defaults = defaults;
        effects.accessibilityEnabled = [this] { return accessibilityBus; };
        effects.setAccessibilityEnabled = [this](bool on) {
            // The attempt is recorded even when no bus answers, so a test can tell a failed
            // request from none at all.
            accessibilityWrites.push_back(on);
            if (!accessibilityBus) return false;
            accessibilityBus = on;
            return true;
        };
        effects.queue = &queue;
        effects.scheduler = scheduler;
        // Runs last, so it can replace or wrap any effect set above, and before the controller is
        // built from them.
        if (adjust) adjust(effects);
        controller = std::make_unique<DictationController>(effects);
        // Attached before start(), so no change of state can slip past the log.
        controller->onActiveChange = [this](bool active) { activeChanges.push_back(active); };
        controller->start();
    }

    ~ControllerRig() {
        // A finish still blocked on its gate is let go here, before any member is destroyed. A
        // test that leaves a finish hanging on purpose relies on this for its clean-up.
        for (auto& recogniser : recognisers)
            if (recogniser->holdFinish) recogniser->holdFinish->release();
    }

    void modifier(std::uint32_t held, double at) {
        events->send({InputEvent::Kind::modifiersChanged, at, 0, held, 0});
    }
    void doubleTap() {
        // Press and release twice, 0.1 s apart, with timestamps 10.0, 10.1, 10.2 and 10.3 on first
        // use. The clock then moves a full second, so that the next call starts a new double tap
        // and does not continue this one.
        modifier(Modifier::control, clock);
        modifier(0, clock + 0.1);
        modifier(Modifier::control, clock + 0.2);
        modifier(0, clock + 0.3);
        clock += 1;
        queue.runPending();
    }
    // A double tap, and the run listening: audio from now on counts for the silence gate.
    void begin() {
        doubleTap();
        EXPECT_TRUE(pumpUntil([&] { return pill->saw("listening "); }));
    }
    void escape() {
        // Goes through the hotkey grabs and not the event monitor, and the queue is then run so
        // that the handler has finished when this returns.
        grabs->press(XK_Escape, 0);
        queue.runPending();
    }
    bool pumpUntil(const std::function<bool()>& done) { return queue.runUntil(done, 20); }
    // Moves the clock in small steps, letting the main queue catch up after each.
    void elapse(double seconds) {
        // Rounded, since a quotient such as 0.29 / 0.01 can fall just below the whole number and
        // lose a step. Small steps matter because a timer set by queued work must start from the
        // moment that work ran, not from the end of one big jump.
        for (int step = 0; step < int(std::lround(seconds / 0.01)); ++step) {
            scheduler->advance(platform::Scheduler::seconds(0.01));
            queue.runPending();
        }
    }
    // The run has opened the microphone (and has waited for what came before).
    std::size_t stream() {
        // Looks at the newest stream only, so after a change of device this returns the
        // replacement.
        EXPECT_TRUE(pumpUntil([&] { return !server->streams().empty() && server->streams().back().open; }));
        return server->streams().size() - 1;
    }
    ScriptedRecogniser& recogniser() {
        // Waiting here also tells a test that preparation has got as far as making the recogniser,
        // which is needed before moving the clock to measure its delay.
        EXPECT_TRUE(pumpUntil([&] { return !recognisers.empty(); }));
        return *recognisers.back();
    }
    // Audio at 48 kHz in 0.05 s buffers: a tone for speech, zeros for silence.
    void deliver(double seconds, float amplitude, double rate = 48000) {
        // A twentieth of a second: 2400 samples at 48 kHz, 2205 at 44.1 kHz. The rate must match
        // that of the open stream's device.
        const std::size_t buffer = std::size_t(rate / 20);
        const std::size_t index = stream();
        for (int i = 0; i < int(std::lround(seconds * 20)); ++i) {
            std::vector<float> samples(buffer);
            // The phase restarts with each buffer. A test that rebuilds the expected signal has to
            // do the same.
            for (std::size_t n = 0; n < buffer; ++n) samples[n] = amplitude * float(std::sin(0.06 * double(n)));
            EXPECT_TRUE(server->deliver(index, samples, 0));
        }
    }
    // The recogniser has been fed the whole blocks of seconds delivered, less what the
    // resampler's filter still holds.
    bool heard(double seconds) {
        // Blocks are 1600 samples, 0.1 s at 16 kHz, and 100 samples are allowed for the filter.
        // For 1.0 s that is (16000 - 100) / 1600 = 9 blocks, or 0.9 s fed, just enough for a word
        // set at 0.9. The argument is the total since the run began, and must exceed 100 samples'
        // worth or the unsigned subtraction wraps.
        const std::size_t blocks = (std::size_t(seconds * 16000) - 100) / 1600;
        return pumpUntil([&] { return recogniser().fedCount() >= blocks * 1600; });
    }
    bool idle() { return pumpUntil([&] { return !controller->running(); }); }
};

// Both words are in place by 0.9 s, so one second of tone followed by heard(1.0) guarantees that
// the whole phrase is the running text.
void speakHelloWorld(ScriptedRecogniser& recogniser) { recogniser.script = {{0.5, "hello"}, {0.9, "hello world"}}; }

TEST(DictationController, SpeechThenSilencePastesTheCorrectedTextAndHidesThePill) {
    ControllerRig rig;
    rig.script = [](ScriptedRecogniser& r) { r.script = {{0.5, "hello"}, {0.9, "hello quill bay"}}; };
    rig.clipboard->setString("the user's");
    rig.begin();
    EXPECT_EQ(rig.controller->phase(), Phase::listening);
    EXPECT_EQ(rig.grabs->held().size(), 1u);  // Escape
    // The first block refreshes the pill, and the words follow at most every 0.1 s.
    rig.deliver(0.6, 0.1);
    ASSERT_TRUE(rig.heard(0.6));
    EXPECT_EQ(rig.pill->log, (std::vector<std::string>{"listening ", "listening "}));
    // Opens the next refresh slot. The clock then stays put for the following 0.4 s of audio, so
    // only one more refresh fits: it shows "hello", and the longer text that arrives at 0.9 s is
    // not displayed.
    rig.elapse(0.1);
    rig.deliver(0.4, 0.1);
    ASSERT_TRUE(rig.heard(1.0));
    EXPECT_EQ(rig.pill->log, (std::vector<std::string>{"listening ", "listening ", "listening hello"}));
    // Speech of 1.0 s plus 2.2 s of silence makes 3.2 s, a little more than the 3.0 s needed,
    // because the resampler holds back the newest samples.
    rig.deliver(2.2, 0);
    // Typed once the 0.4 s restore has run, with the pill gone 0.2 s later.
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.typed.empty(); }));
    EXPECT_EQ(rig.typed, std::vector<std::string>{"hello Quillbay"});
    EXPECT_EQ(rig.controller->phase(), Phase::typing);
    EXPECT_TRUE(rig.grabs->held().empty());
    EXPECT_EQ(rig.pill->last(), "typing");
    // The run counts as active until the user's clipboard has been restored, which is why it
    // becomes idle only after this step.
    rig.elapse(0.4);
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.clipboard->string(), "the user's");
    EXPECT_EQ(rig.pill->last(), "typing");
    rig.elapse(0.2);
    EXPECT_EQ(rig.pill->last(), "hidden");
    EXPECT_EQ(rig.activeChanges, (std::vector<bool>{true, false}));
    EXPECT_EQ(rig.traces, std::vector<std::string>{"dictation vocabulary boost 12 ms"});
    // Speech ended at 1.0 s; insert falls 2.0 s later, at the block ending at 3.0 s.
    EXPECT_EQ(rig.recognisers[0]->fedCount(), 30u * 1600);
}

TEST(DictationController, ASecondDoubleTapOrEscapeCancelsAndNothingIsTyped) {
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape);
        ControllerRig rig;
        rig.script = speakHelloWorld;
        rig.doubleTap();
        rig.deliver(1.0, 0.1);
        ASSERT_TRUE(rig.heard(1.0));
        escape ? rig.escape() : rig.doubleTap();
        EXPECT_TRUE(rig.idle());
        EXPECT_EQ(rig.pill->last(), "hidden");
        EXPECT_FALSE(rig.server->streams()[0].open);
        EXPECT_TRUE(rig.grabs->held().empty());
        // Longer than the 2 s of silence that would end a live run, so a timer or insert surviving
        // the cancellation would show up here.
        rig.elapse(3);
        EXPECT_TRUE(rig.typed.empty());
        EXPECT_EQ(rig.pill->last(), "hidden");
        EXPECT_EQ(rig.activeChanges, (std::vector<bool>{true, false}));
    }
}

TEST(DictationController, AnOldMessagesTimedHideLeavesANewPillAlone) {
    ControllerRig rig;
    rig.access = Permissions::Access::denied;
    rig.doubleTap();
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.pill->last(), DictationTexts::microphoneUnavailable);
    // The first message is due to be hidden at 1.5 s. The new run starts at 1.0 s and the clock
    // then goes on to 2.0 s, past that moment, while the new pill must stay.
    rig.elapse(1.0);
    rig.access = Permissions::Access::granted;
    rig.doubleTap();
    rig.stream();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.pill->last() == "listening "; }));
    rig.elapse(1.0);
    EXPECT_EQ(rig.pill->last(), "listening ");
    EXPECT_TRUE(rig.controller->running());

    // Alone, a message goes after 1.5 s.
    ControllerRig alone;
    alone.busy = true;
    alone.doubleTap();
    EXPECT_EQ(alone.pill->log, std::vector<std::string>{DictationTexts::recordingInProgress});
    EXPECT_FALSE(alone.controller->running());
    alone.elapse(1.49);
    EXPECT_EQ(alone.pill->log.size(), 1u);
    alone.elapse(0.01);
    EXPECT_EQ(alone.pill->last(), "hidden");
    // A refusal because of a recording happens before the run counts as active, so no change is
    // announced in either direction.
    EXPECT_TRUE(alone.activeChanges.empty());
}

TEST(DictationController, GettingReadyShowsOnlyWhenPreparationTakesLongerThanItsDelay) {
    ControllerRig rig;
    auto hold = std::make_shared<Hold>();
    rig.script = [hold](ScriptedRecogniser& r) { r.holdPrepare = hold; };
    rig.doubleTap();
    // The delay can be measured only once preparation is under way; the clock moves after that,
    // and the pill appears at 0.15 s.
    rig.recogniser();
    rig.elapse(0.14);
    EXPECT_TRUE(rig.pill->log.empty());
    rig.elapse(0.01);
    EXPECT_EQ(rig.pill->log, std::vector<std::string>{"getting ready"});
    hold->release();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.pill->last() == "listening "; }));
}

// A recogniser whose models no backend here runs: "Getting ready…", then the pill says the
// model is not ready and why, with the reason traced once; the clipboard is never written,
// and the next double tap tries again.
TEST(DictationController, ARecogniserThatCannotPrepareSaysSoAndTheNextDoubleTapTriesAgain) {
    ControllerRig rig;
    auto hold = std::make_shared<Hold>();
    const platform::ModelError unsupported(platform::ModelError::Case::unsupportedBundle, "/models/encoder.mlmodelc");
    rig.script = [&](ScriptedRecogniser& r) {
        r.holdPrepare = hold;
        r.prepareError = std::make_exception_ptr(unsupported);
    };
    rig.clipboard->setString("the user's");
    // Taken after the rig's own write, so any later difference would come from the controller.
    const long changes = rig.clipboard->changeCount();
    rig.doubleTap();
    rig.recogniser();
    rig.elapse(0.2);
    EXPECT_EQ(rig.pill->log, std::vector<std::string>{"getting ready"});
    hold->release();
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.pill->last(), std::string("Dictation model not ready: ") + unsupported.what());
    EXPECT_EQ(rig.traces, std::vector<std::string>{std::string("dictation transcriber not ready: ") + unsupported.what()});
    EXPECT_EQ(rig.clipboard->changeCount(), changes);
    EXPECT_TRUE(rig.typed.empty());
    for (const auto& stream : rig.server->streams()) EXPECT_FALSE(stream.open);

    // Lets the first message run out. The gate is already open for the second attempt, so that one
    // fails straight away, with a recogniser and a trace of its own.
    rig.elapse(1.5);
    rig.doubleTap();
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.recognisers.size(), 2u);
    EXPECT_EQ(rig.traces.size(), 2u);
    EXPECT_EQ(rig.clipboard->changeCount(), changes);
}

// While the preparation hangs (a hub that does not answer), a second double tap or Escape
// takes the pill away at once.
TEST(DictationController, ASecondDoubleTapOrEscapeDuringGettingReadyCancelsAtOnce) {
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape);
        ControllerRig rig;
        auto hold = std::make_shared<Hold>();
        rig.script = [hold](ScriptedRecogniser& r) { r.holdPrepare = hold; };
        rig.doubleTap();
        rig.recogniser();
        rig.elapse(0.2);
        ASSERT_EQ(rig.pill->last(), "getting ready");
        // Preparation is still blocked at this point, so the pill can disappear only if cancelling
        // does not wait for it.
        escape ? rig.escape() : rig.doubleTap();
        EXPECT_EQ(rig.pill->last(), "hidden");
        for (const auto& stream : rig.server->streams()) EXPECT_FALSE(stream.open);
        EXPECT_TRUE(rig.grabs->held().empty());
        // Preparation now completes for a run that was already cancelled. Its late result must
        // neither bring the pill back nor type anything.
        hold->release();
        EXPECT_TRUE(rig.idle());
        rig.elapse(3);
        EXPECT_EQ(rig.pill->last(), "hidden");
        EXPECT_TRUE(rig.typed.empty());
    }
}

// The pill gives the reason the model is not ready in one line: a download's error, the
// models missing, the first line of a longer text, at most 100 characters.
TEST(DictationController, AModelThatIsNotReadySaysWhyInOneLine) {
    // 61 letters and 30 two-byte ones: the 100th byte is the second of an "é".
    std::string accents;
    for (int i = 0; i < 30; ++i) accents += "\u00e9";
    std::string cutAccents;
    // Nineteen fit: 61 + 19 * 2 = 99 bytes. A twentieth would reach byte 101, so it is dropped
    // whole rather than split, and the ellipsis follows.
    for (int i = 0; i < 19; ++i) cutAccents += "\u00e9";
    const std::string letters(61, 'a');
    struct Case {
        const char* name;
        std::string reason;
        std::string shown;
    };
    // The limit applies to the reason alone, not to the prefix in front of it. The first reason
    // has 83 characters and is shown unchanged.
    const std::vector<Case> cases = {
        {"a download that failed", "The server's host name could not be found. (Could not resolve host: huggingface.co)",
         "Dictation model not ready: The server's host name could not be found. (Could not resolve host: huggingface.co)"},
        {"two lines", "required models missing\nsee the log", "Dictation model not ready: required models missing"},
        {"a long reason, cut between characters", letters + accents,
         "Dictation model not ready: " + letters + cutAccents + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.script = [&](ScriptedRecogniser& r) { r.prepareError = std::make_exception_ptr(std::runtime_error(c.reason)); };
        rig.doubleTap();
        EXPECT_TRUE(rig.idle());
        EXPECT_EQ(rig.pill->last(), c.shown);
    }
}

TEST(DictationController, StartFailuresShowTheirMessage) {
    struct Case {
        const char* name;
        std::function<void(ControllerRig&)> arrange;
        const char* message;
    };
    // Each entry spoils one precondition before the double tap. Whichever it is, the run must end
    // by itself with its message, nothing typed and no microphone left open.
    const std::vector<Case> cases = {
        {"microphone denied", [](ControllerRig& r) { r.access = Permissions::Access::denied; },
         DictationTexts::microphoneUnavailable},
        {"microphone fails to start", [](ControllerRig& r) { r.server->failNextOpen("busy"); },
         DictationTexts::microphoneUnavailable},
        {"recogniser fails to prepare", [](ControllerRig& r) { r.script = [](ScriptedRecogniser& s) { s.prepares = false; }; },
         "Dictation model not ready: the recogniser did not prepare"},
        {"password field", [](ControllerRig& r) { r.focused->roleName = CaretLocator::passwordRole; },
         DictationTexts::passwordField},
        {"recording in progress", [](ControllerRig& r) { r.busy = true; }, DictationTexts::recordingInProgress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        c.arrange(rig);
        rig.doubleTap();
        EXPECT_TRUE(rig.idle());
        EXPECT_EQ(rig.pill->last(), c.message);
        EXPECT_TRUE(rig.typed.empty());
        for (const auto& stream : rig.server->streams()) EXPECT_FALSE(stream.open);
    }
}

TEST(DictationController, NoSpeechUntilTheGateGivesUp) {
    ControllerRig rig;
    rig.voicePrepares = false;  // goes on without voice activity
    rig.begin();
    // The scheduler never moves in this test, so the limit is measured in audio. After 4.9 s the
    // run goes on; with 5.1 s delivered, (81600 - 100) / 1600 = 50 blocks have been fed, which is
    // 5.0 s, and the gate gives up.
    rig.deliver(4.9, 0);
    ASSERT_TRUE(rig.heard(4.9));
    EXPECT_TRUE(rig.controller->running());
    rig.deliver(0.2, 0);
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.pill->last(), DictationTexts::didntCatchThat);
    EXPECT_TRUE(rig.typed.empty());
}

TEST(DictationController, AMicrophoneThatNeverDeliversIsUnavailableAfterFiveSeconds) {
    ControllerRig rig;
    rig.doubleTap();
    // The stream must be open before the clock moves, as no audio will arrive and only the timer
    // can end this run.
    rig.stream();
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.pill->last() == "listening "; }));
    rig.elapse(4.9);
    EXPECT_TRUE(rig.controller->running());
    rig.elapse(0.1);
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.pill->log.back(), DictationTexts::microphoneUnavailable);
    EXPECT_FALSE(rig.server->streams()[0].open);
    // The message stays up for its 1.5 s.
    rig.elapse(1.49);
    EXPECT_EQ(rig.pill->last(), DictationTexts::microphoneUnavailable);
    rig.elapse(0.01);
    EXPECT_EQ(rig.pill->last(), "hidden");
}

TEST(DictationController, AMicrophoneThatStopsAfterWordsPastesThemAfterTwoSeconds) {
    ControllerRig rig;
    rig.script = speakHelloWorld;
    rig.begin();
    rig.deliver(1.0, 0.1);
    ASSERT_TRUE(rig.heard(1.0));
    rig.elapse(0.1);  // the watchdog's tick that sees the last samples
    // Counting from the tick that last saw samples, this reaches 1.9 s, still short of the limit;
    // the next 0.1 s completes the two seconds.
    rig.elapse(1.9);
    EXPECT_TRUE(rig.typed.empty());
    EXPECT_FALSE(rig.grabs->held().empty());
    rig.elapse(0.1);
    EXPECT_TRUE(rig.grabs->held().empty());
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.typed.empty(); }));
    EXPECT_EQ(rig.typed, std::vector<std::string>{"hello world"});

    // Without a word heard, the same silence is an unavailable microphone.
    ControllerRig quiet;
    quiet.begin();
    quiet.deliver(0.5, 0);
    ASSERT_TRUE(quiet.heard(0.5));
    quiet.elapse(0.1);
    quiet.elapse(1.9);
    EXPECT_TRUE(quiet.controller->running());
    quiet.elapse(0.1);
    EXPECT_TRUE(quiet.idle());
    EXPECT_EQ(quiet.pill->last(), DictationTexts::microphoneUnavailable);
}

TEST(DictationController, AMicrophoneStreamThatEndsBeforeAnyWordIsUnavailable) {
    ControllerRig rig;
    rig.doubleTap();
    rig.deliver(0.5, 0);
    ASSERT_TRUE(rig.heard(0.5));
    // The clock has not moved, so it is the end of the stream that stops the run and not the
    // watchdog.
    rig.server->removeSource("mic");
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.pill->last(), DictationTexts::microphoneUnavailable);
}

TEST(DictationController, SpeakingPastTheCapPastesWhatWasHeard) {
    ControllerRig rig;
    rig.voicePrepares = false;
    rig.script = [](ScriptedRecogniser& r) {
        // One word a second, including one past the cap, so the pasted text shows exactly where
        // listening stopped: "word 121" would mean the audio overran.
        for (int second = 1; second <= 121; ++second)
            r.script.push_back({double(second), "word " + std::to_string(second)});
    };
    rig.begin();
    // The tone never pauses, so the silence gate cannot end the run first. The cap falls at 120 s,
    // which is 1200 blocks of 0.1 s.
    rig.deliver(121, 0.1);
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.typed.empty(); }));
    EXPECT_EQ(rig.typed, std::vector<std::string>{"word 120"});
    EXPECT_EQ(rig.recognisers[0]->fedCount(), 1200u * 1600);
}

TEST(DictationController, ARateChangeKeepsTheBlocksContinuous) {
    ControllerRig rig;
    rig.doubleTap();
    rig.deliver(1.0, 0.1);
    ASSERT_TRUE(rig.heard(1.0));
    rig.server->setDefaultSource("usb");
    // Changing the default source opens a second stream instead of altering the first, so the test
    // waits for that one before delivering at the new rate.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.server->streams().size() == 2 && rig.server->streams()[1].open; }));
    rig.queue.runFor(0.05);  // the restart's rate reaches the feed
    rig.deliver(1.0, 0.1, 44100);

    // Each stretch resampled whole at once, as deliver() made it.
    auto stretch = [](double rate) {
        // Must mirror deliver() exactly, with the same buffer length, amplitude and restarting
        // phase, because the samples are compared for equality without a tolerance.
        const std::size_t buffer = std::size_t(rate / 20);
        std::vector<float> whole;
        for (int i = 0; i < 20; ++i)
            for (std::size_t n = 0; n < buffer; ++n) whole.push_back(0.1f * float(std::sin(0.06 * double(n))));
        return pipeline::StreamResampler(rate, 16000).convert(whole);
    };
    const std::vector<float> first = stretch(48000), second = stretch(44100);
    // Each stretch loses at most the 0.1 s its filter holds back and the last part block.
    const std::size_t least = (first.size() + second.size() - 3 * 1600) / 1600 * 1600;
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.recogniser().fedCount() >= least; }));
    // More than the minimum may still be on its way, so the queue runs a little longer before the
    // samples are copied.
    rig.queue.runFor(0.05);
    const std::vector<float> fed = rig.recogniser().samples();
    ASSERT_EQ(fed.size() % 1600, 0u);

    // The blocks are the first stretch up to where its resampler was dropped, then the
    // second from its start: no sample lost or repeated at a chunk or block edge.
    std::optional<std::size_t> split;
    // The first resampler may have been dropped up to 1600 samples before its end, so each cut in
    // that range is tried until one fits.
    for (std::size_t n = first.size() >= 1600 ? first.size() - 1600 : 0; n <= first.size() && !split; ++n) {
        // Skips cuts that would read past the end of the fed samples or of the second stretch,
        // which keeps both comparisons below within bounds.
        if (n > fed.size() || fed.size() - n > second.size()) continue;
        if (std::equal(fed.begin(), fed.begin() + std::ptrdiff_t(n), first.begin()) &&
            std::equal(fed.begin() + std::ptrdiff_t(n), fed.end(), second.begin()))
            split = n;
    }
    EXPECT_TRUE(split) << fed.size() << " samples fed of " << first.size() << " + " << second.size();
}

TEST(DictationController, EscapeWhileFinishingTypesNothingAndDuringThePasteIsIgnored) {
    ControllerRig rig;
    auto hold = std::make_shared<Hold>();
    rig.script = [hold](ScriptedRecogniser& r) {
        speakHelloWorld(r);
        r.holdFinish = hold;
    };
    rig.doubleTap();
    rig.deliver(1.0, 0.1);
    rig.deliver(2.1, 0);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.pill->last() == "typing"; }));
    // The pill already says "typing" while the phase is still listening: the text is being
    // finished, nothing has been pasted, and Escape can still cancel.
    EXPECT_EQ(rig.controller->phase(), Phase::listening);
    rig.escape();
    hold->release();
    EXPECT_TRUE(rig.idle());
    EXPECT_EQ(rig.pill->last(), "hidden");
    rig.elapse(1);
    EXPECT_TRUE(rig.typed.empty());

    ControllerRig pasting;
    pasting.script = speakHelloWorld;
    pasting.doubleTap();
    pasting.deliver(1.0, 0.1);
    // With 3.1 s delivered, (49600 - 100) / 1600 = 30 blocks are fed. That is 3.0 s, 2.0 s after
    // the speech ended, so the run moves on to finishing.
    pasting.deliver(2.1, 0);
    ASSERT_TRUE(pasting.pumpUntil([&] { return !pasting.typed.empty(); }));
    EXPECT_EQ(pasting.controller->phase(), Phase::typing);
    pasting.escape();
    pasting.doubleTap();
    // Switching dictation off stops the monitor at once, but the paste in progress carries on.
    // Breaking it off here would leave the dictated text on the user's clipboard.
    pasting.defaults->setBool(DictationController::enabledKey, false);
    pasting.queue.runPending();
    EXPECT_FALSE(pasting.controller->monitor().watching());
    pasting.elapse(0.4);
    EXPECT_TRUE(pasting.idle());
    EXPECT_EQ(pasting.pill->last(), "typing");
    EXPECT_EQ(pasting.clipboard->changeCount(), 2);  // the text, then the user's (no) items back
    EXPECT_EQ(pasting.typed.size(), 1u);
}

TEST(DictationController, ARecordingThatStartsCancelsSilently) {
    for (bool duringSilence : {false, true}) {
        SCOPED_TRACE(duringSilence);
        ControllerRig rig;
        rig.script = speakHelloWorld;
        rig.doubleTap();
        rig.deliver(1.0, 0.1);
        ASSERT_TRUE(rig.heard(1.0));
        rig.busy = true;
        // The next block, or the watchdog when no block comes.
        duringSilence ? rig.elapse(0.1) : rig.deliver(0.1, 0.1);
        EXPECT_TRUE(rig.idle());
        EXPECT_EQ(rig.pill->last(), "hidden");
        rig.elapse(3);
        EXPECT_TRUE(rig.typed.empty());
        EXPECT_FALSE(rig.pill->saw(DictationTexts::microphoneUnavailable));
        EXPECT_FALSE(rig.pill->saw(DictationTexts::recordingInProgress));
    }
}

TEST(DictationController, AFinishThatHangsIsCutAtSixSecondsAndTheRunningTextPasted) {
    ControllerRig rig;
    rig.script = [](ScriptedRecogniser& r) {
        speakHelloWorld(r);
        // Nobody in this test opens the gate; the rig's destructor does. The text pasted can
        // therefore only be the running text, never a result of finish().
        r.holdFinish = std::make_shared<Hold>();
    };
    rig.doubleTap();
    rig.deliver(1.0, 0.1);
    rig.deliver(2.1, 0);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.pill->last() == "typing"; }));
    // Brackets the limit: 5.98 s is still too early, and the next 0.04 s brings the clock to 6.02
    // s.
    rig.elapse(5.98);
    EXPECT_TRUE(rig.typed.empty());
    rig.elapse(0.04);
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.typed.empty(); }));
    EXPECT_EQ(rig.typed, std::vector<std::string>{"hello world"});
}

TEST(DictationController, TheFinalTextIsPastedAndRefusalsAtPasteTimeShowTheirMessage) {
    struct Case {
        const char* name;
        std::optional<std::string> finalText;
        std::function<void(ControllerRig&)> duringRun;
        std::vector<std::string> typed;
        std::string pill;
    };
    // The last two entries change the surroundings after the run has started, so they pass the
    // checks at the start and must be caught again just before pasting. Losing trust hides the
    // pill without a message.
    const std::vector<Case> cases = {
        {"final text", "Hello, world.", {}, {"Hello, world."}, "typing"},
        {"no text", "", {}, {}, DictationTexts::didntCatchThat},
        {"password field by now", std::nullopt,
         [](ControllerRig& r) { r.focused->roleName = CaretLocator::passwordRole; }, {}, DictationTexts::passwordField},
        {"not trusted by now", std::nullopt, [](ControllerRig& r) { r.trusted = false; }, {}, "hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig;
        rig.script = [&c](ScriptedRecogniser& r) {
            speakHelloWorld(r);
            r.finalText = c.finalText;
        };
        rig.doubleTap();
        if (c.duringRun) c.duringRun(rig);
        rig.deliver(1.0, 0.1);
        rig.deliver(2.1, 0);
        // Some cases type and others end without typing, so either outcome ends the wait.
        ASSERT_TRUE(rig.pumpUntil([&] { return !rig.typed.empty() || !rig.controller->running(); }));
        // Long enough for the clipboard to be restored, yet short of the further 0.2 s after which
        // the "typing" pill goes and of the 1.5 s a message lasts.
        rig.elapse(0.4);
        EXPECT_TRUE(rig.idle());
        EXPECT_EQ(rig.typed, c.typed);
        EXPECT_EQ(rig.pill->last(), c.pill);
    }
}

TEST(DictationController, TheEnabledSettingStartsAndStopsDictation) {
    ControllerRig rig;
    EXPECT_TRUE(rig.controller->monitor().watching());
    rig.script = speakHelloWorld;
    rig.doubleTap();
    rig.deliver(1.0, 0.1);
    ASSERT_TRUE(rig.heard(1.0));
    rig.defaults->setBool(DictationController::enabledKey, false);
    EXPECT_TRUE(rig.idle());
    EXPECT_FALSE(rig.controller->monitor().watching());
    EXPECT_EQ(rig.pill->last(), "hidden");
    // With the monitor stopped, the same gesture no longer starts a run.
    rig.doubleTap();
    EXPECT_FALSE(rig.controller->running());

    // Anything but a boolean counts as on; 0 is a number, not false.
    for (const auto& value : {platform::JsonValue::string("no"), platform::JsonValue::integer(0)}) {
        rig.defaults->set(DictationController::enabledKey, value);
        rig.queue.runPending();
        EXPECT_TRUE(rig.controller->enabled());
        EXPECT_TRUE(rig.controller->monitor().watching());
    }
    // With no value stored, dictation is on.
    rig.defaults->remove(DictationController::enabledKey);
    rig.queue.runPending();
    EXPECT_TRUE(rig.controller->enabled());
    rig.doubleTap();
    EXPECT_TRUE(rig.controller->running());
}

// While dictation is on, the accessibility bus is on, so that applications export the
// fields and carets it reads; when dictation goes off (or Quillbay ends) the bus is as it was.
TEST(DictationController, WhileOnTheAccessibilityBusIsOnAndAfterwardsAsItWas) {
    struct Case {
        const char* name;
        std::optional<bool> before;
        std::vector<bool> writesWhileOn;  // made by start-up
        std::optional<bool> whileOn;
        std::vector<bool> writesAfterOff;  // all of them once the setting went off
        std::optional<bool> afterOff;
    };
    // The controller restores only what it changed itself. A bus that was already on gets no write
    // at all, and a write that failed leaves nothing to undo, so no false follows it.
    const std::vector<Case> cases = {
        {"off before: on while dictation is on, off again after", false, {true}, true, {true, false}, false},
        {"on before (a screen reader): left on and untouched", true, {}, true, {}, true},
        {"no bus: asked once, nothing to put back", std::nullopt, {true}, std::nullopt, {true}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig rig(c.before);
        EXPECT_EQ(rig.accessibilityWrites, c.writesWhileOn);
        EXPECT_EQ(rig.accessibilityBus, c.whileOn);
        rig.defaults->setBool(DictationController::enabledKey, false);
        rig.queue.runPending();
        EXPECT_EQ(rig.accessibilityWrites, c.writesAfterOff);
        EXPECT_EQ(rig.accessibilityBus, c.afterOff);
    }
    // Switched on by dictation, the bus goes back off when the controller goes.
    std::vector<bool> writes;
    {
        ControllerRig rig(false);
        rig.controller.reset();
        // Copied out before the rig goes, so that the result can be checked after the block.
        writes = rig.accessibilityWrites;
    }
    EXPECT_EQ(writes, (std::vector<bool>{true, false}));
}

// Switching the bus on may first have to start its services: in the background, the start
// does not wait for it, and the switch still goes back off when the controller goes.
TEST(DictationController, InTheBackgroundTheAccessibilitySwitchNeverHoldsTheStart) {
    // Declared before the releaser and the rig, because both use these from other threads and must
    // be gone before they are destroyed.
    std::mutex lock;
    std::condition_variable changed;
    bool looked = false, released = false;
    // Lets the switch go once the test has looked, or after a while when the start waits for it.
    std::jthread releaser([&] {
        std::unique_lock guard(lock);
        // The time limit prevents a deadlock. If the start waited for the switch, the test could
        // never set looked; after 2 s the gate opens anyway, and the check that released is still
        // false then fails instead of hanging.
        changed.wait_for(guard, std::chrono::seconds(2), [&] { return looked; });
        released = true;
        changed.notify_all();
    });
    ControllerRig rig(false, [&](DictationController::Effects& effects) {
        effects.switchesAccessibilityInBackground = true;
        // The rig's own function is copied into the capture before the assignment replaces it, so
        // the wrapper can still call it once the gate opens.
        effects.setAccessibilityEnabled = [set = effects.setAccessibilityEnabled, &lock, &changed, &released](bool on) {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return released; });
            // Dropped before the real switch is made, so the mutex guards only the two flags and
            // is not held during the call.
            guard.unlock();
            return set(on);
        };
    });
    {
        std::lock_guard guard(lock);
        // Under the lock, a false flag means the wrapper cannot have got past its wait, so the
        // write list must still be empty although the controller has started.
        EXPECT_FALSE(released);
        EXPECT_TRUE(rig.accessibilityWrites.empty());
        looked = true;
    }
    changed.notify_all();
    // Destroying the controller must let the pending switch-on complete before switching off
    // again, so both writes are present, in order, as soon as this returns.
    rig.controller.reset();
    EXPECT_EQ(rig.accessibilityWrites, (std::vector<bool>{true, false}));
    EXPECT_EQ(rig.accessibilityBus, false);
}

}  // namespace
}  // namespace quillbay::dictation
