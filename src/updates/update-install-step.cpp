/*
 * Decides how an install begins and gives each step its words and progress value. start returns
 * either a refusal or a download at 0; the other functions only read the step they are called on,
 * switching on kind and using the payload that goes with it.
 */
#include "updates/update-install-step.hpp"

#include <cmath>

namespace updates {
namespace {

// The smaller of the fraction and 1 as a whole percent, halves away from zero; 0 for a
// negative or not-a-number fraction.
long downloadPercent(double fraction) {
    // Written as a negated comparison so that not-a-number, which fails every ordering test, also
    // gives 0.
    if (!(fraction >= 0)) return 0;
    // The cap comes before rounding, so even infinity gives 100; 0.456 becomes 45.6 and then 46.
    return std::lround(std::fmin(fraction, 1.0) * 100);
}

}  // namespace

UpdateInstallStep UpdateInstallStep::start(bool isRecording, bool applicationsWritable, bool installedByPackage) {
    if (isRecording) return refused(RefusalReason::recording);
    if (installedByPackage) return refused(RefusalReason::installedByPackage);
    // Reached only for copies not installed by a package, so a packaged copy is refused even where
    // the folder is writable.
    if (applicationsWritable) return downloading(0);
    return refused(RefusalReason::applicationsNotWritable);
}

std::string UpdateInstallStep::text(RefusalReason reason) {
    switch (reason) {
    case RefusalReason::recording: return "Finish your recording first, then update.";
    case RefusalReason::applicationsNotWritable:
        return "Quillbay can't update itself where it is installed. Move it to your Applications folder, or "
               "download the update manually.";
    // Linux's own case: the copy under /usr belongs to the package manager.
    case RefusalReason::installedByPackage:
        return "Quillbay can't update itself where it is installed: it was installed as a package, and updates come "
               "through the package manager.";
    }
    return {};
}

std::string UpdateInstallStep::userFacingText() const {
    switch (kind) {
    case Kind::refused: return text(refusalReason);
    case Kind::downloading: return "Downloading\u2026 " + std::to_string(downloadPercent(fraction)) + "%";
    // The reason continues this sentence, which is why it begins in lower case.
    case Kind::failed: return "The update was not installed: " + reason;
    case Kind::fellBackToManual:
        return "The update is downloaded and verified. Drag Quillbay into your Applications folder to finish.";
    case Kind::idle: return "Ready to update.";
    case Kind::verifying: return "Checking the download is signed by us\u2026";
    case Kind::extracting: return "Unpacking the update\u2026";
    case Kind::staging: return "Installing\u2026";
    case Kind::readyToRelaunch: return "Restart Quillbay to start using the new version.";
    }
    return {};
}

// A kind not listed here counts as still moving. PanelNotice::carriesAConsequence relies on this
// answer, so a new final step must be added.
bool UpdateInstallStep::isTerminal() const {
    return kind == Kind::refused || kind == Kind::failed || kind == Kind::fellBackToManual || kind == Kind::readyToRelaunch;
}

double UpdateInstallStep::clampedFraction() const {
    switch (kind) {
    case Kind::downloading:
        if (!(fraction >= 0)) return 0;
        return fraction >= 1 ? 1 : fraction;
    case Kind::refused:
    case Kind::idle: return 0;
    // Steps after the download keep a full value, and so does failed, whatever fraction the
    // download had reached.
    default: return 1;
    }
}

}  // namespace updates
