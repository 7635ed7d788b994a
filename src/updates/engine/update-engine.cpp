/*
 * Runs the update cycle as a state machine on the main queue, with network and disk work on one
 * worker thread. A check fetches the feed and asks the driver about an offer; an accepted offer is
 * downloaded into memory, verified and unpacked into a hidden folder beside the installed copy.
 * The worker leaves the phase and the driver alone and posts jobs, which are dropped once the
 * cycle number has moved on. The swap happens in applicationWillTerminate, and a detached shell
 * script then starts the new copy or puts the old one back. start() has to succeed before a check
 * can run.
 */
#include "updates/engine/update-engine.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/digest/digest.hpp"
#include "platform/files/files.hpp"
#include "platform/process/child-process.hpp"
#include "platform/random/random-bytes.hpp"
#include "platform/text/base64.hpp"
#include "updates/engine/update-archive.hpp"

namespace updates {
namespace {

namespace fs = std::filesystem;
using Code = UpdateEngineError::Code;

constexpr const char* automaticChecksKey = "automaticallyChecksForUpdates";
// Both keys live in the persistent settings, so renaming one forgets the user's choice or the time
// of the last check.
constexpr const char* lastCheckKey = "lastUpdateCheckTime";  // seconds since 1970
// 1 << 20 is 1,048,576 bytes, the 1 MiB that fetchOffer's error text names; change the two
// together.
constexpr std::size_t maximumFeedBytes = 1 << 20;

// A stop request (a cancel action, or the engine going away) ended the work.
struct Stopped {};

// An address from which no origin can be read counts as not https, so callers need no separate
// check for malformed input.
bool isHttps(const std::string& url) {
    const auto origin = platform::HttpOrigin::of(url);
    return origin && origin->scheme == "https";
}

// Wall-clock time, because the value is stored and compared again after a relaunch; a steady clock
// has no epoch that outlasts a restart.
double secondsSince1970() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Eight random bytes give sixteen hex digits. They follow the byte order in memory, which does not
// matter because the result only has to be unique.
std::string randomSuffix() {
    const std::uint64_t value = platform::randomUInt64();
    return platform::lowercaseHex(std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
}

// For cleanup that must not hide the outcome being reported: errors are dropped, and an empty
// path, meaning nothing is staged, is skipped.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
}

// Joins two full sentences with a space, so what must end with its own full stop. The HTTP error
// is kept as the underlying one.
UpdateEngineError httpFailure(Code code, const std::string& what, const platform::HttpError& error) {
    return UpdateEngineError(code, what + " " + error.description(), error);
}

}  // namespace

struct UpdateEngine::Core : std::enable_shared_from_this<Core> {
    // A full update passes through the phases in this order, and endCycle leads back to idle.
    // downloading also covers verifying and unpacking, so the cancel action works until the staged
    // copy is ready. waitingForQuit is left only by applicationWillTerminate: if the application
    // declines to quit, the session stays in progress.
    enum class Phase { idle, checking, awaitingFoundAnswer, downloading, awaitingInstallAnswer, waitingForQuit };

    // The later members read config, not the parameter that was moved from. Members are
    // initialised in declaration order, so config must stay declared before them, and queue before
    // timer.
    Core(UpdateEngineConfig configuration, UpdateEngineEffects effectsGiven, UpdateDriver& driverGiven)
        : config(std::move(configuration)),
          effects(std::move(effectsGiven)),
          driver(driverGiven),
          queue(config.mainQueue != nullptr ? *config.mainQueue : platform::MainQueue::shared()),
          settings(config.settings ? config.settings : platform::UserDefaults::persistent(settingsDomain)),
          client(config.http),
          timer(queue, config.scheduler ? config.scheduler : platform::Scheduler::shared()) {}

    // Unchanged after construction, so the worker can read it without a lock while the main thread
    // does too.
    const UpdateEngineConfig config;
    const UpdateEngineEffects effects;
    UpdateDriver& driver;
    platform::MainQueue& queue;
    const std::shared_ptr<platform::UserDefaults> settings;
    const platform::HttpClient client;
    platform::MainQueueTimer timer;

    // Set by start(), read by the workers only after.
    bool started = false;
    // Stays empty when the build has no feed, as validateAndPrepare decodes the key only together
    // with a feed address.
    std::string publicKey;   // raw 32 bytes
    fs::path installFolder;  // the real folder, links resolved

    Phase phase = Phase::idle;
    // Set once and not reset: from then on no check starts and no timer is scheduled.
    bool terminating = false;
    // Each cycle's number: what an older cycle's worker posts, or its replies, do nothing.
    std::uint64_t cycle = 0;
    std::optional<UpdateItem> item;
    // Belongs to the main thread; empty means there is nothing to remove. After the swap in
    // applicationWillTerminate the same path holds the replaced copy.
    fs::path staging;
    // Assigning a new thread first stops and joins the old one. Declared last, it is also
    // destroyed first, so the worker has ended before the members it reads go away.
    std::jthread worker;

    // A fresh name beside the installed copy that start() sweeps away when a run left it.
    fs::path beside(const std::string& what, const std::string& extension = "") const {
        // For /opt/quillbay and "staging" this gives /opt/.quillbay.staging- and sixteen hex
        // digits. Sharing the parent folder lets the later swap be a plain rename, and the prefix
        // must match the one validateAndPrepare looks for.
        return installFolder.parent_path() /
               ("." + installFolder.filename().string() + "." + what + "-" + randomSuffix() + extension);
    }

    // Runs job on the main queue if this core still exists and the cycle is still this one.
    std::function<void(std::function<void(Core&)>)> poster() {
        // The number is taken when poster() is called, so call it after beginCycle has raised
        // cycle. It is compared when the job runs, not when it is posted: a progress report of
        // cycle 3 still queued when endCycle moves to 4 is dropped.
        return [weak = weak_from_this(), number = cycle, &queue = queue](std::function<void(Core&)> job) {
            queue.post([weak, number, job = std::move(job)] {
                const auto core = weak.lock();
                if (core && core->cycle == number) job(*core);
            });
        };
    }
    // An action for the driver that runs only while this cycle stands.
    template <class... Arguments>
    std::function<void(Arguments...)> action(std::type_identity_t<std::function<void(Core&, Arguments...)>> body) {
        // Unlike poster(), this runs body at once on the caller's thread, so the driver must call
        // it from the main thread. type_identity_t keeps the compiler from deducing Arguments from
        // body, which lets a plain lambda be passed.
        return [weak = weak_from_this(), number = cycle, body = std::move(body)](Arguments... arguments) {
            const auto core = weak.lock();
            if (core && core->cycle == number) body(*core, arguments...);
        };
    }

    void validateAndPrepare();
    void scheduleAutomaticCheck();
    void beginCycle(bool userInitiated);
    void checkEnded(std::optional<UpdateItem> offered, std::optional<UpdateEngineError> error, bool stopped, bool userInitiated);
    void beginInstall();
    void endCycle(const UpdateEngineError* error);
    void fail(const UpdateEngineError& error);
    void stopWorker();
};

namespace {

// Fetches and reads the feed; the item on offer, if any.
std::optional<UpdateItem> fetchOffer(const platform::HttpClient& client, const UpdateEngineConfig& config, std::stop_token stop) {
    platform::HttpResponse response;
    try {
        response = client.fetch({.url = *config.feedURL, .timeout = config.timeout}, maximumFeedBytes, stop);
    } catch (const platform::HttpError& error) {
        // A cancelled request is an outcome the user chose, so it leaves as Stopped and is not
        // reported as a failure.
        if (error.kind() == platform::HttpErrorKind::cancelled) throw Stopped{};
        if (error.kind() == platform::HttpErrorKind::responseTooLarge)
            throw UpdateEngineError(Code::feedUnreadable, "the update feed is larger than 1 MiB.", error);
        throw httpFailure(Code::feedFailed, "the update feed could not be fetched.", error);
    }
    // The feed's own address was checked at start, but a redirect can lead elsewhere, so the
    // address that finally answered is checked as well, before its body is parsed.
    if (!isHttps(response.url))
        throw UpdateEngineError(Code::feedFailed, "the update feed was redirected to an address that is not https.");
    if (response.status != 200)
        throw UpdateEngineError(Code::feedFailed, "the update server answered the feed request with status " +
                                                      std::to_string(response.status) + ".");
    return offeredUpdate(parseUpdateFeed(response.body), config.currentVersion, config.systemVersion);
}

}  // namespace

// Checks come first and removal after, so a refused configuration deletes nothing. A refusal
// leaves started false, and start() can then be tried again.
void UpdateEngine::Core::validateAndPrepare() {
    const auto refuse = [](const std::string& why) { throw UpdateEngineError(Code::startFailed, why); };
    if (config.feedURL) {
        if (!isHttps(*config.feedURL)) refuse("the update feed's address is not https.");
        const auto key = platform::decodeBase64(config.publicKey);
        // Valid base64 is not enough: a text that decodes to 31 or 33 bytes is refused here, at
        // start, and not at the first download.
        if (!key || key->size() != 32) refuse("the update key of this build is not a base64 Ed25519 public key.");
        publicKey = *key;
    }
    std::error_code error;
    // With links resolved, the staging folder, the swap and the kept copy all sit beside the real
    // folder and not beside a link to it. A path that does not exist sets error.
    installFolder = fs::canonical(config.installFolder, error);
    if (error || !fs::is_directory(installFolder))
        refuse("the installed copy at " + config.installFolder.string() + " is not a folder.");
    // This copy has started, so the one it replaced is no longer needed to put back.
    removeQuietly(previousCopyOf(installFolder));
    // What an update that was cut short left beside the installed copy.
    const std::string own = "." + installFolder.filename().string() + ".";
    // If the parent folder cannot be opened, the iterator is at its end and the loop does nothing.
    // For quillbay it removes names such as .quillbay.staging-failed-123, which the relaunch
    // script can leave, but not .quillbay.previous.
    for (const auto& entry : fs::directory_iterator(installFolder.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(own + "update-", 0) == 0 || name.rfind(own + "staging-", 0) == 0) removeQuietly(entry.path());
    }
}

// Drops the pending timer before looking at the conditions, so calling this after the setting was
// switched off also cancels the check that was waiting. A setting that was not yet stored counts
// as off.
void UpdateEngine::Core::scheduleAutomaticCheck() {
    timer.invalidate();
    if (!started || terminating || !config.feedURL || !settings->boolean(automaticChecksKey).value_or(false)) return;
    double last = 0;
    if (const auto stored = settings->object(lastCheckKey);
        stored && (stored->kind() == platform::JsonValue::Kind::number || stored->kind() == platform::JsonValue::Kind::integer))
        last = stored->asDouble();
    // With an interval of 86400, a check 3600 seconds ago leaves 82800 to wait. With no stored
    // time last is 0, the sum is far below zero and the check is due at once. A stored time in the
    // future, after the clock was set back, waits one interval at most. checkInterval must not be
    // negative, as std::clamp needs ordered bounds.
    const double wait = std::clamp(last + config.checkInterval - secondsSince1970(), 0.0, config.checkInterval);
    timer.scheduleOnce(std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(wait)),
                       [weak = weak_from_this()] {
                           const auto core = weak.lock();
                           // A cycle under way schedules the next check when it ends.
                           if (core && core->phase == Phase::idle) core->beginCycle(false);
                       });
}

void UpdateEngine::Core::beginCycle(bool userInitiated) {
    timer.invalidate();
    ++cycle;
    phase = Phase::checking;
    // Stored before the outcome is known, so a failed or cancelled check counts too and the next
    // automatic one waits a whole interval.
    settings->set(lastCheckKey, platform::JsonValue::number(secondsSince1970()));
    if (userInitiated) driver.userInitiatedCheckStarted(action<>([](Core& core) {
        if (core.phase == Phase::checking) core.worker.request_stop();
    }));
    const auto post = poster();
    // The thread uses this directly; that holds because the engine's destructor joins it before
    // letting go of the core.
    worker = std::jthread([this, post, userInitiated](std::stop_token stop) {
        std::optional<UpdateItem> offered;
        std::optional<UpdateEngineError> error;
        bool stopped = false;
        try {
            offered = fetchOffer(client, config, stop);
        } catch (const Stopped&) {
            stopped = true;
        } catch (const UpdateEngineError& failure) {
            error = failure;
        }
        // Offer, failure and stop share one report, so checkEnded decides on the main queue how
        // the cycle goes on.
        post([offered, error, stopped, userInitiated](Core& core) { core.checkEnded(offered, error, stopped, userInitiated); });
    });
}

void UpdateEngine::Core::checkEnded(std::optional<UpdateItem> offered, std::optional<UpdateEngineError> error, bool stopped,
                                    bool userInitiated) {
    if (stopped) {
        driver.dismissUpdateInstallation();
        return endCycle(nullptr);
    }
    if (error) return fail(*error);
    if (!offered) {
        // The driver hears updateNotFound only for a check the user asked for, but the cycle ends
        // with noUpdate either way.
        const UpdateEngineError nothingNewer(Code::noUpdate, "no newer version of Quillbay is available.");
        if (userInitiated) driver.updateNotFound(nothingNewer);
        return endCycle(&nothingNewer);
    }
    item = offered;
    // Set before the driver is asked, because it may reply from within updateFound and the reply
    // is ignored in any other phase. The same test makes a second reply do nothing.
    phase = Phase::awaitingFoundAnswer;
    driver.updateFound(*item, action<UpdateChoice>([](Core& core, UpdateChoice choice) {
        if (core.phase != Phase::awaitingFoundAnswer) return;
        if (choice == UpdateChoice::install) return core.beginInstall();
        core.endCycle(nullptr);
    }));
}

void UpdateEngine::Core::beginInstall() {
    phase = Phase::downloading;
    driver.downloadStarted(action<>([](Core& core) {
        if (core.phase == Phase::downloading) core.worker.request_stop();
    }));
    const auto post = poster();
    const fs::path stagingFolder = beside("staging");
    // Known here at once, so that whatever becomes of the worker's reports, the engine can
    // still remove it (the worker removes it itself when it fails).
    staging = stagingFolder;
    // The worker gets its own copy of the offer, since endCycle resets item on the main thread.
    worker = std::jthread([this, post, offer = *item, stagingFolder](std::stop_token stop) {
        try {
            if (!isHttps(offer.feed.url))
                throw UpdateEngineError(Code::archiveRefused, "the update's download address is not https.");
            // The downloaded bytes stay in this process's memory, never in a file another
            // process could change: the bytes whose signature is checked are the bytes unpacked.
            std::string archive;
            {
                std::uint64_t received = 0;
                const platform::HttpStreamHandlers handlers{
                    .onResponse =
                        [&](const platform::HttpResponse& head) {
                            if (!isHttps(head.url))
                                throw UpdateEngineError(Code::archiveRefused,
                                                        "the download was redirected to an address that is not https.");
                            if (head.status != 200)
                                throw UpdateEngineError(Code::downloadFailed, "the update server answered the download with status " +
                                                                                  std::to_string(head.status) + ".");
                            // A negative length means the server announced none; the count in
                            // onChunk and verifyUpdateArchive then settle the size. With 1000
                            // bytes on offer, an announced 999 is refused before any of the body
                            // is kept.
                            if (head.expectedContentLength >= 0 &&
                                static_cast<std::uint64_t>(head.expectedContentLength) != offer.length)
                                throw UpdateEngineError(Code::archiveRefused,
                                                        "the download announces " + std::to_string(head.expectedContentLength) +
                                                            " bytes, not the " + std::to_string(offer.length) +
                                                            " the update feed announced.");
                            post([length = offer.length](Core& core) { core.driver.downloadExpectedLength(length); });
                            return true;
                        },
                    .onChunk =
                        [&](std::string_view chunk) {
                            // Counted before appending, so memory use stays within the offered
                            // length: with 1000 bytes offered and 900 held, a chunk of 200 makes
                            // 1100 and is refused. A download that ends too short is caught by
                            // verifyUpdateArchive.
                            received += chunk.size();
                            if (received > offer.length)
                                throw UpdateEngineError(Code::archiveRefused, "the download is longer than the " +
                                                                                  std::to_string(offer.length) +
                                                                                  " bytes the update feed announced.");
                            archive.append(chunk);
                            post([bytes = chunk.size()](Core& core) { core.driver.downloadReceivedData(bytes); });
                            return true;
                        },
                };
                try {
                    client.stream({.url = offer.feed.url, .timeout = config.timeout}, handlers, stop);
                } catch (const platform::HttpError& error) {
                    if (error.kind() == platform::HttpErrorKind::cancelled) throw Stopped{};
                    throw httpFailure(Code::downloadFailed, "the download failed.", error);
                }
                // Catches a stop request that did not surface as a cancelled error from the
                // stream, before the verification begins.
                if (stop.stop_requested()) throw Stopped{};
            }
            post([](Core& core) { core.driver.extractionStarted(); });
            {
                const auto bytes = std::as_bytes(std::span(archive.data(), archive.size()));
                // Has to stay ahead of create_directory and the unpacking: until size and
                // signature match, nothing of the archive reaches the disk.
                verifyUpdateArchive(bytes, offer.length, offer.signature, publicKey);
                std::error_code error;
                // Without an error, false means the folder was already there. That is refused too,
                // because unpackUpdateArchive needs an empty folder.
                if (!fs::create_directory(stagingFolder, error))
                    throw UpdateEngineError(Code::installFailed, "the update could not be unpacked beside the installed copy (" +
                                                                     (error ? error.message() : "its folder exists") + ").");
                long reported = -1;
                const bool unpacked = unpackUpdateArchive(
                    bytes, stagingFolder,
                    [&](double fraction) {
                        // A report per whole percent is all a progress line can show.
                        const long percent = std::lround(fraction * 100);
                        if (percent == reported) return;
                        reported = percent;
                        post([fraction](Core& core) { core.driver.extractionProgress(fraction); });
                    },
                    stop);
                if (!unpacked) throw Stopped{};
            }
            checkStagedCopy(stagingFolder, offer.feed.version);
            post([](Core& core) {
                // The phase changes on the main queue, where it is also read. From here the
                // download's cancel action does nothing, and leaving the update is up to the
                // reply.
                core.phase = Phase::awaitingInstallAnswer;
                core.driver.readyToInstallAndRelaunch(core.action<UpdateChoice>([](Core& core, UpdateChoice choice) {
                    if (core.phase != Phase::awaitingInstallAnswer) return;
                    if (choice == UpdateChoice::dismiss) {
                        // The exchange empties staging along with the removal, so neither
                        // termination nor the destructor tries to remove the folder again.
                        removeQuietly(std::exchange(core.staging, {}));
                        core.driver.dismissUpdateInstallation();
                        return core.endCycle(nullptr);
                    }
                    core.phase = Phase::waitingForQuit;
                    const auto requestQuit = core.effects.requestQuit;
                    core.driver.installing(false, [requestQuit] {
                        if (requestQuit) requestQuit();
                    });
                    // Called after installing(), so the driver already holds its retry action if
                    // the application declines. Nothing has been swapped yet; that waits for
                    // applicationWillTerminate.
                    if (requestQuit) requestQuit();
                }));
            });
        } catch (const Stopped&) {
            // The files go before the report is posted. Should the report be dropped, staging
            // still names the folder, and removing it a second time does no harm.
            removeQuietly(stagingFolder);
            post([](Core& core) {
                core.staging.clear();
                core.driver.dismissUpdateInstallation();
                core.endCycle(nullptr);
            });
        } catch (const UpdateEngineError& error) {
            removeQuietly(stagingFolder);
            post([error](Core& core) {
                core.staging.clear();
                core.fail(error);
            });
        } catch (const std::exception& error) {
            // Takes in what the code above does not turn into an UpdateEngineError, such as a
            // failed allocation; an exception that left the thread would end the whole process.
            removeQuietly(stagingFolder);
            const UpdateEngineError failure(Code::installFailed, std::string("the update could not be prepared (") + error.what() + ").");
            post([failure](Core& core) {
                core.staging.clear();
                core.fail(failure);
            });
        }
    });
}

void UpdateEngine::Core::fail(const UpdateEngineError& error) {
    driver.updaterFailed(error);
    endCycle(&error);
}

// State is reset before the driver is told, so sessionInProgress() is already false inside
// updateCycleFinished. error may be null and points to the caller's object: a driver that wants to
// keep it must copy it.
void UpdateEngine::Core::endCycle(const UpdateEngineError* error) {
    phase = Phase::idle;
    item.reset();
    ++cycle;  // replies and cancel actions of the cycle that ended do nothing from now on
    driver.updateCycleFinished(error);
    scheduleAutomaticCheck();
}

// Blocks the main thread until the worker has ended, so the worker must not wait for anything that
// runs on the main queue.
void UpdateEngine::Core::stopWorker() {
    if (worker.joinable()) {
        worker.request_stop();
        worker.join();
    }
}

UpdateEngine::UpdateEngine(UpdateEngineConfig config, UpdateEngineEffects effects, UpdateDriver& driver)
    : core_(std::make_shared<Core>(std::move(config), std::move(effects), driver)) {}

// The worker is joined before the removal; otherwise it could still be writing into the folder.
// This also removes a staged copy whose install was still waiting for a quit.
UpdateEngine::~UpdateEngine() {
    core_->timer.invalidate();
    core_->stopWorker();
    removeQuietly(core_->staging);
}

void UpdateEngine::start() {
    if (core_->started) return;
    core_->validateAndPrepare();
    core_->started = true;
    // Only a missing value leads to the question. The answer is stored whether yes or no, so later
    // starts do not ask again.
    if (!core_->settings->boolean(automaticChecksKey))
        core_->settings->setBool(automaticChecksKey, core_->driver.permitsAutomaticChecks());
    core_->scheduleAutomaticCheck();
}

bool UpdateEngine::automaticallyChecksForUpdates() const {
    return core_->settings->boolean(automaticChecksKey).value_or(false);
}

void UpdateEngine::setAutomaticallyChecksForUpdates(bool on) {
    core_->settings->setBool(automaticChecksKey, on);
    // During a cycle only the setting is stored, and endCycle schedules by it. Before start() the
    // call merely clears the timer.
    if (core_->phase == Core::Phase::idle) core_->scheduleAutomaticCheck();
}

bool UpdateEngine::sessionInProgress() const { return core_->phase != Core::Phase::idle; }

void UpdateEngine::checkForUpdates() {
    if (sessionInProgress() || core_->terminating) return;
    // Answers without opening a cycle: the phase stays idle and no check time is stored, yet the
    // driver still gets its closing updateCycleFinished.
    if (!core_->started || !core_->config.feedURL) {
        const UpdateEngineError notConfigured(
            Code::notConfigured, core_->started ? "this build has no update feed." : "the updater has not been started.");
        core_->driver.updaterFailed(notConfigured);
        core_->driver.updateCycleFinished(&notConfigured);
        return;
    }
    core_->beginCycle(true);
}

void UpdateEngine::applicationWillTerminate() {
    Core& core = *core_;
    core.terminating = true;
    core.timer.invalidate();
    // Joining comes first, so that the folder is no longer written to when it is removed. Raising
    // cycle then voids reports the worker had already queued.
    if (core.phase != Core::Phase::waitingForQuit) {
        core.stopWorker();
        removeQuietly(std::exchange(core.staging, {}));
        core.phase = Core::Phase::idle;
        ++core.cycle;
        return;
    }
    // On failure the staged copy is dropped and the installed one stays. fail() still informs the
    // driver, but as terminating is set, no further check is scheduled.
    if (const int error = platform::renameExchange(core.staging, core.installFolder); error != 0) {
        removeQuietly(std::exchange(core.staging, {}));
        core.fail(UpdateEngineError(Code::installFailed, "the new version could not take the installed copy's place (" +
                                                             platform::errorText(error) + ")."));
        return;
    }
    // The staging folder now holds the version that was installed: it is kept until the new
    // copy has started once, for the relaunch to put back if that copy does not start.
    const fs::path previous = previousCopyOf(core.installFolder);
    // An older kept copy has to go first, because a folder cannot be renamed onto one that is not
    // empty.
    removeQuietly(previous);
    std::error_code kept;
    fs::rename(core.staging, previous, kept);
    // If the replaced copy cannot be kept it is deleted. The relaunch script then finds no
    // previous folder and only passes on the new copy's exit status.
    if (kept) removeQuietly(core.staging);
    core.staging.clear();
    core.phase = Core::Phase::idle;
    ++core.cycle;
    if (core.effects.relaunch) core.effects.relaunch(core.installFolder);
    core.driver.updateCycleFinished(nullptr);
}

// Turns /opt/quillbay into /opt/.quillbay.previous. The name is fixed, not random, because the new
// process has to find it again, and relaunchScript cuts off the ".previous" ending to build
// another name.
fs::path previousCopyOf(const fs::path& installFolder) {
    return installFolder.parent_path() / ("." + installFolder.filename().string() + ".previous");
}

namespace {

// Polls the old process every 0.1 seconds and gives up after 600 polls, about a minute, without
// starting anything. The new copy runs as a child so that its exit status can be read. Putting the
// old copy back needs both a non-zero status and a previous folder that still exists. mv -T keeps
// a folder from being moved into an existing one, and the && chain deletes the failed copy only
// after both moves worked.
std::string relaunchScript() {
    return "pid=$1 install=$2 previous=$3\n"
           "polls=0\n"
           "while kill -0 \"$pid\" 2>/dev/null; do\n"
           "  sleep 0.1\n"
           "  polls=$((polls + 1))\n"
           "  if [ \"$polls\" -ge 600 ]; then exit 1; fi\n"
           "done\n"
           "sleep 0.3\n"
           "\"$install/bin/quillbay\"\n"
           "status=$?\n"
           // Had the new copy started, its updater would have removed the previous one.
           "if [ \"$status\" -ne 0 ] && [ -d \"$previous\" ]; then\n"
           // Named as a start sweeps it, should the removal not finish.
           "  failed=\"${previous%.previous}.staging-failed-$$\"\n"
           "  mv -T \"$install\" \"$failed\" && mv -T \"$previous\" \"$install\" && rm -rf \"$failed\"\n"
           "  exec \"$install/bin/quillbay\"\n"
           "fi\n"
           "exit \"$status\"\n";
}

}  // namespace

// After -c and the script, sh takes the next argument as $0, so the process number, install folder
// and previous folder arrive as $1, $2 and $3. Passed as arguments and not pasted into the script,
// paths with spaces or quotes stay whole.
std::optional<std::string> spawnRelaunch(const fs::path& installFolder, int waitFor) {
    return platform::startDetached("/bin/sh", {"-c", relaunchScript(), "quillbay-relaunch", std::to_string(waitFor),
                                               installFolder.string(), previousCopyOf(installFolder).string()});
}

}  // namespace updates
