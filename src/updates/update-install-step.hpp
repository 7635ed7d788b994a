#pragma once
// Where an install stands, from the gate's refusal through download, verification,
// unpacking and installing to the restart, with the words every surface shows for it.

#include <string>

namespace updates {

struct UpdateInstallStep {
    // installedByPackage: the package manager owns the installed copy (a Debian package).
    enum class RefusalReason { recording, applicationsNotWritable, installedByPackage };
    enum class Kind { refused, downloading, failed, fellBackToManual, idle, verifying, extracting, staging, readyToRelaunch };

    // The payload of the case named beside it; the makers below leave the others as they are.
    Kind kind = Kind::idle;
    RefusalReason refusalReason = RefusalReason::recording;  // refused
    double fraction = 0;                                      // downloading: bytes received over the expected length
    std::string reason = {};                                       // failed: begins in lower case
    std::string dmg = {};                                          // fellBackToManual: the downloaded, verified image

    static UpdateInstallStep refused(RefusalReason reason) { return {.kind = Kind::refused, .refusalReason = reason}; }
    static UpdateInstallStep downloading(double fraction) { return {.kind = Kind::downloading, .fraction = fraction}; }
    static UpdateInstallStep failed(std::string reason) { return {.kind = Kind::failed, .reason = std::move(reason)}; }
    static UpdateInstallStep fellBackToManual(std::string dmg) { return {.kind = Kind::fellBackToManual, .dmg = std::move(dmg)}; }
    static UpdateInstallStep idle() { return {}; }
    static UpdateInstallStep verifying() { return {.kind = Kind::verifying}; }
    static UpdateInstallStep extracting() { return {.kind = Kind::extracting}; }
    static UpdateInstallStep staging() { return {.kind = Kind::staging}; }
    static UpdateInstallStep readyToRelaunch() { return {.kind = Kind::readyToRelaunch}; }

    // The first step of an install the gate is asked about: a running recording refuses
    // first, then a copy the package manager installed, then a copy that cannot replace
    // itself; otherwise the download starts.
    static UpdateInstallStep start(bool isRecording, bool applicationsWritable, bool installedByPackage = false);

    static std::string text(RefusalReason reason);
    std::string userFacingText() const;
    // Nothing further happens without the user: refused, failed, fellBackToManual, readyToRelaunch.
    bool isTerminal() const;
    // A download's fraction clamped to 0...1 (0 for not-a-number); 0 for refused and idle, 1 otherwise.
    double clampedFraction() const;

    bool operator==(const UpdateInstallStep&) const = default;
};

}  // namespace updates
