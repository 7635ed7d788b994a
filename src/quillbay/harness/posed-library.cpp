#include "quillbay/harness/posed-library.hpp"

#include <stdexcept>
#include <utility>

#include "platform/concurrency/scheduler.hpp"

namespace quillbay::harness {

std::unique_ptr<Library> libraryInPose(LibraryPose pose) {
    return libraryInPose(std::move(pose), QuillStore::resolve(), LibraryEffects::live());
}

std::unique_ptr<Library> libraryInPose(LibraryPose pose, QuillStore store, LibraryEffects effects) {
    // The toast's clock never moves, so a posed toast stays, nor does the player's but for
    // the tick that puts it at its moment.
    auto clock = std::make_shared<platform::ManualScheduler>();
    effects.scheduler = clock;
    platform::MainQueue* queue = effects.mainQueue;
    if (pose.player) {
        // The player's results are drained from the library's queue as it is put in its pose.
        // Without one given, a queue of the harness's own: it outlives every library, whose
        // results reach nothing once it is gone.
        static platform::MainQueue playerQueue;
        if (!queue) queue = effects.mainQueue = &playerQueue;
        effects.soundServer = posedSoundServer();
    }
    if (pose.people) effects.makePeople = [people = std::move(*pose.people)] { return peopleInPose(people); };
    auto library = std::make_unique<Library>(std::move(store), std::move(effects));
    Library& l = *library;
    if (pose.document) l.adopt(std::move(*pose.document));
    l.setQuery(std::move(pose.query));
    l.setScreen(pose.screen);
    l.setLoading(pose.loading);
    if (pose.loadError) l.setLoadError(std::move(pose.loadError));
    l.setOpenBlocker(std::move(pose.openBlocker));
    l.setOpenNoteID(pose.openNoteID);
    l.setLastOpenedNoteID(pose.lastOpenedNoteID ? std::move(pose.lastOpenedNoteID) : std::move(pose.openNoteID));
    l.setInboxWaiting(pose.inboxWaiting);
    l.setAIFolderMembers(std::move(pose.aiFolderMembers));
    if (pose.run) l.setRun(std::move(*pose.run));
    if (pose.posedToast) l.flash(std::move(pose.posedToast->text), pose.posedToast->kind);
    if (pose.player) {
        const auto open = l.openRow();
        if (!open) throw std::logic_error("a posed player plays the open note, and none is open");
        putPlayerInPose(l.player(), open->note, *pose.player, *clock, *queue);
    }
    using transcription::ModelFeature;
    using transcription::ModelState;
    l.models().setStates({
        {ModelFeature::live, ModelState::downloaded()},
        {ModelFeature::enhanced, ModelState::downloading(0.42)},
        {ModelFeature::speakerLabels, ModelState::awaiting()},
        {ModelFeature::speakerRecognition, ModelState::awaiting()},
    });
    return library;
}

}  // namespace quillbay::harness
