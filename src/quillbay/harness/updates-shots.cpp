/*
 * Builds the fixed list of posed Updates window states that the walk draws on. A local helper
 * fills the facts common to the states, such as the running version and the offer, and the calls
 * below it vary the status, the install step and the notes. Three entries need more than the
 * helper's parameters cover and are adjusted through list.back() straight after they are added.
 * Nothing is cached or shared between calls, so a caller may change its list freely.
 */
#include "quillbay/harness/updates-shots.hpp"

#include "quillbay/harness/render-fixtures.hpp"

namespace quillbay::harness {

// The names are more than labels: the walk names its pictures after them and picks its keyboard
// states by comparing three of them as text. Renaming updates-03-up-to-date, updates-04-available
// or updates-08-disabled here drops that state from the keyboard section unless keyboardStates
// changes too.
std::vector<UpdatesShot> updatesShots() {
    using updates::UpdateInstallStep;
    using updates::UpdateStatus;
    using Failure = UpdateStatus::Failure;
    // One offer serves all the states that pose one, so they differ in install step and notes
    // alone. The helper takes its status by value, so moving from its parameter leaves this one
    // intact.
    const UpdateStatus available = UpdateStatus::available(updateAvailable());
    const std::string shortNotes = "Transcripts arrive faster, and the library opens where you left it.";

    // The running version and its build day, 0.6.0 on offer, nothing installing.
    auto shot = [](std::string name, UpdateStatus status, UpdateInstallStep install = UpdateInstallStep::idle(),
                   std::optional<std::string> notes = std::nullopt) {
        UpdatesShot s;
        s.name = std::move(name);
        s.facts.status = std::move(status);
        s.facts.install = std::move(install);
        s.facts.offeredVersion = "0.6.0";
        s.facts.notes = std::move(notes);
        s.facts.shortVersion = "0.4.2";
        s.facts.buildDate = "2026-09-15";
        return s;
    };

    std::vector<UpdatesShot> list;
    list.push_back(shot("updates-01-not-configured", UpdateStatus::notConfigured()));
    list.push_back(shot("updates-02-checking", UpdateStatus::checking()));
    list.push_back(shot("updates-02b-checking-reduce-motion", UpdateStatus::checking()));
    // Must directly follow its push_back, since back() means the newest entry. The facts equal
    // those of the plain checking state.
    list.back().reduceMotion = true;
    list.push_back(shot("updates-03-up-to-date", UpdateStatus::upToDate()));
    list.push_back(shot("updates-04-available", available, UpdateInstallStep::idle(), shortNotes));
    list.push_back(shot("updates-04b-available-default-notes", available, UpdateInstallStep::idle(), "Quillbay 0.6.0."));
    // The fraction 0.4 is the 40 in the name.
    list.push_back(shot("updates-05-installing-40", available, UpdateInstallStep::downloading(0.4), shortNotes));
    list.push_back(shot("updates-05b-install-refused-recording", available,
                        UpdateInstallStep::refused(UpdateInstallStep::RefusalReason::recording)));
    list.push_back(shot("updates-05c-install-failed", available,
                        UpdateInstallStep::failed("the download is not signed by Quillbay, so it was deleted.")));
    list.push_back(shot("updates-05d-install-fell-back-to-manual", available,
                        UpdateInstallStep::fellBackToManual("/Users/mirel/Downloads/Quillbay-0.6.0.dmg")));
    list.push_back(shot("updates-05e-install-restarting", available, UpdateInstallStep::readyToRelaunch()));
    list.push_back(shot("updates-07-failed-offline", UpdateStatus::failed(Failure::offline())));
    list.push_back(shot("updates-07b-failed-server", UpdateStatus::failed(Failure::serverError(503))));
    list.push_back(shot("updates-08-disabled", UpdateStatus::disabled()));
    list.push_back(shot("updates-12-not-checked", UpdateStatus::idle()));
    list.push_back(shot("updates-13-no-bundle", UpdateStatus::notConfigured()));
    // Same status as the first state, but with neither version nor build day, which the helper
    // always sets.
    list.back().facts.shortVersion.reset();
    list.back().facts.buildDate.reset();
    list.push_back(shot("updates-14b-fullest-offer", available, UpdateInstallStep::idle(),
                        "Transcripts arrive noticeably faster on long recordings, the library opens where you left it, "
                        "and speaker labels survive a restart."));
    return list;
}

}  // namespace quillbay::harness
