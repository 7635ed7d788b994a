#pragma once
// The application's answers to the update engine: every question is answered at once in
// code, as no window of the engine's own exists, and every event becomes an install step
// or a check status. Only the install-and-relaunch question is held, until the user
// restarts (Updater::relaunchNow) or the engine dismisses the installation. The skip
// answer is never given: a dismissed version is offered again by the next check.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "updates/engine/update-engine.hpp"
#include "updates/update-install-step.hpp"
#include "updates/update-status.hpp"

namespace quillbay {

class UpdatePoller;

// The end of each update cycle, handed on as a new job of the main queue so that it runs
// after the work already queued and reads the poller's status as it is then.
class UpdateCycleForwarder {
public:
    explicit UpdateCycleForwarder(platform::MainQueue& queue) : queue_(queue) {}
    ~UpdateCycleForwarder() { *alive_ = false; }
    UpdateCycleForwarder(const UpdateCycleForwarder&) = delete;
    UpdateCycleForwarder& operator=(const UpdateCycleForwarder&) = delete;

    std::function<void(const std::optional<updates::UpdateEngineError>&)> onFinishUpdateCycle;
    void finished(const updates::UpdateEngineError* error);

private:
    platform::MainQueue& queue_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once gone: a queued end does nothing
};

class UpdateUserDriver final : public updates::UpdateDriver {
public:
    UpdateUserDriver(std::function<void(updates::UpdateInstallStep)> onStep,
                     std::function<void(updates::UpdateStatus)> onStatus,
                     std::function<bool(const updates::UpdateItem&)> onFoundUpdate, std::function<void()> onNoUpdate,
                     std::function<void(const std::exception&)> onError, UpdatePoller& poller,
                     UpdateCycleForwarder& cycleForwarder);

    std::function<void(updates::UpdateInstallStep)> onStep;
    std::function<void(updates::UpdateStatus)> onStatus;
    std::function<bool(const updates::UpdateItem&)> onFoundUpdate;  // true: install it
    std::function<void()> onNoUpdate;
    std::function<void(const std::exception&)> onError;
    std::uint64_t expectedContentLength = 0;  // 0: not announced
    std::uint64_t bytesDownloaded = 0;
    std::function<void(updates::UpdateChoice)> relaunchReply;  // the held install-and-relaunch answer
    std::optional<updates::UpdateItem> acceptedItem;
    std::function<void()> retryTerminatingApplication;  // asks the application to quit again

    bool permitsAutomaticChecks() override;
    void userInitiatedCheckStarted(std::function<void()> cancel) override;
    void updateFound(const updates::UpdateItem& item, std::function<void(updates::UpdateChoice)> reply) override;
    void updateNotFound(const updates::UpdateEngineError& error) override;
    void updaterFailed(const updates::UpdateEngineError& error) override;
    void downloadStarted(std::function<void()> cancel) override;
    void downloadExpectedLength(std::uint64_t bytes) override;
    void downloadReceivedData(std::uint64_t bytes) override;
    void extractionStarted() override;
    void extractionProgress(double fraction) override;
    void readyToInstallAndRelaunch(std::function<void(updates::UpdateChoice)> reply) override;
    void installing(bool applicationTerminated, std::function<void()> retryTerminatingApplication) override;
    void dismissUpdateInstallation() override;
    void updateCycleFinished(const updates::UpdateEngineError* error) override;

private:
    UpdatePoller& poller_;
    UpdateCycleForwarder& cycleForwarder_;
};

}  // namespace quillbay
