/*
 * Plays one note's recording at a time and publishes its state to the note screen. toggle and seek
 * load a player when the note differs from the loaded one, and then start a repeating timer. Each
 * tick copies the player's position into the published progress and block, and ends the timer once
 * the player is no longer playing. stop returns the model to its unloaded state, and the other
 * methods use it before they load.
 */
#include "quillbay/note/model/note-player.hpp"

#include "quillbay/note/model/note-files.hpp"

namespace quillbay {

NotePlayer::NotePlayer(std::shared_ptr<platform::SoundServer> server, platform::MainQueue& queue,
                       std::shared_ptr<platform::Scheduler> scheduler)
    : server_(std::move(server)), ticker_(queue, std::move(scheduler)) {}

std::optional<double> NotePlayer::blockAt(const std::vector<double>& starts, double t) {
    std::optional<double> reached;
    for (double start : starts) {
        // Relies on ascending order. With starts 0, 4 and 9, a time of 4 or 5 gives 4, and a time
        // of -1 gives nothing.
        if (start > t) break;
        reached = start;
    }
    return reached;
}

std::unique_ptr<MonoPlayer> NotePlayer::load(const NoteSummary& note, const std::filesystem::path& storeRoot) {
    const auto file = NoteFiles::media(note, storeRoot);
    if (!file) {
        assign(error_, std::optional<std::string>(noAudioText));
        return nullptr;
    }
    auto player = MonoPlayer::make(*file, 0, std::nullopt, server_);
    if (!player) assign(error_, std::optional<std::string>(unplayableText));
    return player;
}

void NotePlayer::toggle(const NoteSummary& note, const std::filesystem::path& storeRoot) {
    if (player_ && loadedID_ == note.id) {
        if (player_->isPlaying()) {
            // The ticker runs on; its next tick settles the paused state.
            player_->pause();
            assign(playing_, false);
        } else {
            player_->play();
            assign(playing_, true);
            startTicker();
        }
        return;
    }
    // Comes before load because stop clears the error; the other way round it would wipe the
    // message load has just set.
    stop();
    auto player = load(note, storeRoot);
    if (!player) return;
    player->play();
    player_ = std::move(player);
    assign(loadedID_, std::optional<std::string>(note.id));
    assign(playing_, true);
    assign(error_, std::optional<std::string>());
    startTicker();
}

void NotePlayer::seek(const NoteSummary& note, double seconds, const std::filesystem::path& storeRoot) {
    if (!player_ || loadedID_ != note.id) {
        stop();
        auto player = load(note, storeRoot);
        if (!player) return;
        player_ = std::move(player);
        assign(loadedID_, std::optional<std::string>(note.id));
        assign(error_, std::optional<std::string>());
    }
    player_->seek(seconds);
    assign(playing_, true);
    startTicker();
}

void NotePlayer::stop() {
    ticker_.invalidate();
    if (player_) player_->stop();
    player_.reset();
    assign(loadedID_, std::optional<std::string>());
    assign(playing_, false);
    assign(progress_, 0.0);
    assign(currentBlockStart_, std::optional<double>());
    assign(error_, std::optional<std::string>());
}

void NotePlayer::startTicker() {
    // Resuming or seeking can find the timer still running, so the old one is dropped first and
    // ticks never double up.
    ticker_.invalidate();
    // The timer's actions die with it, and it dies with this model.
    ticker_.scheduleRepeating(platform::Scheduler::seconds(tickSeconds), [this] { tick(); });
}

void NotePlayer::tick() {
    if (!player_) return;
    const double duration = player_->duration();
    const double t = player_->currentTime();
    // A duration of zero would divide by zero, so it counts as no progress; 30 s into 120 s gives
    // 0.25.
    assign(progress_, duration > 0 ? t / duration : 0.0);
    assign(currentBlockStart_, blockAt(blockStarts_, t));
    // Reached after a pause as well as when playback ends by itself. The timer then stays off
    // until toggle or seek starts it again.
    if (!player_->isPlaying()) {
        assign(playing_, false);
        assign(progress_, 0.0);
        assign(currentBlockStart_, std::optional<double>());
        ticker_.invalidate();
    }
}

}  // namespace quillbay
