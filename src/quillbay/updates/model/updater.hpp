#pragma once
// The process's updater: it owns the update engine for the life of the process and runs
// every check and install without a window of the engine's own. The install progress is
// its step; the outcome of checks goes to the update poller. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/state.hpp"
#include "quillbay/updates/model/update-framework.hpp"
#include "quillbay/updates/model/update-user-driver.hpp"
#include "updates/update-install-step.hpp"

namespace quillbay {

class UpdatePoller;

class Updater : public platform::ui::ObservableObject {
public:
    // Whether a found update may download and install.
    using Gate = std::function<bool(const updates::UpdateItem&)>;
    using MakeFramework = std::function<std::unique_ptr<UpdateFramework>(updates::UpdateDriver&)>;

    static constexpr const char* neverStartedReason = "the updater was never started, so it cannot check.";
    static constexpr const char* unsafeOfferReason =
        "the update server offered a version Quillbay can't install safely. Try again later.";

    // The one of the process, over UpdatePoller::shared() and the live engine.
    static Updater& shared();

    // Makes the engine with the driver; nothing runs before start.
    Updater(UpdatePoller& poller, const MakeFramework& makeFramework, platform::MainQueue& queue);
    ~Updater() override;

    // Once, after launch; later calls (also after a failed start) do nothing.
    void start(Gate gate);
    // A check the user asked for; nothing while the engine is busy.
    void checkForUpdates();
    // Answers the held install-and-relaunch question with install, once.
    void relaunchNow();
    // Clears a refusal, a failure or a manual fallback.
    void dismiss();
    // Just before the process ends: an install waiting for the quit finishes.
    void applicationWillTerminate();

    const updates::UpdateInstallStep& step() const { return step_; }
    // The install gate writes its refusal here.
    void setStep(updates::UpdateInstallStep step) { assign(step_, std::move(step)); }
    // The engine's automatic-checks setting; every assignment writes it to the engine.
    bool automaticallyChecks() const { return automaticallyChecks_; }
    void setAutomaticallyChecks(bool on);
    bool checkWasUserInitiated() const { return checkWasUserInitiated_; }
    bool hasStarted() const { return hasStarted_; }
    const std::optional<std::string>& startFailure() const { return startFailure_; }
    UpdateUserDriver* driver() { return driver_.get(); }

private:
    bool foundUpdate(const updates::UpdateItem& item);
    void noUpdate();
    void failed(const std::exception& error);
    void cycleFinished(const std::optional<updates::UpdateEngineError>& error);

    UpdatePoller& poller_;
    UpdateCycleForwarder cycleForwarder_;
    std::unique_ptr<UpdateUserDriver> driver_;
    std::unique_ptr<UpdateFramework> updater_;
    updates::UpdateInstallStep step_;
    Gate gate_;
    bool hasStarted_ = false;
    std::optional<std::string> startFailure_;
    bool checkWasUserInitiated_ = false;
    bool automaticallyChecks_ = false;
};

}  // namespace quillbay
