// The open panel on its settings tab: storage blockers, the notch switch, the update card in
// six states, model downloads that need attention, a failed login item, the command-line
// tool's three states, missing permissions and a freshly granted screen recording; and the
// recorder tab without screen-recording access.

#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/settings/model/settings-texts.hpp"
#include "quillbay/program/command-line-tool.hpp"

namespace quillbay::harness {

using settings::SettingsPose;

std::vector<Shot> settingsShots(const StatusDocument& full) {
    using B = Backdrop;
    const StatusDocument deniedBlocked = document(std::nullopt, {unreadableNotes()}, 258, 4, true, "missing");
    const StatusDocument missingAccess = document(std::nullopt, {}, 258, 4, true, "missing");

    std::vector<Shot> list;
    // Every shot starts again from the healthy pose with a session and library of its own.
    auto add = [&list](std::string name, const StatusDocument& document, std::vector<Backdrop> backdrops) -> Shot& {
        LibraryPose library;
        library.document = document;
        Shot& shot = list.emplace_back(
            panelShot(std::move(name), true, true, restingPose(Session::Phase::idle()), std::move(library), std::move(backdrops)));
        shot.mode = Presentation::Mode::settings;
        shot.settingsPose = SettingsPose::healthy();
        return shot;
    };
    auto posed = [](auto change) {
        SettingsPose pose = SettingsPose::healthy();
        change(pose);
        return pose;
    };
    auto feed = [](Shot& shot, std::optional<bool> checks) {
        shot.posedUpdateFeedConfigured = true;
        shot.posedUpdateChecksEnabled = checks;
    };

    add("60-settings-blocked", deniedBlocked, {B::light, B::dark, B::display});
    {
        LibraryPose library;
        library.document = deniedBlocked;
        library.openBlocker = "unreadable-notes";
        Shot& shot = list.emplace_back(panelShot("61-settings-blocker-open", true, true, restingPose(Session::Phase::idle()),
                                                 std::move(library), {B::dark}));
        shot.mode = Presentation::Mode::settings;
        shot.settingsPose = SettingsPose::healthy();
    }
    add("62-settings-all-clear", full, {B::dark});
    add("62b-settings-notch-off", full, {B::dark}).settingsPose = posed([](SettingsPose& p) { p.dudidVisible = false; });
    {
        Shot& shot = add("64f-record-screen-not-granted", full, {B::light, B::dark});
        shot.mode = Presentation::Mode::recorder;
        shot.posedScreenRecordingGranted = false;
    }
    feed(add("66-settings-updates-up-to-date", full, {B::light, B::dark}), true);
    feed(add("66b-settings-updates-off", full, {B::light, B::dark}), false);
    {
        Shot& shot = add("66c-settings-updates-available", full, {B::light, B::dark});
        feed(shot, true);
        shot.posedUpdateNotice = updateAvailable();
    }
    {
        Shot& shot = add("66e-settings-updates-installing", full, {B::light, B::dark});
        feed(shot, true);
        shot.posedInstallStep = updates::UpdateInstallStep::downloading(0.62);
    }
    add("66f-settings-no-update-feed", full, {B::light, B::dark}).posedUpdateFeedConfigured = false;
    {
        Shot& shot = add("66g-settings-updates-failed", full, {B::light, B::dark});
        feed(shot, true);
        shot.posedInstallStep = updates::UpdateInstallStep::failed("the download is not signed by Quillbay, so it was deleted.");
    }
    add("67-settings-models-need-attention", full, {B::dark}).settingsPose = posed([](SettingsPose& p) {
        using transcription::ModelFeature;
        using transcription::ModelState;
        p.modelStates = std::map<ModelFeature, ModelState>{
            {ModelFeature::live, ModelState::downloaded()},
            {ModelFeature::enhanced, ModelState::downloading(0.42)},
            {ModelFeature::speakerLabels, ModelState::awaiting()},
            {ModelFeature::speakerRecognition, ModelState::awaiting()},
            {ModelFeature::vocabulary, ModelState::failed("The network connection was lost.")},
        };
    });
    add("68-settings-login-item-failed", full, {B::dark}).settingsPose = posed([](SettingsPose& p) {
        p.loginItemEnabled = false;
        p.loginItemFailure = settings::texts::loginItemFailure;
    });
    add("68b-settings-command-line-tool-failed", full, {B::dark}).settingsPose = posed([](SettingsPose& p) {
        p.commandLineToolFailure = program::CommandLineTool::unwritableMessage("/home/you/quillbay/build/bin/quill", "/usr/local/bin/quill");
    });
    add("68c-settings-command-line-tool-installed", full, {B::dark}).settingsPose = posed([](SettingsPose& p) {
        p.menuBarVisible = false;
        p.commandLineTool = SettingsPose::CommandLineTool::installed;
    });
    add("68d-settings-command-line-tool-not-carried", missingAccess, {B::dark}).settingsPose =
        posed([](SettingsPose& p) { p.commandLineTool = SettingsPose::CommandLineTool::notCarried; });
    add("69-settings-permissions-needed", full, {B::light, B::dark}).settingsPose = posed([](SettingsPose& p) {
        p.microphoneAccess = settings::Access::denied;
        p.screenRecordingGranted = false;
    });
    add("69b-settings-screen-recording-just-granted", full, {B::dark}).settingsPose =
        posed([](SettingsPose& p) { p.screenRecordingJustPrompted = true; });
    return list;
}

}  // namespace quillbay::harness
