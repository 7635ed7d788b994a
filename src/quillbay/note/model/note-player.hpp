#pragma once
// The model behind a note's player: plays the audio file of the note on screen, and while
// it plays publishes how far it has got and which transcript block is being heard, on a
// 20 Hz ticker. One instance serves every note screen of the process.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/note/model/mono-player.hpp"
#include "quillbay/store/status-document.hpp"

namespace quillbay {

class NotePlayer : public platform::ui::ObservableObject {
public:
    static constexpr std::string_view noAudioText = "This note has no audio in the store.";
    static constexpr std::string_view unplayableText = "Could not play the recording.";
    static constexpr double tickSeconds = 0.05;

    explicit NotePlayer(std::shared_ptr<platform::SoundServer> server = platform::SoundServer::shared(),
                        platform::MainQueue& queue = platform::MainQueue::shared(),
                        std::shared_ptr<platform::Scheduler> scheduler = platform::Scheduler::shared());

    // Starts, pauses or resumes the note's audio; another note's is unloaded first.
    void toggle(const NoteSummary& note, const std::filesystem::path& storeRoot);
    // Plays the note from seconds, loading it when another note or none is loaded; a seek
    // always plays, also from a pause.
    void seek(const NoteSummary& note, double seconds, const std::filesystem::path& storeRoot);
    // Unloads everything and clears the error.
    void stop();

    bool playing() const { return playing_; }
    double progress() const { return progress_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<double>& currentBlockStart() const { return currentBlockStart_; }
    const std::optional<std::string>& loadedID() const { return loadedID_; }
    // Start times of the transcript's timed blocks, ascending; the note screen sets them.
    const std::vector<double>& blockStarts() const { return blockStarts_; }
    void setBlockStarts(std::vector<double> starts) { assign(blockStarts_, std::move(starts)); }

    // The last start at or before t, walking up to the first start past it; none before
    // the first start.
    static std::optional<double> blockAt(const std::vector<double>& starts, double t);

private:
    // The note's player, or nothing with the error set.
    std::unique_ptr<MonoPlayer> load(const NoteSummary& note, const std::filesystem::path& storeRoot);
    void startTicker();
    void tick();

    std::shared_ptr<platform::SoundServer> server_;
    platform::MainQueueTimer ticker_;
    std::unique_ptr<MonoPlayer> player_;
    bool playing_ = false;
    double progress_ = 0;
    std::optional<std::string> error_;
    std::vector<double> blockStarts_;
    std::optional<double> currentBlockStart_;
    std::optional<std::string> loadedID_;
};

}  // namespace quillbay
