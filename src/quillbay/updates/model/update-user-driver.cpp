/*
 * Turns the update engine's callbacks into install steps and check statuses, and gives the engine
 * its answers. What one callback stores, a later one reads: the byte counts, the accepted item and
 * the held relaunch reply. Dismissing the installation clears the item and the reply, while the
 * byte counts wait for the next download. The end of a cycle goes through the main queue instead
 * of being reported at once.
 */
#include "quillbay/updates/model/update-user-driver.hpp"

#include "platform/concurrency/main-queue.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "updates/update-step-mapping.hpp"

namespace quillbay {

using updates::UpdateChoice;
using updates::UpdateInstallStep;
using updates::UpdateStatus;

// The error is copied because the job runs later, when the pointed-to object may be gone; null
// becomes an empty optional.
void UpdateCycleForwarder::finished(const updates::UpdateEngineError* error) {
    std::optional<updates::UpdateEngineError> copy;
    if (error) copy = *error;
    // The job holds its own share of the flag, so it can still read it after the forwarder is
    // gone. The flag is tested first, as the member after it is reached through this.
    queue_.post([this, alive = alive_, copy = std::move(copy)] {
        if (*alive && onFinishUpdateCycle) onFinishUpdateCycle(copy);
    });
}

UpdateUserDriver::UpdateUserDriver(std::function<void(UpdateInstallStep)> onStep, std::function<void(UpdateStatus)> onStatus,
                                   std::function<bool(const updates::UpdateItem&)> onFoundUpdate,
                                   std::function<void()> onNoUpdate, std::function<void(const std::exception&)> onError,
                                   UpdatePoller& poller, UpdateCycleForwarder& cycleForwarder)
    : onStep(std::move(onStep)),
      onStatus(std::move(onStatus)),
      onFoundUpdate(std::move(onFoundUpdate)),
      onNoUpdate(std::move(onNoUpdate)),
      onError(std::move(onError)),
      poller_(poller),
      cycleForwarder_(cycleForwarder) {}

// Automatic checks on, without asking the user.
bool UpdateUserDriver::permitsAutomaticChecks() { return true; }

void UpdateUserDriver::userInitiatedCheckStarted(std::function<void()>) {
    onStatus(UpdateStatus::checking());
    onStep(UpdateInstallStep::idle());
}

void UpdateUserDriver::updateFound(const updates::UpdateItem& item, std::function<void(UpdateChoice)> reply) {
    if (onFoundUpdate(item)) {
        // Stored before the reply, so that callbacks the reply sets off already find the item.
        acceptedItem = item;
        reply(UpdateChoice::install);
    } else {
        acceptedItem.reset();
        reply(UpdateChoice::dismiss);
    }
}

void UpdateUserDriver::updateNotFound(const updates::UpdateEngineError&) {
    onStatus(UpdateStatus::upToDate());
    onNoUpdate();
}

void UpdateUserDriver::updaterFailed(const updates::UpdateEngineError& error) { onError(error); }

void UpdateUserDriver::downloadStarted(std::function<void()>) {
    expectedContentLength = 0;
    bytesDownloaded = 0;
    onStep(UpdateInstallStep::downloading(0));
}

void UpdateUserDriver::downloadExpectedLength(std::uint64_t bytes) { expectedContentLength = bytes; }

void UpdateUserDriver::downloadReceivedData(std::uint64_t bytes) {
    // Each call brings one piece: with 1000 bytes expected, two pieces of 250 map 250 of 1000,
    // then 500 of 1000.
    bytesDownloaded += bytes;
    onStep(updates::UpdateStepMapping::downloading(bytesDownloaded, expectedContentLength));
}

void UpdateUserDriver::extractionStarted() { onStep(UpdateInstallStep::verifying()); }

void UpdateUserDriver::extractionProgress(double fraction) { onStep(updates::UpdateStepMapping::extracting(fraction)); }

void UpdateUserDriver::readyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
    if (acceptedItem) poller_.recordInstalled(acceptedItem->feed.version, acceptedItem->feed.notes);
    // Held before the step is published, so that a listener answering at once finds the reply.
    relaunchReply = std::move(reply);
    onStep(UpdateInstallStep::readyToRelaunch());
}

void UpdateUserDriver::installing(bool applicationTerminated, std::function<void()> retry) {
    // Once the application has terminated there is no quit left to retry.
    retryTerminatingApplication = applicationTerminated ? std::function<void()>() : std::move(retry);
    onStep(UpdateInstallStep::staging());
}

void UpdateUserDriver::dismissUpdateInstallation() {
    // Dropped without being called: a later relaunchNow finds no reply and returns.
    relaunchReply = nullptr;
    retryTerminatingApplication = nullptr;
    acceptedItem.reset();
    onStep(UpdateInstallStep::idle());
}

void UpdateUserDriver::updateCycleFinished(const updates::UpdateEngineError* error) { cycleForwarder_.finished(error); }

}  // namespace quillbay
