#pragma once
// The software-update engine. It fetches the feed (https only), offers the newest item
// newer than the running version whose minimum system version is met, and for an accepted
// offer downloads the archive into a file beside the installed copy, checks its size and
// Ed25519 signature before anything of it is unpacked, unpacks it into a staging folder
// beside the installed copy and, once the application is certain to quit, swaps the two
// folders in one rename and relaunches. A driver is told every step and asked every
// question on the main queue; the network and disk work runs on a worker thread. While
// automatic checks are on it checks once a day. Used from the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http-client.hpp"
#include "updates/engine/update-engine-error.hpp"
#include "updates/engine/update-feed.hpp"

namespace platform {
class MainQueue;
class Scheduler;
class UserDefaults;
}  // namespace platform

namespace updates {

// The feed and key a build was configured with: the CMake values QUILLBAY_UPDATE_FEED and
// QUILLBAY_UPDATE_KEY, both unset in development builds.
struct UpdateBuildSettings {
    std::optional<std::string> feedURL = {};
    std::optional<std::string> publicKey = {};
    static UpdateBuildSettings ofThisBuild();
};

struct UpdateEngineConfig {
    std::optional<std::string> feedURL = {};      // https address of the feed; absent: this build has none
    std::string publicKey = {};                    // base64 of the raw 32-byte Ed25519 key archives are signed with
    std::filesystem::path installFolder = {};      // the installed copy; downloads and staging go beside it
    std::string currentVersion = "0";              // the running version
    std::vector<std::int64_t> systemVersion = {};  // this system's major, minor and patch
    std::shared_ptr<platform::UserDefaults> settings = {};  // the engine's own domain; absent: "updater"
    platform::HttpClientConfig http = {};
    double timeout = 60;                           // seconds without a byte arriving before a request fails
    double checkInterval = 86400;                  // seconds from one automatic check to the next
    platform::MainQueue* mainQueue = nullptr;      // absent: the process's
    std::shared_ptr<platform::Scheduler> scheduler = {};  // absent: the process's
};

struct UpdateEngineEffects {
    // Asks the application to quit; it may not (a recording asks first), and nothing changes then.
    std::function<void()> requestQuit = {};
    // Starts the copy now installed in installFolder, after the swap.
    std::function<void(const std::filesystem::path& installFolder)> relaunch = {};
};

enum class UpdateChoice { install, dismiss };

// What the engine tells and asks, always on the main queue. Replies and cancel actions may
// be called at once or later, from the main thread; a stale one does nothing.
class UpdateDriver {
public:
    virtual ~UpdateDriver() = default;
    // Asked once, at the first start: whether to check automatically.
    virtual bool permitsAutomaticChecks() = 0;
    virtual void userInitiatedCheckStarted(std::function<void()> cancel) = 0;
    // A check found item; install downloads and unpacks it, dismiss ends the cycle (the
    // item is offered again by the next check).
    virtual void updateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) = 0;
    // A check the user asked for found nothing newer (code noUpdate).
    virtual void updateNotFound(const UpdateEngineError& error) = 0;
    virtual void updaterFailed(const UpdateEngineError& error) = 0;
    virtual void downloadStarted(std::function<void()> cancel) = 0;
    virtual void downloadExpectedLength(std::uint64_t bytes) = 0;
    virtual void downloadReceivedData(std::uint64_t bytes) = 0;
    // The download is complete; its size and signature are being checked.
    virtual void extractionStarted() = 0;
    virtual void extractionProgress(double fraction) = 0;
    // The new copy is staged: install asks the application to quit, dismiss throws it away.
    virtual void readyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) = 0;
    // Waiting for the application to quit; retry asks it again.
    virtual void installing(bool applicationTerminated, std::function<void()> retryTerminatingApplication) = 0;
    // A cycle was cancelled, or a staged copy dismissed.
    virtual void dismissUpdateInstallation() = 0;
    // Every check ends here: without an error, or with the one the cycle ended with
    // (noUpdate when nothing newer was found).
    virtual void updateCycleFinished(const UpdateEngineError* error) = 0;
};

// Where the copy an update replaced waits, beside the installed one, until the new copy has
// started once (its engine's start removes it).
std::filesystem::path previousCopyOf(const std::filesystem::path& installFolder);

// The relaunch after a swap: a detached /bin/sh waits for the process waitFor to end, starts
// installFolder's bin/quillbay and, when that exits with a failure before it started (the
// previous copy is still there), puts the previous copy back and starts it. Returns why the
// helper could not be started.
std::optional<std::string> spawnRelaunch(const std::filesystem::path& installFolder, int waitFor);

class UpdateEngine {
public:
    static constexpr const char* settingsDomain = "updater";

    // The driver must outlive the engine.
    UpdateEngine(UpdateEngineConfig config, UpdateEngineEffects effects, UpdateDriver& driver);
    // Stops the worker (a download or unpacking under way removes its files) and waits for it.
    ~UpdateEngine();
    UpdateEngine(const UpdateEngine&) = delete;
    UpdateEngine& operator=(const UpdateEngine&) = delete;

    // Checks the configuration, removes the copy a finished update kept (this one has started)
    // and what an interrupted update left beside the installed copy, asks for permission at
    // the first start and schedules automatic checks. Throws UpdateEngineError startFailed; a
    // second call does nothing.
    void start();

    // Kept in the engine's settings across launches; off until permitted.
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);

    // A check or an install is under way.
    bool sessionInProgress() const;
    // A check the user asked for; nothing while a session is in progress.
    void checkForUpdates();

    // The application is about to quit for certain. When an install waits for this, the
    // staged copy and the installed one swap places, the replaced one is kept as
    // previousCopyOf the installed folder and the new one is relaunched; any other work is
    // stopped and its files removed.
    void applicationWillTerminate();

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace updates
