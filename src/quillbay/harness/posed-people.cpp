#include "quillbay/harness/posed-people.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "platform/capture/fake-sound-server.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "quillbay/harness/private-folder.hpp"
#include "tarnwick/voices/voice-store.hpp"

namespace quillbay::harness {

namespace fs = std::filesystem;

namespace {

// Answers with the pose's people; the changes asked of it change nothing.
class ShotVoices final : public PeopleModel::Service {
public:
    ShotVoices(const PeoplePose& pose, std::shared_ptr<platform::UserDefaults> defaults) : pose_(pose), defaults_(std::move(defaults)) {}

    // The clip a voice's play reads while the model is put in its state.
    std::optional<pipeline::VoiceClip> clipToPlay;

    // Reads the defaults object the model is given too, so the one value written in peopleInPose
    // serves both.
    bool isEnabled() const override { return tarnwick::VoiceSettings::isEnabled(*defaults_); }
    bool isScanning() const override { return false; }
    pipeline::VoicePeople people() override { return {pose_.summaries, pose_.recognisedSpeakers}; }
    std::vector<tarnwick::UnknownVoice> unknownVoices() override { return pose_.unknownVoices; }
    std::vector<std::string> notesToScan() override {
        std::vector<std::string> notes;
        // Only the number of names matters to the pose: a count of 3 gives posed-note-0 to
        // posed-note-2, and 0 gives an empty list.
        for (std::int64_t i = 0; i < pose_.pendingScanCount; ++i) notes.push_back("posed-note-" + std::to_string(i));
        return notes;
    }
    std::optional<pipeline::VoiceClip> clip(const tarnwick::VoiceRef&) override { return clipToPlay; }
    tarnwick::VoiceChange recognitionTurnedOn() override { return tarnwick::VoiceChange::none(); }
    // Stands at the pose's progress until the model stops it.
    void scan(const pipeline::VoiceRecognitionService::Progress& progress, const platform::CancellationToken& token) override {
        if (pose_.scan) progress(*pose_.scan);
        // Returning would end the scan, so the loop goes back to sleep after each full hour and
        // leaves only when sleepFor returns false.
        while (token.sleepFor(std::chrono::hours(1))) {
        }
    }
    void renamePerson(const std::string&, const std::string&) override {}
    void renameSpeaker(const std::string&, std::int64_t, const std::string&) override {}
    void notThem(const std::string&, std::int64_t) override {}
    void deletePerson(const std::string&, bool) override {}
    void deleteAll() override {}

private:
    // A copy, because the model goes on asking after peopleInPose has returned, when the caller's
    // pose may be gone.
    const PeoplePose pose_;
    const std::shared_ptr<platform::UserDefaults> defaults_;
};

// The queue is made before the model and outlives it.
struct OwnQueue {
    platform::MainQueue queue;
};

// Bases are built in the order listed and destroyed in reverse, so OwnQueue has to stay ahead of
// PeopleModel, whose constructor already receives a pointer to the queue. A plain member would be
// built too late and destroyed too early.
class HeldPeople final : private OwnQueue, public PeopleModel {
public:
    // The base takes a copy of voices and is initialised before voices_, so the move into the
    // member comes after that use.
    HeldPeople(std::shared_ptr<ShotVoices> voices, std::shared_ptr<platform::UserDefaults> defaults)
        : PeopleModel(voices, std::move(defaults), effectsOn(queue)), voices_(std::move(voices)) {}

    platform::MainQueue& ownQueue() { return queue; }
    ShotVoices& voices() { return *voices_; }

private:
    // The service's work runs at once and hands its result to the queue; the clip plays
    // on a sound server of nobody's, and its end, on a clock that never moves, never comes.
    static Effects effectsOn(platform::MainQueue& queue) {
        Effects effects;
        effects.background = [](std::function<void()> job) { job(); };
        effects.mainQueue = &queue;
        effects.scheduler = std::make_shared<platform::ManualScheduler>();
        effects.soundServer = std::make_shared<platform::FakeSoundServer>();
        return effects;
    }

    // Kept under its own type so that peopleInPose can set clipToPlay on it.
    std::shared_ptr<ShotVoices> voices_;
};


void requireReached(bool reached, const char* what) {
    if (!reached) throw std::logic_error(std::string("the people model's calls do not reach the pose's ") + what);
}

}  // namespace

// Each field of the pose is either set through a call or comes from the service, and each is
// compared at the end, so a pose that contradicts itself throws instead of giving a model in some
// other state.
std::unique_ptr<PeopleModel> peopleInPose(const PeoplePose& pose) {
    auto defaults = platform::UserDefaults::volatileDomain();
    defaults->setBool(tarnwick::VoiceSettings::enabledKey, pose.enabled);
    auto voices = std::make_shared<ShotVoices>(pose, defaults);
    auto held = std::make_unique<HeldPeople>(voices, defaults);
    HeldPeople& model = *held;
    platform::MainQueue& queue = model.ownQueue();

    model.refresh();
    // The background effect runs jobs inline, so what refresh() handed over is already queued and
    // one drain delivers it.
    queue.runPending();
    requireReached(model.loaded(), "reading");
    if (pose.scan) {
        model.startScan();
        // Fails at once when no scan began, before the wait below for the progress to arrive
        // through the queue.
        requireReached(model.scan().has_value(), "scan");
        requireReached(queue.runUntil([&] { return model.scan() == pose.scan; }, 10), "scan");
    }
    if (pose.playingVoiceID) {
        const auto voice = std::find_if(pose.unknownVoices.begin(), pose.unknownVoices.end(),
                                        [&](const auto& v) { return v.id() == *pose.playingVoiceID; });
        // An id that is not among unknownVoices stops here, before the iterator is dereferenced
        // below.
        requireReached(voice != pose.unknownVoices.end(), "playing voice");
        // The clip is read in full as it starts.
        const PrivateFolder folder("quillbay-posed-voice");
        // 4000 frames at 8000 a second last 0.5 seconds, the same end the clip is given on the
        // next line.
        writeSilence(folder.path / "voice.wav", 4000, 8000);  // half a second
        model.voices().clipToPlay = pipeline::VoiceClip{folder.path / "voice.wav", 0, 0.5};
        model.togglePlaying(*voice);
        queue.runPending();
        // The file was made for this one play, so later calls of clip() answer nullopt.
        model.voices().clipToPlay.reset();
    }
    model.setShowsAllUnknownVoices(pose.showsAllUnknownVoices);
    model.setOpenPersonID(pose.openPersonID);
    model.setQuestion(pose.question);

    // Read back only after the last step, so a call that disturbs what an earlier one set is
    // caught as well.
    requireReached(model.enabled() == pose.enabled, "switch");
    requireReached(model.summaries() == pose.summaries && model.recognisedSpeakers() == pose.recognisedSpeakers, "people");
    requireReached(model.unknownVoices() == pose.unknownVoices && model.showsAllUnknownVoices() == pose.showsAllUnknownVoices, "voices");
    requireReached(model.pendingScanCount() == pose.pendingScanCount && model.scan() == pose.scan, "scan");
    requireReached(model.playingVoiceID() == pose.playingVoiceID, "playing voice");
    requireReached(model.openPersonID() == pose.openPersonID && model.question() == pose.question, "open person and question");
    return held;
}

}  // namespace quillbay::harness
