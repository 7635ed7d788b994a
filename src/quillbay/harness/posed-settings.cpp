/*
 * Builds settings effects that answer from a fixed state instead of the machine. One shared holder
 * owns the effects, the queue, the folder and the facts; the caller's effects are moved in first,
 * and then chosen members are replaced. The facts must be read before the function returns,
 * because nothing runs their queue afterwards. Refusals are merely stored as answers, and the list
 * of presses names the controls that bring them out.
 */
#include "quillbay/harness/posed-settings.hpp"

#include <fstream>
#include <stdexcept>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "quillbay/harness/private-folder.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "quillbay/settings/model/settings-texts.hpp"
#include "quillbay/settings/view/settings-view.hpp"

namespace quillbay::harness {

namespace fs = std::filesystem;
using transcription::ModelFeature;
using transcription::ModelState;

namespace {

// The effects with what they point into: the facts land on a queue of their own, which
// nothing drains once the first reading is in, so a refresh after a press changes nothing.
struct HeldSettings {
    settings::SettingsEffects effects;
    platform::MainQueue queue;
    PrivateFolder folder{"quillbay-posed-settings"};
    std::unique_ptr<SystemFacts> facts;  // last: gone before the queue
};

}  // namespace

std::map<ModelFeature, ModelState> PosedSettings::allDownloaded() {
    std::map<ModelFeature, ModelState> states;
    for (ModelFeature feature : transcription::allModelFeatures) states[feature] = ModelState::downloaded();
    return states;
}

void putModelsInState(Library& library, const PosedSettings& state) { library.models().setStates(state.models); }

std::shared_ptr<const settings::SettingsEffects> settingsEffectsIn(const PosedSettings& state, settings::SettingsEffects base) {
    auto held = std::make_shared<HeldSettings>();
    settings::SettingsEffects& effects = held->effects;
    effects = std::move(base);

    SystemFacts::Effects facts;
    facts.read = [reading = state.facts] { return reading; };
    facts.queue = &held->queue;
    held->facts = std::make_unique<SystemFacts>(std::move(facts));
    // The queue is run by hand until the first reading lands, which shows in the microphone answer
    // having a value; giving up throws rather than yielding a pane with unread facts.
    if (!held->queue.runUntil([&facts = *held->facts] { return facts.microphone().has_value(); }, 10))
        throw std::runtime_error("the posed system facts were never read");
    effects.facts = held->facts.get();

    effects.defaults = platform::UserDefaults::volatileDomain();
    MenuBarPreference::set(state.menuBarVisible, *effects.defaults);
    DudidVisibility::set(state.dudidVisible, *effects.defaults);
    StealthMode::set(state.stealthMode, *effects.defaults);

    const fs::path carried = held->folder.path / "quill", link = held->folder.path / "bin" / "quill";
    // The tool's state is told by which files exist: notCarried leaves the folder empty, installed
    // has the script and a link to it, and any other state has the script alone.
    if (state.tool != settings::ToolState::notCarried) std::ofstream(carried) << "#!/bin/sh\n";
    if (state.tool == settings::ToolState::installed) {
        fs::create_directories(link.parent_path());
        fs::create_symlink(carried, link);
    }
    effects.tool = program::CommandLineTool(carried, link);
    effects.installTool = [failure = state.installFailure]() -> program::CommandLineTool::Result {
        if (failure) return program::CommandLineTool::Failure{*failure};
        return program::CommandLineTool::Installed{};
    };
    effects.setLoginItem = [refusal = state.loginRefusal](bool) { return refusal; };
    effects.checkModels = [](const std::function<void()>& done) {
        if (done) done();
    };
    // An aliasing pointer: callers see just the effects, but share ownership of the whole holder,
    // so the facts, queue and folder live as long as any copy of it.
    return std::shared_ptr<const settings::SettingsEffects>(held, &held->effects);
}

std::vector<InputTarget> settingsPresses(const PosedSettings& state) {
    std::vector<InputTarget> presses;
    // Login comes before install when both refuse; with no refusal the list is empty.
    if (state.loginRefusal) presses.push_back(settings::texts::openAtLogin);
    if (state.installFailure) presses.push_back(settings::texts::install);
    return presses;
}

}  // namespace quillbay::harness
