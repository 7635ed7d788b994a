// The open panel on its settings tab: storage blockers, the notch switch, the update card in
// six states, model downloads that need attention, a failed login item, the command-line
// tool's three states, missing permissions and a freshly granted screen recording; and the
// recorder tab without screen-recording access.

#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/program/command-line-tool.hpp"

namespace quillbay::harness {

// Builds the shots in a fixed order, each from the shared add helper and then changed in the one
// or two fields its state is about. The document passed in serves every shot except those needing
// a blocker or missing access.
std::vector<Shot> settingsShots(const StatusDocument& full) {
    using B = Backdrop;
    // The two documents differ only in their second argument: this one carries a blocker, the next
    // has an empty list. Shots 60 and 61 use this one, 68d the other.
    const StatusDocument deniedBlocked = document(std::nullopt, {unreadableNotes()}, 258, 4, true, "missing");
    const StatusDocument missingAccess = document(std::nullopt, {}, 258, 4, true, "missing");

    std::vector<Shot> list;
    // Every shot starts again from a healthy machine with a session and library of its own.
    auto add = [&list](std::string name, const StatusDocument& document, std::vector<Backdrop> backdrops) -> Shot& {
        LibraryPose library;
        library.document = document;
        // The returned reference points into list, and the next emplace_back may move the
        // elements, so a caller must finish with one shot before adding another.
        Shot& shot = list.emplace_back(
            panelShot(std::move(name), true, true, restingPose(Session::Phase::idle()), std::move(library), std::move(backdrops)));
        shot.mode = Presentation::Mode::settings;
        shot.posedSettings.emplace();
        // Needs both optionals filled, which is why posedSettings is emplaced first.
        putModelsInState(*shot.library, *shot.posedSettings);
        return shot;
    };
    auto posed = [&add](std::string name, const StatusDocument& document, std::vector<Backdrop> backdrops, auto change) -> Shot& {
        Shot& shot = add(std::move(name), document, std::move(backdrops));
        change(*shot.posedSettings);
        // Runs a second time because change may have replaced the models after add's call; without
        // it the library would still follow the unchanged settings.
        putModelsInState(*shot.library, *shot.posedSettings);
        return shot;
    };
    // Sets the two update fields together: a feed exists, and checks are on or off. Shots that
    // skip this helper keep the Shot's own defaults for both.
    auto feed = [](Shot& shot, std::optional<bool> checks) {
        shot.posedUpdateFeedConfigured = true;
        shot.posedUpdateChecksEnabled = checks;
    };

    add("60-settings-blocked", deniedBlocked, {B::light, B::dark, B::display});
    {
        // Written out by hand because add makes its own LibraryPose, while this one has
        // openBlocker set before panelShot takes it. The remaining steps mirror add, so a change
        // there belongs here too.
        LibraryPose library;
        library.document = deniedBlocked;
        library.openBlocker = "unreadable-notes";
        Shot& shot = list.emplace_back(panelShot("61-settings-blocker-open", true, true, restingPose(Session::Phase::idle()),
                                                 std::move(library), {B::dark}));
        shot.mode = Presentation::Mode::settings;
        shot.posedSettings.emplace();
        putModelsInState(*shot.library, *shot.posedSettings);
    }
    add("62-settings-all-clear", full, {B::dark});
    posed("62b-settings-notch-off", full, {B::dark}, [](PosedSettings& s) { s.dudidVisible = false; });
    {
        Shot& shot = add("64f-record-screen-not-granted", full, {B::light, B::dark});
        // Overrides the settings mode that add has just set; the posed settings stay filled.
        shot.mode = Presentation::Mode::recorder;
        shot.posedScreenRecordingGranted = false;
    }
    feed(add("66-settings-updates-up-to-date", full, {B::light, B::dark}), true);
    feed(add("66b-settings-updates-off", full, {B::light, B::dark}), false);
    {
        // Same feed and checks as shot 66; the notice alone turns the card from up to date to
        // available.
        Shot& shot = add("66c-settings-updates-available", full, {B::light, B::dark});
        feed(shot, true);
        shot.posedUpdateNotice = updateAvailable();
    }
    {
        Shot& shot = add("66e-settings-updates-installing", full, {B::light, B::dark});
        feed(shot, true);
        // The step carries its progress as a fraction, so 0.62 stands for 62 percent.
        shot.posedInstallStep = updates::UpdateInstallStep::downloading(0.62);
    }
    // The flag is set directly instead of through feed, which would turn it to true.
    add("66f-settings-no-update-feed", full, {B::light, B::dark}).posedUpdateFeedConfigured = false;
    {
        Shot& shot = add("66g-settings-updates-failed", full, {B::light, B::dark});
        feed(shot, true);
        shot.posedInstallStep = updates::UpdateInstallStep::failed("the download is not signed by Quillbay, so it was deleted.");
    }
    posed("67-settings-models-need-attention", full, {B::dark}, [](PosedSettings& s) {
        using transcription::ModelFeature;
        using transcription::ModelState;
        // Replaces the whole map, so a feature not listed here has no entry. The five entries
        // cover four states, with awaiting used twice.
        s.models = std::map<ModelFeature, ModelState>{
            {ModelFeature::live, ModelState::downloaded()},
            {ModelFeature::enhanced, ModelState::downloading(0.42)},
            {ModelFeature::speakerLabels, ModelState::awaiting()},
            {ModelFeature::speakerRecognition, ModelState::awaiting()},
            {ModelFeature::vocabulary, ModelState::failed("The network connection was lost.")},
        };
    });
    posed("68-settings-login-item-failed", full, {B::dark}, [](PosedSettings& s) {
        s.facts.loginItem = false;
        s.loginRefusal = "the render's login item refuses every registration";
    });
    posed("68b-settings-command-line-tool-failed", full, {B::dark}, [](PosedSettings& s) {
        // Takes the wording from the program's own message function, so the picture follows when
        // that text changes.
        s.installFailure = program::CommandLineTool::unwritableMessage("/home/you/quillbay/build/bin/quill", "/usr/local/bin/quill");
    });
    posed("68c-settings-command-line-tool-installed", full, {B::dark}, [](PosedSettings& s) {
        // An unrelated switch is turned off in the same shot, so one picture shows both states.
        s.menuBarVisible = false;
        s.tool = settings::ToolState::installed;
    });
    posed("68d-settings-command-line-tool-not-carried", missingAccess, {B::dark},
          [](PosedSettings& s) { s.tool = settings::ToolState::notCarried; });
    // Both refusals are posed through the facts alone; the document is still the full one.
    posed("69-settings-permissions-needed", full, {B::light, B::dark}, [](PosedSettings& s) {
        s.facts.microphone = settings::Access::denied;
        s.facts.screenRecording = false;
    });
    // A grant takes effect at once here: just granted, the machine is in order.
    add("69b-settings-screen-recording-just-granted", full, {B::dark});
    // The 18 shots name 28 backdrops in all, one picture each. Names must stay distinct, since the
    // run's record keys the shown texts by state name.
    return list;
}

}  // namespace quillbay::harness
