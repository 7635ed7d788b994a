/*
 * Builds what a recording's card shows: reads a movie's facts and one poster frame, caches the
 * result and phrases it as a caption. state makes a key from the file's path, size and
 * modification time, looks it up under the lock, and on a miss calls generate without the lock. A
 * movie that yields no frame is cached too, as unreadable, so it is not decoded again while its
 * entry is kept and the file stays the same.
 */
#include "quillbay/note/model/note-video.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/audio/video-file.hpp"
#include "platform/host/host-facts.hpp"
#include "quillbay/store/library-dates.hpp"

namespace quillbay {

std::string NoteVideoFacts::summary() const {
    std::vector<std::string> parts;
    // An unknown or non-positive fact adds no part, so the joined line has no stray separators. It
    // is empty when nothing is known, which caption relies on to choose its fallback text.
    if (duration && *duration > 0) parts.push_back(LibraryDates::clock(*duration));
    if (byteSize && *byteSize > 0) parts.push_back(platform::fileByteCountText(static_cast<std::uint64_t>(*byteSize)));
    if (pixelSize && pixelSize->first > 0 && pixelSize->second > 0)
        parts.push_back(fmt::format("{} \u00d7 {}", static_cast<std::int64_t>(pixelSize->first), static_cast<std::int64_t>(pixelSize->second)));
    return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

std::string NoteVideoState::caption() const {
    switch (kind) {
        case Kind::ready: {
            const std::string line = facts.summary();
            return line.empty() ? "Opens in QuickTime" : line;
        }
        case Kind::unreadable: {
            const std::string line = facts.summary();
            return line.empty() ? "No preview for this file" : line + " \u00b7 no preview";
        }
        case Kind::loading: return "Reading the video\u2026";
        case Kind::missing: return "The video file isn't in the note's folder any more \u2014 it may have been moved or deleted.";
    }
    return "";
}

NoteVideoPosters& NoteVideoPosters::shared() {
    // Kept for the life of the process, so a request still running at exit finds a live lock and
    // cache.
    static auto* posters = new NoteVideoPosters();
    return *posters;
}

double NoteVideoPosters::posterTime(std::optional<double> duration) {
    if (!duration || !std::isfinite(*duration)) return 0;
    // A 5 s movie gives 0.5 s; a 60 s movie would give 6 s and is held to 1 s. A negative length
    // gives 0.
    return std::max(0.0, std::min(*duration / 10, 1.0));
}

std::optional<std::string> NoteVideoPosters::key(const std::filesystem::path& file, std::optional<std::int64_t>* byteSize) {
    // The link itself, never what it points to: a link is not a movie of the note's own.
    struct stat facts {};
    if (::lstat(file.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    const std::int64_t size = static_cast<std::int64_t>(facts.st_size);
    if (byteSize) *byteSize = size;
    const double mtime = static_cast<double>(facts.st_mtim.tv_sec) + static_cast<double>(facts.st_mtim.tv_nsec) / 1e9;
    return fmt::format("{}|{}|{}", file.string(), size, mtime);
}

NoteVideoState NoteVideoPosters::generate(const std::filesystem::path& file, std::optional<std::int64_t> byteSize) {
    NoteVideoFacts facts;
    facts.byteSize = byteSize;
    if (const auto read = platform::VideoFile::facts(file)) {
        // A length that is not finite is dropped here, so it reaches neither the caption nor the
        // choice of poster time.
        if (read->duration && std::isfinite(*read->duration)) facts.duration = read->duration;
        facts.pixelSize = read->displaySize;
    }
    const auto frame = platform::VideoFile::frame(file, posterTime(facts.duration), posterSide);
    // The facts read so far go along, so the caption can still give length and size beside the
    // note that there is no preview.
    if (!frame) return NoteVideoState::unreadable(std::move(facts));
    auto image = std::make_shared<platform::ui::Image>(frame->width, frame->height, 1.0);
    image->words() = frame->pixels;
    facts.poster = std::move(image);
    return NoteVideoState::ready(std::move(facts));
}

NoteVideoState NoteVideoPosters::state(const std::filesystem::path& file) {
    std::optional<std::int64_t> byteSize;
    const auto found = key(file, &byteSize);
    if (!found) return NoteVideoState::missing();
    {
        std::lock_guard guard(lock_);
        for (const auto& [stored, state] : entries_)
            if (stored == *found) return state;
        ++generated_;
    }
    NoteVideoState state = generate(file, byteSize);
    std::lock_guard guard(lock_);
    // Two requests for one file may both generate; the last stored wins.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == *found; });
    // The old entry with this key is gone by now, so a key is held once and moves to the back when
    // stored again.
    entries_.emplace_back(*found, state);
    // A hit does not move its entry, so the front is the one stored longest ago, not the one least
    // used: storing a 25th drops the first. The outdated entry of a changed file also leaves this
    // way.
    if (entries_.size() > capacity) entries_.erase(entries_.begin());
    return state;
}

std::int64_t NoteVideoPosters::generated() const {
    std::lock_guard guard(lock_);
    return generated_;
}

}  // namespace quillbay
