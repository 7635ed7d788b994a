#pragma once
// The update state every surface shows: the offered update with its version and notes,
// the status of the latest check and the what's-new record after an update installed.
// It judges every update the engine finds, starts the checks the user asks for, answers
// the opening of the Updates window and resolves the notch panel's notice line. Main
// thread only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/state.hpp"
#include "updates/panel-notice.hpp"
#include "updates/update-notice.hpp"
#include "updates/update-status.hpp"

namespace platform {
class MainQueue;
}

namespace quillbay {

class Session;
class Updater;

struct UpdatePollerEnvironment {
    std::shared_ptr<platform::UserDefaults> defaults = {};
    std::string currentVersion = "0";
    bool feedConfigured = false;
    std::vector<std::int64_t> osVersion = {};  // major, minor, patch
    platform::MainQueue* mainQueue = nullptr;

    // The standard defaults and this build's facts.
    static UpdatePollerEnvironment live();
};

class UpdatePoller : public platform::ui::ObservableObject {
public:
    static constexpr const char* installedVersionKey = "com.tarnwick.dudid.installedVersion";
    static constexpr const char* installedNotesKey = "com.tarnwick.dudid.installedNotes";
    static constexpr const char* lastSeenVersionKey = "com.tarnwick.dudid.lastSeenVersion";
    static constexpr const char* legacyChecksKey = "com.tarnwick.dudid.updateChecksEnabled";

    // The one of the process, paired with Updater::shared().
    static UpdatePoller& shared();

    // Reads the what's-new record from the defaults.
    explicit UpdatePoller(UpdatePollerEnvironment environment);

    // Judges an offer the engine found and publishes it; true when it may be installed.
    bool offered(const std::string& version, const std::optional<std::string>& minimumSystemVersion,
                 const std::string& url, const std::optional<std::string>& notes,
                 const std::optional<std::string>& buildDate);
    // A check the user asked for; a second one while one runs does nothing.
    void checkNow();
    // The Updates window was presented.
    void windowOpened();
    // The notch panel's update line. The session is not consulted.
    updates::PanelNotice panelNotice(const Session* session) const;
    void markWhatsNewSeen();
    // An accepted update is about to install: the record the next launch shows.
    void recordInstalled(const std::string& version, const std::optional<std::string>& notes);
    // A Bool stored under the legacy key becomes the updater's automatic-checks setting
    // and is removed.
    void adoptLegacyChecksPreference();

    const updates::UpdateNotice::Notice& notice() const { return notice_; }
    const std::optional<std::string>& offeredVersion() const { return offeredVersion_; }
    const std::optional<std::string>& offeredNotes() const { return offeredNotes_; }
    const updates::UpdateStatus& status() const { return status_; }
    const std::optional<updates::PanelNotice::WhatsNew>& whatsNew() const { return whatsNew_; }
    void setStatus(updates::UpdateStatus status) { assign(status_, std::move(status)); }
    // Nothing is on offer: the notice, the offered version and the notes cleared.
    void clearOffer();

    const UpdatePollerEnvironment& environment() const { return environment_; }

    // This build's version, the project's.
    static std::string currentVersion();
    // Whether this build names an update feed.
    static bool feedConfigured();
    // Whether this copy is the distribution package's (the build setting
    // QUILLBAY_INSTALLED_BY_PACKAGE) rather than a self-contained copy it may replace.
    static bool installedByPackage();
    // The day this build was made, QUILLBAY_BUILD_DATE; none without.
    static std::optional<std::string> buildDate();
    // Whether the running copy can replace itself: it runs as <folder>/bin/quillbay of a
    // self-contained install folder that holds quillbay-install.json, and the folder
    // holding that folder is writable.
    static bool applicationsWritable();
    static bool applicationsWritable(const std::filesystem::path& executable);
    // The self-contained install folder the running copy (or executable) belongs to: the
    // folder holding bin/quillbay and quillbay-install.json; none for another layout.
    static std::optional<std::filesystem::path> installFolder();
    static std::optional<std::filesystem::path> installFolder(const std::filesystem::path& executable);

private:
    friend class Updater;
    Updater& updater() const;

    UpdatePollerEnvironment environment_;
    Updater* updater_ = nullptr;  // set by the updater made over this poller
    updates::UpdateNotice::Notice notice_;
    std::optional<std::string> offeredVersion_;
    std::optional<std::string> offeredNotes_;
    updates::UpdateStatus status_;
    std::optional<updates::PanelNotice::WhatsNew> whatsNew_;
};

}  // namespace quillbay
