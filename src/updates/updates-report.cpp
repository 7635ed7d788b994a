/*
 * Turns the check status, the install step, the offered version and the notes into what the
 * Updates window shows. UpdatesReport::resolve has the card choose its kind first, then asks that
 * card for its actions and splits them into one primary button and the rest inside the card.
 * Title, paragraphs, progress, actions and tone are worked out from the card's fields at each
 * call, so nothing has to be kept in step. Each looks at the kind first, because the fields of
 * other kinds hold just their defaults. The version line at the end stands apart from the card.
 */
#include "updates/updates-report.hpp"

#include <algorithm>

#include "platform/unicode/unicode.hpp"
#include "updates/updates-texts.hpp"

namespace updates {
namespace {

using Step = UpdateInstallStep::Kind;
using Card = UpdatesReport::UpdateCard;

// The steps that get a progress bar. Idle, refused, failed and fellBackToManual are left out, so
// progress() gives none for them.
bool showsProgress(Step step) {
    return step == Step::downloading || step == Step::verifying || step == Step::extracting || step == Step::staging ||
           step == Step::readyToRelaunch;
}

}  // namespace

// Two actions share the text "Try again", so a button must be told apart by its action and not by
// its label.
std::string UpdatesReport::label(Action action) {
    switch (action) {
    case Action::install: return "Install";
    case Action::retryCheck:
    case Action::retryInstall: return "Try again";
    case Action::checkNow: return "Check now";
    case Action::checkOnce: return "Check once";
    case Action::turnOn: return "Turn on";
    case Action::showInFinder: return texts::showInFileManager;
    case Action::relaunchNow: return "Restart now";
    case Action::retryQuit: return "Try quitting again";
    case Action::done: return "Done";
    }
    // The switch has no default, so a compiler can warn when a new action lacks a label; this line
    // serves a value outside the enum.
    return {};
}

Card Card::resolve(const UpdateStatus& status, const UpdateInstallStep& install,
                   const std::optional<std::string>& offeredVersion, const std::optional<std::string>& notes) {
    // Refused, failed and fellBackToManual count here too: the outcome of an attempt stays on the
    // card, whatever the check status says, until the step is idle again.
    if (install.kind != Step::idle) return installing(offeredVersion, install);
    switch (status.kind) {
    case UpdateStatus::Kind::checking: return checking();
    case UpdateStatus::Kind::notConfigured: return notConfigured();
    case UpdateStatus::Kind::available:
        // The notes are compared with the version in the notice. offeredVersion goes to an
        // installing card alone and plays no part here.
        if (status.notice.kind == UpdateNotice::Notice::Kind::available)
            return available(status.notice, meaningfulNotes(notes, status.notice.version));
        return upToDate();
    case UpdateStatus::Kind::failed: return failed(status.failure);
    case UpdateStatus::Kind::idle: return notChecked();
    case UpdateStatus::Kind::upToDate: return upToDate();
    case UpdateStatus::Kind::disabled: return disabled();
    }
    return notChecked();
}

// For version "1.2.0", notes of " Quillbay 1.2.0.\n" trim to "Quillbay 1.2.0." and give none,
// while "Quillbay 1.2.0 fixes printing" is kept whole. The comparison is exact, so a difference in
// case is enough to keep the text.
std::optional<std::string> Card::meaningfulNotes(const std::optional<std::string>& notes, const std::string& version) {
    if (!notes) return std::nullopt;
    std::string trimmed = platform::trimmingWhitespaceAndNewlines(*notes);
    const std::string bare = "Quillbay " + version;
    if (trimmed.empty() || trimmed == bare || trimmed == bare + ".") return std::nullopt;
    return trimmed;
}

// resolve() builds an available card just for an offer, but the factory takes any notice, so
// title, paragraphs, actions and tone ask here again.
bool Card::isOffer() const { return kind == Kind::available && notice.kind == UpdateNotice::Notice::Kind::available; }

std::string Card::title() const {
    switch (kind) {
    case Kind::available:
        if (isOffer()) return "Version " + notice.version + " is ready";
        // The words are borrowed from a fresh upToDate card, so both ways of being up to date read
        // the same. That card has another kind, so the call can't come back here.
        return upToDate().title();
    case Kind::installing: return installTitle(version, step);
    case Kind::failed: return "Couldn't check for updates";
    case Kind::checking: return "Checking for updates\u2026";
    case Kind::upToDate: return "Up to date";
    case Kind::notConfigured: return "Update checks aren't available in this build";
    case Kind::disabled: return "Update checks are turned off";
    case Kind::notChecked: return "Not checked yet";
    }
    return {};
}

std::vector<std::string> Card::paragraphs() const {
    switch (kind) {
    case Kind::available:
        if (!isOffer()) return upToDate().paragraphs();
        if (notes) return {*notes};
        return {"Installing downloads it, checks it's signed by us, and restarts Quillbay."};
    case Kind::installing: return {step.userFacingText()};
    case Kind::failed: return {failure.reason()};
    case Kind::checking: return {"Asking the update server for the newest version."};
    case Kind::upToDate: return {"You're on the latest version."};
    case Kind::notConfigured:
        return {"This is a development build, so there's no update server for it to ask. Released builds check for "
                "updates on their own, once a day."};
    case Kind::disabled:
        return {"Quillbay won't look for new versions on its own. You can check once now, or turn checks back on."};
    case Kind::notChecked: return {"Check now to see whether there's a newer version."};
    }
    return {};
}

std::optional<double> Card::progress() const {
    // The kind is tested before the step, which on other cards is a default value. None means no
    // bar at all, unlike a bar at zero.
    if (kind != Kind::installing || !showsProgress(step.kind)) return std::nullopt;
    return step.clampedFraction();
}

// Order matters: UpdatesReport::resolve makes the first action the primary button and leaves the
// later ones inside the card. An empty list leaves Action::done as the primary.
std::vector<UpdatesReport::Action> Card::actions() const {
    switch (kind) {
    case Kind::available:
        if (isOffer()) return {Action::install};
        return {};
    case Kind::installing:
        switch (step.kind) {
        case Step::refused:
        case Step::failed: return {Action::retryInstall};
        case Step::fellBackToManual: return {Action::showInFinder};
        case Step::staging: return {Action::retryQuit};
        case Step::readyToRelaunch: return {Action::relaunchNow};
        // Downloading, verifying and extracting land here and offer no button.
        default: return {};
        }
    case Kind::failed: return {Action::retryCheck};
    case Kind::disabled: return {Action::checkOnce, Action::turnOn};
    case Kind::notChecked: return {Action::checkNow};
    default: return {};
    }
}

UpdatesReport::Tone Card::tone() const {
    switch (kind) {
    case Kind::available: return isOffer() ? Tone::sky : Tone::sage;
    case Kind::installing:
        switch (step.kind) {
        case Step::refused:
        case Step::failed:
        case Step::fellBackToManual: return Tone::honey;
        // Includes readyToRelaunch: sky covers the steps still going forward, honey those that
        // ended without an installed update.
        default: return Tone::sky;
        }
    case Kind::failed: return Tone::honey;
    case Kind::checking: return Tone::sky;
    case Kind::upToDate: return Tone::sage;
    case Kind::notConfigured:
    case Kind::disabled:
    case Kind::notChecked: return Tone::cream;
    }
    return Tone::cream;
}

// The version may be unknown, so each step has a sentence with it and one without; the optional is
// read in the branch where it is set and nowhere else.
std::string UpdatesReport::installTitle(const std::optional<std::string>& version, const UpdateInstallStep& step) {
    switch (step.kind) {
    case Step::refused: return version ? "Version " + *version + " wasn't installed" : "The update wasn't installed";
    case Step::failed:
        return version ? "Something went wrong installing version " + *version : "Something went wrong installing the update";
    case Step::fellBackToManual: return version ? "Version " + *version + " is downloaded" : "The update is downloaded";
    // resolve() doesn't make an installing card for an idle step, but the installing() factory
    // can.
    case Step::idle: return version ? "Version " + *version + " is ready" : "An update is ready";
    case Step::readyToRelaunch: return version ? "Version " + *version + " is installed" : "The update is installed";
    case Step::downloading:
    case Step::verifying:
    case Step::extracting:
    case Step::staging: return version ? "Installing version " + *version : "Installing the update";
    }
    return {};
}

UpdatesReport UpdatesReport::resolve(const UpdateStatus& status, const UpdateInstallStep& install,
                                     const std::optional<std::string>& offeredVersion, const std::optional<std::string>& notes) {
    UpdatesReport report;
    report.update = UpdateCard::resolve(status, install, offeredVersion, notes);
    const std::vector<Action> actions = report.update.actions();
    // Without actions the defaults stand: Action::done in cream, even when the card's own tone is
    // sage or sky.
    if (!actions.empty()) {
        report.primary = actions.front();
        report.primaryTone = report.update.tone();
    }
    // The primary must be set before this filter runs. A disabled card gives checkOnce and turnOn:
    // checkOnce becomes the primary and turnOn alone is left for the card.
    std::copy_if(actions.begin(), actions.end(), std::back_inserter(report.updateInline),
                 [&](Action action) { return action != report.primary; });
    return report;
}

// Tests the shape and not the calendar: "2024-05-17" passes, and so does "2024-99-99".
bool UpdatesReport::isDateShaped(const std::string& text) {
    const size_t lengths[] = {4, 2, 2};
    size_t start = 0;
    for (size_t piece = 0; piece < 3; ++piece) {
        // The last piece runs to the end of the text, so "2024-05-17x" has a third piece of three
        // characters and fails on its length.
        size_t end = piece < 2 ? text.find('-', start) : text.size();
        if (end == std::string::npos || end - start != lengths[piece]) return false;
        for (size_t i = start; i < end; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        // Steps over the hyphen just found. The start is then at most the size of the text, so the
        // next subtraction can't wrap.
        start = end + 1;
    }
    return true;
}

std::string UpdatesReport::versionLine(const std::optional<std::string>& shortVersion,
                                       const std::optional<std::string>& buildDate) {
    std::string version = shortVersion ? platform::trimmingWhitespaceAndNewlines(*shortVersion) : std::string();
    // A version of nothing but white space counts as missing, and the build date is then dropped
    // too.
    if (version.empty()) return texts::notAPackagedRelease;
    // The date is tested untrimmed; one with a space around it is left out and the version stands
    // alone.
    if (buildDate && isDateShaped(*buildDate)) return "Version " + version + " \u00b7 Built " + *buildDate;
    return "Version " + version;
}

}  // namespace updates
