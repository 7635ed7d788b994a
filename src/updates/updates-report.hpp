#pragma once
// The model of the Updates window: from the check status, the install step and the
// offered version and notes, the status card with its words, progress and tone, and the
// buttons. The same version line serves the identity header of the settings pane.

#include <optional>
#include <string>
#include <vector>

#include "updates/update-install-step.hpp"
#include "updates/update-notice.hpp"
#include "updates/update-status.hpp"

namespace updates {

struct UpdatesReport {
    // The view paints each with the design kit's ink of the same name.
    enum class Tone { cream, sage, sky, honey };

    enum class Action { install, retryCheck, retryInstall, checkNow, checkOnce, turnOn, showInFinder, relaunchNow, retryQuit, done };
    static std::string label(Action action);

    struct UpdateCard {
        enum class Kind { available, installing, failed, checking, upToDate, notConfigured, disabled, notChecked };
        Kind kind = Kind::notChecked;
        UpdateNotice::Notice notice = {};        // available
        std::optional<std::string> notes = {};   // available: already passed through meaningfulNotes
        std::optional<std::string> version = {}; // installing: the offered version, when known
        UpdateInstallStep step = {};             // installing
        UpdateStatus::Failure failure = {};      // failed

        static UpdateCard available(UpdateNotice::Notice notice, std::optional<std::string> notes) {
            return {.kind = Kind::available, .notice = std::move(notice), .notes = std::move(notes)};
        }
        static UpdateCard installing(std::optional<std::string> version, UpdateInstallStep step) {
            return {.kind = Kind::installing, .version = std::move(version), .step = std::move(step)};
        }
        static UpdateCard failed(UpdateStatus::Failure failure) { return {.kind = Kind::failed, .failure = failure}; }
        static UpdateCard checking() { return {.kind = Kind::checking}; }
        static UpdateCard upToDate() { return {.kind = Kind::upToDate}; }
        static UpdateCard notConfigured() { return {.kind = Kind::notConfigured}; }
        static UpdateCard disabled() { return {.kind = Kind::disabled}; }
        static UpdateCard notChecked() { return {}; }

        // An install under way wins over any status; an available status without an offer
        // reads as up to date.
        static UpdateCard resolve(const UpdateStatus& status, const UpdateInstallStep& install,
                                  const std::optional<std::string>& offeredVersion, const std::optional<std::string>& notes);
        // The notes trimmed of white space at both ends; none when that leaves nothing but
        // "Quillbay <version>" with or without a full stop.
        static std::optional<std::string> meaningfulNotes(const std::optional<std::string>& notes, const std::string& version);

        std::string title() const;
        std::vector<std::string> paragraphs() const;  // always one
        std::optional<double> progress() const;        // none: no progress bar
        std::vector<Action> actions() const;
        Tone tone() const;

        bool operator==(const UpdateCard&) const = default;

    private:
        // An available card that carries an offer; one without reads as up to date.
        bool isOffer() const;
    };

    UpdateCard update = {};
    Action primary = Action::done;
    Tone primaryTone = Tone::cream;
    std::vector<Action> updateInline = {};  // shown inside the card, in order

    static UpdatesReport resolve(const UpdateStatus& status, const UpdateInstallStep& install,
                                 const std::optional<std::string>& offeredVersion, const std::optional<std::string>& notes);
    bool showsClose() const { return primary != Action::done; }

    // "Version " and the trimmed short version, with " · Built " and the build date when
    // a date-shaped one is given; "Not a packaged release" without a version.
    static std::string versionLine(const std::optional<std::string>& shortVersion,
                                   const std::optional<std::string>& buildDate);

    bool operator==(const UpdatesReport&) const = default;

private:
    static std::string installTitle(const std::optional<std::string>& version, const UpdateInstallStep& step);
    // Three hyphen-separated runs of 4, 2 and 2 ASCII digits.
    static bool isDateShaped(const std::string& text);
};

}  // namespace updates
