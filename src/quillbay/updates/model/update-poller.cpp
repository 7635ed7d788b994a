/*
 * Holds the update state and decides how it changes. An update that was found arrives through
 * offered, which judges it and sets the offer and the status together; a user's request arrives
 * through checkNow, which sets the status and then posts the engine call to the main queue. The
 * what's-new record crosses a restart through the user defaults: recordInstalled writes it, the
 * constructor reads it in a later run and markWhatsNewSeen retires it. Static functions near the
 * end work out from the executable's path whether this copy sits in a self-contained folder.
 */
#include "quillbay/updates/model/update-poller.hpp"

#include <unistd.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/host/host-facts.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "quillbay/updates/model/updater.hpp"
#include "updates/engine/update-engine.hpp"
#include "version/build-version.hpp"

#ifndef QUILLBAY_BUILD_DATE
#define QUILLBAY_BUILD_DATE ""
#endif

namespace quillbay {

namespace fs = std::filesystem;
using updates::PanelNotice;
using updates::UpdateCheck;
using updates::UpdateNotice;
using updates::UpdateStatus;

namespace {

// Treats a stored empty string like a missing key, because recordInstalled writes one for an
// update without notes.
std::optional<std::string> nonEmptyString(const platform::UserDefaults& defaults, const char* key) {
    auto text = defaults.string(key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The record of the update just installed, when this run is that version and it was not seen.
std::optional<PanelNotice::WhatsNew> whatsNewFromDefaults(const platform::UserDefaults& defaults,
                                                          const std::string& currentVersion) {
    const auto installed = nonEmptyString(defaults, UpdatePoller::installedVersionKey);
    // By text: an install of 2.0 is not the 2.0.0 running now.
    if (!installed || *installed != currentVersion) return std::nullopt;
    // Installed has a value here, so a last-seen version that was never stored compares unequal
    // and the record is shown.
    if (defaults.string(UpdatePoller::lastSeenVersionKey) == installed) return std::nullopt;
    return PanelNotice::WhatsNew{*installed, nonEmptyString(defaults, UpdatePoller::installedNotesKey)};
}

}  // namespace

UpdatePollerEnvironment UpdatePollerEnvironment::live() {
    return {
        .defaults = platform::UserDefaults::standard(),
        .currentVersion = UpdatePoller::currentVersion(),
        .feedConfigured = UpdatePoller::feedConfigured(),
        .osVersion = platform::systemVersionNumbers(),
        .mainQueue = &platform::MainQueue::shared(),
    };
}

UpdatePoller& UpdatePoller::shared() {
    static UpdatePoller poller(UpdatePollerEnvironment::live());
    return poller;
}

// The record is read through environment_, since the parameter has been moved from; environment_
// must therefore stay declared before whatsNew_, and defaults must not be null.
UpdatePoller::UpdatePoller(UpdatePollerEnvironment environment)
    : environment_(std::move(environment)),
      whatsNew_(whatsNewFromDefaults(*environment_.defaults, environment_.currentVersion)) {}

Updater& UpdatePoller::updater() const { return updater_ ? *updater_ : Updater::shared(); }

bool UpdatePoller::offered(const std::string& version, const std::optional<std::string>& minimumSystemVersion,
                           const std::string& url, const std::optional<std::string>& notes,
                           const std::optional<std::string>& buildDate) {
    const UpdateCheck::Feed feed{version, minimumSystemVersion, url, notes, buildDate};
    const auto decision = UpdateCheck::decide(feed, environment_.currentVersion, environment_.osVersion);
    if (decision.kind == UpdateCheck::Decision::Kind::upToDate) {
        // Not newer, not https, or a minimum this system does not meet: to the user the
        // server's answer could not be used.
        clearOffer();
        setStatus(UpdateStatus::failed(UpdateStatus::Failure::unreadableFeed()));
        return false;
    }
    assign(offeredVersion_, std::optional(feed.version));
    assign(offeredNotes_, feed.notes);
    assign(notice_, UpdateNotice::notice(decision));
    // Must follow the assignment of notice_, or the status would carry the previous offer's
    // notice.
    setStatus(UpdateStatus::reached(notice_));
    return true;
}

void UpdatePoller::clearOffer() {
    assign(notice_, UpdateNotice::Notice::none());
    assign(offeredVersion_, std::optional<std::string>());
    assign(offeredNotes_, std::optional<std::string>());
}

void UpdatePoller::checkNow() {
    if (!environment_.feedConfigured) {
        setStatus(UpdateStatus::notConfigured());
        return;
    }
    if (status_.isChecking()) return;
    setStatus(UpdateStatus::checking());
    // The engine is asked after this returns; the status already says checking, which keeps
    // a second request from asking again.
    platform::MainQueue& queue = environment_.mainQueue ? *environment_.mainQueue : platform::MainQueue::shared();
    // The task captures this, so the poller must still exist when the queue runs it.
    queue.post([this] { updater().checkForUpdates(); });
}

void UpdatePoller::windowOpened() {
    const auto opening = UpdateStatus::opening(environment_.feedConfigured, updater().automaticallyChecks(),
                                               updater().step(), status_);
    // A check goes through checkNow, so its tests for a configured feed and a running check apply
    // here too.
    switch (opening.kind) {
    case UpdateStatus::Opening::Kind::show: setStatus(opening.status); break;
    case UpdateStatus::Opening::Kind::check: checkNow(); break;
    case UpdateStatus::Opening::Kind::leave: break;
    }
}

// Both paths resolve the same inputs and differ only in the timing, so a change to one belongs in
// the other.
PanelNotice UpdatePoller::panelNotice(const Session*) const {
    if (!PerfProbe::enabled()) return PanelNotice::resolve(updater().step(), notice_, whatsNew_);
    const double start = PerfProbe::mediaTime();
    PanelNotice notice = PanelNotice::resolve(updater().step(), notice_, whatsNew_);
    PerfProbe::record(PerfProbe::Counter::panelNotice, start, PerfProbe::mediaTime());
    return notice;
}

void UpdatePoller::markWhatsNewSeen() {
    // A record is shown only when the installed version equals the running one, so storing the
    // running version makes the next start find it seen.
    environment_.defaults->setString(lastSeenVersionKey, environment_.currentVersion);
    assign(whatsNew_, std::optional<PanelNotice::WhatsNew>());
}

void UpdatePoller::recordInstalled(const std::string& version, const std::optional<std::string>& notes) {
    environment_.defaults->setString(installedVersionKey, version);
    // Written even without notes, so that an earlier update's notes cannot appear under this
    // version.
    environment_.defaults->setString(installedNotesKey, notes.value_or(""));
}

void UpdatePoller::adoptLegacyChecksPreference() {
    const auto stored = environment_.defaults->object(legacyChecksKey);
    // A value of another kind stays stored and changes nothing; a boolean is removed, so it is
    // adopted once and cannot override a later choice.
    if (!stored || stored->kind() != platform::JsonValue::Kind::boolean) return;
    environment_.defaults->remove(legacyChecksKey);
    updater().setAutomaticallyChecks(stored->asBool());
}

std::string UpdatePoller::currentVersion() { return std::string(version::shortVersion()); }

// The build setting alone does not decide: a copy running from a self-contained folder gives false
// even with it set.
bool UpdatePoller::installedByPackage() { return QUILLBAY_INSTALLED_BY_PACKAGE && !installFolder(); }

bool UpdatePoller::feedConfigured() { return updates::UpdateBuildSettings::ofThisBuild().feedURL.has_value(); }

std::optional<std::string> UpdatePoller::buildDate() {
    const std::string date = QUILLBAY_BUILD_DATE;
    if (date.empty()) return std::nullopt;
    return date;
}

bool UpdatePoller::applicationsWritable() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return !error && applicationsWritable(executable);
}

bool UpdatePoller::applicationsWritable(const fs::path& executable) {
    const auto folder = installFolder(executable);
    // Tests the folder above the install folder: for /opt/quillbay/bin/quillbay that is /opt.
    // access answers 0 when writing is permitted.
    return folder && ::access(folder->parent_path().c_str(), W_OK) == 0;
}

std::optional<fs::path> UpdatePoller::installFolder() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return installFolder(executable);
}

std::optional<fs::path> UpdatePoller::installFolder(const fs::path& executable) {
    std::error_code error;
    // Follows links, so a link placed elsewhere still leads to the real folder; a path that does
    // not exist gives none.
    const fs::path resolved = fs::canonical(executable, error);
    if (error || resolved.filename() != "quillbay" || resolved.parent_path().filename() != "bin") return std::nullopt;
    const fs::path folder = resolved.parent_path().parent_path();
    // The names alone are not enough: /usr/bin/quillbay passes them with /usr as its folder, and
    // only the missing quillbay-install.json rules it out.
    if (!fs::is_regular_file(folder / "quillbay-install.json", error)) return std::nullopt;
    return folder;
}

}  // namespace quillbay
