/*
 * A double tap spawns dictation(), which puts a watchdog beside run() and resets the run's state
 * once run() returns. Within run(), samples go from the microphone's callbacks into a feed, are
 * resampled and cut into blocks, and a block passes the recogniser, the voice detector and the
 * silence gate before the next is taken. Blocking work goes into jobs the coroutine awaits, so
 * cancellation has to be checked again after an await. Cancelling sets flags, stops the capture
 * and hides the pill; the run then unwinds by itself at its next check.
 */
#include "quillbay/dictation/model/dictation-controller.hpp"

#include <cmath>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "dictation/silence-gate.hpp"
#include "pipeline/stream-resampler.hpp"
#include "platform/accessibility/screen-reader.hpp"
#include "platform/concurrency/serial-executor.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/dictation/model/caret-locator.hpp"
#include "quillbay/dictation/model/dictation-texts.hpp"
#include "quillbay/program/trace.hpp"
#include "quillbay/recording/model/meter-level.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/store/quill-store.hpp"

namespace quillbay::dictation {
namespace {

using ::dictation::Anchor;
using ::dictation::SilenceGate;
using platform::CancellationSource;
using platform::CancellationToken;
using platform::Job;
using platform::MainTask;
using platform::Scheduler;
using platform::Sleep;
using pipeline::DictationVocabulary::Corrected;
using Decisions = std::vector<pipeline::DictationVoiceActivity::Decision>;

// The last count user-perceived characters of text.
std::string lastCharacters(const std::string& text, std::size_t count) {
    const auto clusters = platform::graphemeClusters(text);
    if (clusters.size() <= count) return text;
    // The clusters point into text itself, so the pointer difference is a byte offset: with 45
    // clusters and a count of 40, the tail starts at cluster 5.
    return text.substr(std::size_t(clusters[clusters.size() - count].data() - text.data()));
}

// The first line of a reason, at most 100 characters (cut at a character's start).
std::string oneLine(const std::string& reason) {
    std::string line = reason.substr(0, reason.find('\n'));
    constexpr std::size_t limit = 100;
    if (line.size() <= limit) return line;
    // The limit counts bytes, so the cut steps back over UTF-8 continuation bytes. With a
    // three-byte character in bytes 98 to 100, it moves from 100 to 98 and the whole character is
    // dropped.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut) + "\u2026";
}

// The block must not be empty, as the sum is divided by its size. Summing in double keeps the
// rounding error of many small squares low.
float rootMeanSquare(std::span<const float> block) {
    double sum = 0;
    for (float sample : block) sum += double(sample) * sample;
    return float(std::sqrt(sum / double(block.size())));
}

// Where a finish that may hang leaves its result.
struct FinishBox {
    // Held by the finishing thread to write and by the main thread to read; finished stays empty
    // until the recogniser has returned.
    std::mutex lock;
    std::optional<pipeline::DictationTranscriber::Finished> finished;
};

}  // namespace

// Leaves pill null. It has to be set before a controller uses these effects, since show() and
// hideNow() dereference it without a check.
DictationController::Effects DictationController::Effects::live(const std::shared_ptr<Session>& session) {
    Effects live;
    live.monitor = DictationMonitor::Effects::live();
    live.inserter = TextInserter::Effects::live();
    // Held weakly, so that the controller does not keep the session alive; a session that is gone
    // counts as not busy.
    std::weak_ptr<Session> weak = session;
    live.recordingBusy = [weak] {
        auto session = weak.lock();
        if (!session) return false;
        using Kind = Session::Phase::Kind;
        const Kind kind = session->phase.get().kind;
        return kind == Kind::requesting || kind == Kind::recording || kind == Kind::saving;
    };
    live.microphoneAccess = [] { return Permissions::requestMicrophone(); };
    live.sound = platform::SoundServer::shared();
    live.makeRecogniser = [] { return DictationRecogniser::live(); };
    live.makeVoiceDetector = [] { return DictationVoiceDetector::live(voiceEnter, voiceStay); };
    live.vocabulary = [] { return tarnwick::Vocabulary::load(QuillStore::resolve().root, 1); };
    live.correct = [](const Finished& finished, std::span<const float> samples, const Terms& terms) {
        return pipeline::DictationVocabulary::correct(finished, samples, terms);
    };
    live.trace = [](const std::string& line) { program::Trace::log([&line] { return line; }); };
    live.defaults = platform::UserDefaults::standard();
    live.accessibilityEnabled = platform::accessibilityBusEnabled;
    live.setAccessibilityEnabled = platform::setAccessibilityBusEnabled;
    live.switchesAccessibilityInBackground = true;
    live.queue = &platform::MainQueue::shared();
    live.scheduler = Scheduler::shared();
    return live;
}

// effects_ is declared before the monitor and the inserter, so it is already filled when they are
// built from its parts.
DictationController::DictationController(Effects effects)
    : effects_(std::move(effects)), monitor_(effects_.monitor), inserter_(effects_.inserter) {
    if (effects_.switchesAccessibilityInBackground) accessibilitySwitch_ = std::make_unique<platform::SerialExecutor>();
}

// Asks for the bus to be switched back while the effects and the executor still exist.
DictationController::~DictationController() { exportTrees(false); }

bool DictationController::enabled() const {
    if (!effects_.defaults) return true;
    const auto value = effects_.defaults->object(enabledKey);
    // A value of another kind is ignored, not converted: a stored string "false" leaves dictation
    // on.
    if (value && value->kind() == platform::JsonValue::Kind::boolean) return value->asBool();
    return true;
}

void DictationController::start() {
    // The handlers are in place before followEnabled() may start the monitor.
    monitor_.onDoubleTap = [this] { doubleTapped(); };
    monitor_.onEscape = [this] { cancel(); };
    followEnabled();
    if (!effects_.defaults) return;
    // Changes arrive on the thread that made them; they are followed on the main thread.
    enabledObserver_ = effects_.defaults->observe([this, queue = effects_.queue, alive = std::weak_ptr<bool>(alive_)] {
        // The job may run after the controller is gone. alive_ goes with the controller, so the
        // weak pointer is then empty and this is not touched.
        queue->post([this, alive] {
            if (alive.lock()) followEnabled();
        });
    });
}

void DictationController::followEnabled() {
    if (enabled()) {
        monitor_.start();
    } else {
        // Ends a run that is listening; a paste already under way is left to complete, because
        // cancel() ignores the typing phase.
        cancel();
        monitor_.stop();
    }
    exportTrees(enabled());
}

void DictationController::exportTrees(bool on) {
    if (!effects_.accessibilityEnabled || !effects_.setAccessibilityEnabled) return;
    // With an executor, a call from another thread posts itself and returns; the second pass, on
    // the executor, does the work. switchedAccessibilityOn_ is thus read and written on that one
    // thread, in the order of the requests.
    if (accessibilitySwitch_ && !accessibilitySwitch_->isCurrent()) {
        accessibilitySwitch_->post([this, on] { exportTrees(on); });
        return;
    }
    // No answer from the bus also differs from true, so switching is tried then too. The flag is
    // set only when the bus took the value, so after a failure the next call with on tries again.
    if (on && !switchedAccessibilityOn_) {
        // Left alone when it is on already: someone else wants it so.
        if (effects_.accessibilityEnabled() != true && effects_.setAccessibilityEnabled(true)) switchedAccessibilityOn_ = true;
    } else if (!on && switchedAccessibilityOn_) {
        effects_.setAccessibilityEnabled(false);
        switchedAccessibilityOn_ = false;
    }
}

void DictationController::doubleTapped() {
    if (!enabled()) return;
    // A second double tap cancels the run, except during the paste. Neither case starts a new run:
    // that has to wait until dictation() has cleared active_.
    if (active_) {
        if (phase_ != Phase::typing) cancel();
        return;
    }
    // Read once, before any pill is shown; the run's later pills use the same place even if the
    // caret moves.
    const Anchor anchor = CaretLocator::anchor(effects_.inserter.locator);
    if (effects_.recordingBusy()) return showMessage(DictationTexts::recordingInProgress, anchor);
    if (inserter_.intoPasswordField()) return showMessage(DictationTexts::passwordField, anchor);

    // Left over from the run before. They must be reset before the spawn, because the run and its
    // watchdog read them.
    cancelled_ = false;
    micWentSilent_ = false;
    wordsHeard_ = 0;
    setPhase(Phase::listening);
    monitor_.setDictating(true);
    active_.emplace();
    tasks_.spawn(dictation(anchor, active_->token()));
}

// Leaves active_ and phase_ as they are; dictation() resets them when the run has unwound. During
// typing it does nothing, so a paste is not broken off halfway.
void DictationController::cancel() {
    if (!active_ || phase_ == Phase::typing) return;
    cancelled_ = true;
    active_->cancel();
    monitor_.setDictating(false);
    // Ends the stream, so that a run waiting for the next chunk wakes and sees the flags.
    if (capture_) capture_->stop();
    hideNow();
}

// Reports only changes between idle and not idle, so listening to typing is silent. phase_ is
// already new when the callback runs.
void DictationController::setPhase(Phase phase) {
    const bool wasActive = phase_ != Phase::idle;
    phase_ = phase;
    const bool active = phase_ != Phase::idle;
    if (active != wasActive && onActiveChange) onActiveChange(active);
}

void DictationController::show(const PillState& state, const Anchor& anchor) {
    // Voids a hide that was scheduled for an earlier pill.
    ++pillToken_;
    effects_.pill->show(state, anchor);
}

void DictationController::showMessage(const std::string& message, const Anchor& anchor) {
    show(PillState::message(message), anchor);
    // show() has just raised the counter, so the hide carries this message's number. If that is 7
    // and another pill makes it 8 within 1.5 s, the hide does nothing.
    tasks_.spawn(hide(messageHide, pillToken_));
}

void DictationController::hideNow() {
    ++pillToken_;
    effects_.pill->hide();
}

bool DictationController::stopRequested(const CancellationToken& token) const {
    // Both are needed: the block loop sets cancelled_ alone when a recording starts, while sleeps
    // and the bounded finish can watch only the token.
    return cancelled_ || token.isCancelled();
}

void DictationController::exitEarly() {
    // cancel() may have stopped it already and dictation() stops it again, so stop() has to bear
    // repeated calls.
    if (capture_) capture_->stop();
    // A silent microphone's message stays up for its time.
    if (!micWentSilent_) hideNow();
}

MainTask DictationController::dictation(Anchor anchor, CancellationToken token) {
    // The watchdog has its own source, as it must end with the run however the run ends, not just
    // on a cancel.
    CancellationSource watchdog;
    tasks_.spawn(watch(watchdog.token()));
    co_await run(anchor, token);
    watchdog.cancel();
    // Covers the returns of run() that did not stop the capture. From here to the end nothing is
    // awaited, so no double tap on the main thread can see a half-reset state.
    if (capture_) capture_->stop();
    capture_.reset();
    monitor_.setDictating(false);
    setPhase(Phase::idle);
    active_.reset();
}

MainTask DictationController::run(Anchor anchor, CancellationToken token) {
    platform::MainQueue& queue = *effects_.queue;
    Scheduler& clock = *effects_.scheduler;

    Job<Permissions::Access> asking(queue, effects_.microphoneAccess);
    if (co_await asking != Permissions::Access::granted) {
        showMessage(DictationTexts::microphoneUnavailable, anchor);
        co_return;
    }
    // The user may have cancelled while the access question was open; the microphone is then not
    // opened.
    if (stopRequested(token)) co_return exitEarly();

    auto feed = std::make_shared<MicFeed>(queue);
    auto mic = std::make_unique<MicSource>(effects_.sound, queue);
    // The callbacks hold the feed and nothing of the controller, so a late one has valid memory to
    // write to.
    mic->onSamples = [feed](std::vector<float> samples, std::optional<double>) { feed->yield(std::move(samples)); };
    mic->onRestarted = [feed](MicSource::Started started) { feed->setRate(started.sampleRate); };
    mic->onStopped = [feed](const std::string&) { feed->finish(); };
    MicSource::Started started;
    try {
        started = mic->start();
    } catch (const std::exception&) {
        showMessage(DictationTexts::microphoneUnavailable, anchor);
        co_return;
    }
    feed->setRate(started.sampleRate);
    // Capture begins before the vocabulary and the models are loaded, so words spoken meanwhile
    // wait in the feed. Setting capture_ also lets the watchdog begin to check for samples.
    capture_ = std::make_shared<Capture>(anchor, std::move(mic), feed, clock.now());
    if (stopRequested(token)) co_return exitEarly();

    // Loaded anew in each run, so a changed vocabulary counts from the next dictation on.
    Job<Terms> loading(queue, effects_.vocabulary);
    const Terms terms = co_await loading;
    std::shared_ptr<DictationRecogniser> recogniser = effects_.makeRecogniser();
    std::shared_ptr<DictationVoiceDetector> voice = effects_.makeVoiceDetector();

    CancellationSource ready;
    tasks_.spawn(showWhenSlow(anchor, ready.token()));
    std::optional<std::string> notReady;
    bool voiceReady = false;
    {
        // Why the recogniser could not prepare (a model no backend here runs, a download
        // that failed), or none when it is ready.
        Job<std::optional<std::string>> preparing(queue, [recogniser]() -> std::optional<std::string> {
            // The failure leaves the job as a value: no text means ready, and a text is the reason
            // to trace and show.
            try {
                if (recogniser->prepare()) return std::nullopt;
                return "the recogniser did not prepare";
            } catch (const std::exception& error) {
                return error.what();
            }
        });
        Job<bool> preparingVoice(queue, [voice] { return voice->prepare(); });
        notReady = co_await preparing;
        // A voice detector that is not ready does not end the run; the gate then goes by levels
        // and words alone.
        voiceReady = co_await preparingVoice;
    }
    // Must come before the next pill, or a late "getting ready" could cover it.
    ready.cancel();
    if (stopRequested(token)) co_return exitEarly();
    if (notReady) {
        capture_->stop();
        if (effects_.trace) effects_.trace("dictation transcriber not ready: " + *notReady);
        // Said where the user dictates, or they would only speak again.
        showMessage(DictationTexts::modelNotReady + oneLine(*notReady), anchor);
        co_return;
    }

    show(PillState::listening(0, ""), anchor);
    // The gate is given the audio captured so far in seconds. Samples counted without a rate are
    // converted with the start rate: 4800 of them at 48000 Hz add 0.1 s.
    const MicFeed::Counts before = feed->counts();
    SilenceGate gate(before.captured + double(before.capturedWithoutRate) / started.sampleRate, insertAfter,
                     giveUpAfter, cap, speechLevel);
    std::vector<float> pending;
    std::int64_t fed = 0;
    std::optional<pipeline::StreamResampler> resampler;
    double resamplerRate = 0;
    // Set one interval back, so that the first block already updates the pill.
    Scheduler::TimePoint lastMeter = clock.now() - Scheduler::seconds(meterInterval);
    std::optional<SilenceGate::Verdict> verdict;
    bool leave = false;

    while (!leave) {
        std::optional<MicChunk> chunk = co_await feed->next();
        // The stream has ended without a verdict, for instance because the microphone or the
        // watchdog stopped it.
        if (!chunk) break;
        const double rate = chunk->rate.value_or(started.sampleRate);
        // Consecutive chunks of one rate share a resampler; it is replaced only when the rate
        // changes, as it may after a restart.
        if (!resampler || resamplerRate != rate) {
            resampler.emplace(rate, recogniserRate);
            resamplerRate = rate;
        }
        const std::vector<float> converted = resampler->convert(chunk->samples);
        pending.insert(pending.end(), converted.begin(), converted.end());

        std::size_t taken = 0;
        // Only whole blocks are taken. Of 4000 pending samples, two blocks use 3200 and 800 wait
        // for the next chunk.
        while (pending.size() - taken >= blockSamples) {
            const std::vector<float> block(pending.begin() + std::ptrdiff_t(taken),
                                           pending.begin() + std::ptrdiff_t(taken + blockSamples));
            taken += blockSamples;
            {
                // The job refers to block without copying it, which holds because it is awaited
                // before block goes out of scope.
                Job<void> ingesting(queue, [recogniser, &block] { recogniser->ingest(block); });
                co_await ingesting;
            }
            if (voiceReady) {
                Job<Decisions> detecting(queue, [voice, &block] { return voice->ingest(block); });
                for (const auto& decision : co_await detecting) gate.voice(decision.speaking, decision.at);
            }
            const float rms = rootMeanSquare(block);
            const std::string running = recogniser->runningText();
            const std::size_t words = pipeline::DictationText::wordCount(running);
            wordsHeard_ = words;
            // Time is counted in audio handed over, not by the clock, so a backlog is judged as if
            // heard live. For the third block fed is 3200, and at is 4800 / 16000 = 0.3 s, the
            // block's end.
            const double at = double(fed + std::int64_t(blockSamples)) / recogniserRate;
            gate.level(rms, at);
            gate.heard(std::int64_t(words), at);
            // Uses the time at which the last word ended, which may lie before the end of this
            // block.
            if (auto end = recogniser->lastWordEnd()) gate.spoke(*end);
            const SilenceGate::Verdict now = gate.verdict(at);
            fed += std::int64_t(blockSamples);

            // Comes before the verdict, so that a cancelled run never goes on to insert. Setting
            // cancelled_ makes the check after the loop take the early exit for a recording too.
            if (stopRequested(token) || effects_.recordingBusy()) {
                cancelled_ = true;
                leave = true;
                break;
            }
            if (now != SilenceGate::Verdict::waiting) {
                verdict = now;
                // break leaves the block loop only; this flag ends the outer one.
                leave = true;
                break;
            }
            // Limits the pill by the clock, since the blocks of a backlog can pass much faster
            // than one per 0.1 s.
            if (clock.now() - lastMeter >= Scheduler::seconds(meterInterval)) {
                lastMeter = clock.now();
                show(PillState::listening(MeterLevel::display(rms), lastCharacters(running, shownCharacters)), anchor);
            }
        }
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(taken));
    }

    capture_->stop();
    if (stopRequested(token)) co_return exitEarly();
    if (verdict == SilenceGate::Verdict::giveUp) {
        showMessage(DictationTexts::didntCatchThat, anchor);
        co_return;
    }
    // No verdict means the stream broke off. Words heard until then are still finished and pasted;
    // without any, the microphone is blamed.
    if (!verdict && pipeline::DictationText::wordCount(recogniser->runningText()) < 1) {
        showMessage(DictationTexts::microphoneUnavailable, anchor);
        co_return;
    }

    show(PillState::typing(), anchor);
    Finished finished;
    // finished lives in this coroutine's frame, which stays while the call is awaited, so the
    // pointer holds.
    co_await boundedFinish(recogniser, &finished, token);
    if (stopRequested(token)) co_return exitEarly();

    Job<Corrected> correcting(queue, [this, &finished, recogniser, &terms] {
        return effects_.correct(finished, recogniser->samples(), terms);
    });
    const Corrected corrected = co_await correcting;
    if (corrected.boostElapsed && effects_.trace) {
        const double milliseconds = std::chrono::duration<double, std::milli>(*corrected.boostElapsed).count();
        effects_.trace(fmt::format("dictation vocabulary boost {:.0f} ms{}", milliseconds,
                                   corrected.boostTimedOut ? " (timed out; replacements only)" : ""));
    }
    if (stopRequested(token)) co_return exitEarly();
    // Asked only now, as it may have changed during the run. Without it the text is dropped and
    // the pill goes without a message.
    if (!effects_.monitor.trusted()) {
        hideNow();
        co_return;
    }

    // Nothing is awaited between the last stop check and here, so no cancel slips in between; from
    // now on cancel() has no effect.
    setPhase(Phase::typing);
    monitor_.setDictating(false);
    // Turns the inserter's completion callback into something to await; the text is copied into
    // the closure.
    platform::Callback<TextInserter::Result> inserting(
        queue, [this, text = corrected.text](std::function<void(TextInserter::Result)> done) {
            inserter_.insert(text, std::move(done));
        });
    switch (co_await inserting) {
    // The typing pill stays up for another 0.2 s, unless a newer pill takes its place first.
    case TextInserter::Result::pasted: tasks_.spawn(hide(pastedHide, pillToken_)); break;
    case TextInserter::Result::passwordField: showMessage(DictationTexts::passwordField, anchor); break;
    case TextInserter::Result::empty: showMessage(DictationTexts::didntCatchThat, anchor); break;
    }
}

MainTask DictationController::watch(CancellationToken token) {
    while (!token.isCancelled()) {
        {
            Sleep period(*effects_.queue, effects_.scheduler, Scheduler::seconds(watchdogPeriod), token);
            co_await period;
        }
        // Cancelling ends the sleep early, so the token is checked again before any state is read.
        if (token.isCancelled()) co_return;
        // Also catches a recording that starts while the run waits for models or for the finish,
        // where the block loop's own check does not run.
        if (effects_.recordingBusy()) cancel();
        if (phase_ != Phase::listening || cancelled_ || !capture_ || capture_->stopped) continue;
        const std::int64_t total = capture_->feed->counts().total;
        const Scheduler::TimePoint now = effects_.scheduler->now();
        // Silent here means that no samples arrive, however quiet the audio is. A total stuck at 0
        // is given 5 s, one stuck above 0 only 2 s.
        if (total != capture_->seen) {
            capture_->seen = total;
            capture_->lastProgress = now;
        } else if (now - capture_->lastProgress >= Scheduler::seconds(total > 0 ? silentAfterSamples : silentBeforeSamples)) {
            if (wordsHeard_ < 1) {
                const Anchor anchor = capture_->anchor;
                // cancel() hides the pill, so it has to come before the message. The flag then
                // keeps exitEarly() from hiding that message when the run unwinds.
                cancel();
                micWentSilent_ = true;
                showMessage(DictationTexts::microphoneUnavailable, anchor);
            } else {
                // The stream ends, and the run finishes what it heard.
                monitor_.setDictating(false);
                capture_->stop();
            }
        }
    }
}

MainTask DictationController::showWhenSlow(Anchor anchor, CancellationToken token) {
    Sleep delay(*effects_.queue, effects_.scheduler, Scheduler::seconds(gettingReadyDelay), token);
    co_await delay;
    // Preparation done after 0.1 s cancels the token before the 0.15 s are over, and this pill
    // never appears.
    if (!token.isCancelled() && !cancelled_) show(PillState::gettingReady(), anchor);
}

// token is the value of pillToken_ when the hide was scheduled, not a cancellation token.
MainTask DictationController::hide(double after, std::uint64_t token) {
    Sleep delay(*effects_.queue, effects_.scheduler, Scheduler::seconds(after));
    co_await delay;
    // A newer show or hide voids this one.
    if (pillToken_ == token) effects_.pill->hide();
}

// Waits at most finishLimit for finish() on a thread of its own, then falls back to the running
// text. *result is written in either case, also after a cancel, where the caller discards it.
MainTask DictationController::boundedFinish(std::shared_ptr<DictationRecogniser> recogniser, Finished* result,
                                            CancellationToken token) {
    auto box = std::make_shared<FinishBox>();
    // The wait ends when the result is in, the run is cancelled or the limit is reached.
    auto wake = std::make_shared<std::stop_source>();
    // A sleep watches one token, so the cancel is passed on to the same source that the finishing
    // thread uses.
    std::stop_callback cancelled(token.stopToken(), [wake] { wake->request_stop(); });
    // A finish that hangs is left to itself; it holds what it uses.
    std::jthread([recogniser, box, wake] {
        Finished finished = recogniser->finish();
        {
            std::lock_guard guard(box->lock);
            box->finished = std::move(finished);
        }
        // Comes after the box is filled, so that the woken coroutine finds the result.
        wake->request_stop();
    }).detach();
    {
        Sleep limit(*effects_.queue, effects_.scheduler, Scheduler::seconds(finishLimit),
                    CancellationToken(wake->get_token()));
        co_await limit;
    }
    // The thread may still be running after a timeout, hence the lock. A result that came in just
    // after the limit is still used.
    std::lock_guard guard(box->lock);
    if (box->finished)
        *result = std::move(*box->finished);
    else
        *result = {pipeline::DictationText::choose("", recogniser->runningText()), {}};
}

}  // namespace quillbay::dictation
