/*
 * Ties the engine, its driver and the poller together. Construction wires them up, start runs the
 * engine, and a check asked for before a successful start ends in a failed step. Results come back
 * through the driver's functions into the private handlers here, which set the step, the poller's
 * status or both. The end of a cycle arrives later, from the main queue, and settles a status that
 * is still checking. One flag remembers whether the user asked for the check and is cleared by
 * whichever handler comes first.
 */
#include "quillbay/updates/model/updater.hpp"

#include <ctime>

#include "platform/concurrency/main-queue.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "updates/update-step-mapping.hpp"

namespace quillbay {

using updates::UpdateEngineError;
using updates::UpdateInstallStep;
using updates::UpdateStatus;

namespace {

// The publication day as "yyyy-MM-dd" in UTC.
std::optional<std::string> isoDay(const std::optional<std::chrono::system_clock::time_point>& published) {
    if (!published) return std::nullopt;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(*published);
    std::tm day{};
    gmtime_r(&seconds, &day);
    // The ten characters of a four-digit year's date and the terminator fit.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &day);
    return std::string(text);
}

// readyToRelaunch does not count: a background error that arrives while the relaunch question is
// held leaves that step in place.
bool installUnderWay(const UpdateInstallStep& step) {
    using Kind = UpdateInstallStep::Kind;
    return step.kind == Kind::downloading || step.kind == Kind::verifying || step.kind == Kind::extracting ||
           step.kind == Kind::staging;
}

}  // namespace

Updater& Updater::shared() {
    static Updater updater(
        UpdatePoller::shared(),
        [](updates::UpdateDriver& driver) { return UpdateFramework::live(driver, UpdatePoller::shared().environment().currentVersion); },
        platform::MainQueue::shared());
    return updater;
}

Updater::Updater(UpdatePoller& poller, const MakeFramework& makeFramework, platform::MainQueue& queue)
    : poller_(poller), cycleForwarder_(queue) {
    poller_.updater_ = this;
    // The driver is made before the engine, which is given a reference to it. Its functions
    // capture this, so they hold only as long as this object does.
    driver_ = std::make_unique<UpdateUserDriver>(
        [this](UpdateInstallStep step) { setStep(std::move(step)); },
        [this](UpdateStatus status) { poller_.setStatus(std::move(status)); },
        [this](const updates::UpdateItem& item) { return foundUpdate(item); }, [this] { noUpdate(); },
        [this](const std::exception& error) { failed(error); }, poller_, cycleForwarder_);
    updater_ = makeFramework(*driver_);
    // Only read: written back, an unset choice would read as refused and the engine would
    // never ask for it at its first start.
    assign(automaticallyChecks_, updater_->automaticallyChecksForUpdates());
    cycleForwarder_.onFinishUpdateCycle = [this](const std::optional<UpdateEngineError>& error) { cycleFinished(error); };
}

Updater::~Updater() {
    // The engine stops its worker before the driver it tells goes.
    updater_.reset();
    // Another Updater made over the same poller has replaced the pointer by then; clearing it
    // would cut that one off.
    if (poller_.updater_ == this) poller_.updater_ = nullptr;
}

void Updater::setAutomaticallyChecks(bool on) {
    assign(automaticallyChecks_, on);
    updater_->setAutomaticallyChecksForUpdates(on);
}

void Updater::start(Gate gate) {
    if (hasStarted_ || startFailure_) return;
    // A stored legacy preference reaches the engine before it starts.
    poller_.adoptLegacyChecksPreference();
    // In place before the engine starts, so that an update found during the start already meets
    // the gate.
    gate_ = std::move(gate);
    try {
        updater_->start();
        hasStarted_ = true;
        // The first start asked for the choice, which may differ from what was read before.
        assign(automaticallyChecks_, updater_->automaticallyChecksForUpdates());
    } catch (const std::exception& error) {
        // Kept as well as shown: it blocks a second start, and checkForUpdates reports it again
        // after the step was dismissed.
        startFailure_ = "the updater could not start (" + std::string(error.what()) + ").";
        setStep(UpdateInstallStep::failed(*startFailure_));
    }
}

void Updater::checkForUpdates() {
    if (!poller_.environment().feedConfigured) {
        // A build without a feed never reaches the network.
        poller_.setStatus(UpdateStatus::notConfigured());
        return;
    }
    if (!hasStarted_) {
        setStep(UpdateInstallStep::failed(startFailure_.value_or(neverStartedReason)));
        poller_.setStatus(UpdateStatus::failed(UpdateStatus::Failure::unknown()));
        return;
    }
    if (updater_->sessionInProgress()) return;
    // Set before the call, since the engine may answer within it and the handlers read the flag.
    checkWasUserInitiated_ = true;
    updater_->checkForUpdates();
}

void Updater::relaunchNow() {
    if (!driver_->relaunchReply) return;
    // Emptied before it is called, so that a second click, or a callback made during the reply,
    // cannot answer twice.
    auto reply = std::exchange(driver_->relaunchReply, nullptr);
    reply(updates::UpdateChoice::install);
}

void Updater::dismiss() {
    using Kind = UpdateInstallStep::Kind;
    // Steps of a running install stay, as does readyToRelaunch, whose question is still open.
    if (step_.kind == Kind::refused || step_.kind == Kind::failed || step_.kind == Kind::fellBackToManual)
        setStep(UpdateInstallStep::idle());
}

void Updater::applicationWillTerminate() { updater_->applicationWillTerminate(); }

// The return value becomes the driver's answer: true installs, false dismisses. The poller judges
// the offer first, and the gate is asked only about an acceptable one; without a gate the answer
// is yes.
bool Updater::foundUpdate(const updates::UpdateItem& item) {
    const auto& feed = item.feed;
    const bool acceptable = poller_.offered(feed.version, feed.minimumSystemVersion, feed.url, feed.notes, isoDay(item.published));
    if (!acceptable) {
        // In a background check the rejected offer leaves the step as it was.
        if (checkWasUserInitiated_) setStep(UpdateInstallStep::failed(unsafeOfferReason));
        checkWasUserInitiated_ = false;
        return false;
    }
    // The gate reads checkWasUserInitiated to tell whether the user asked for this check.
    const bool allowed = gate_ ? gate_(item) : true;
    checkWasUserInitiated_ = false;
    return allowed;
}

void Updater::noUpdate() {
    checkWasUserInitiated_ = false;
    setStep(UpdateInstallStep::idle());
    poller_.clearOffer();
}

void Updater::failed(const std::exception& error) {
    // Read and cleared in one go, so that the early return below leaves no flag behind for the
    // next check.
    const bool userInitiated = std::exchange(checkWasUserInitiated_, false);
    // A background check's error while nothing is being installed is dropped.
    if (!userInitiated && !installUnderWay(step_)) return;
    setStep(UpdateInstallStep::failed(error.what()));
    poller_.setStatus(UpdateStatus::failed(updates::UpdateStepMapping::failure(error)));
}

void Updater::cycleFinished(const std::optional<UpdateEngineError>& error) {
    checkWasUserInitiated_ = false;
    // Another status means the outcome was already reported, and it must not be overwritten here.
    if (!poller_.status().isChecking()) return;
    // The engine reports finding nothing as an error too; that code falls through to the
    // up-to-date status.
    if (error && error->code() != UpdateEngineError::Code::noUpdate) {
        poller_.setStatus(UpdateStatus::failed(updates::UpdateStepMapping::failure(*error)));
        return;
    }
    poller_.setStatus(UpdateStatus::upToDate());
    poller_.clearOffer();
}

}  // namespace quillbay
