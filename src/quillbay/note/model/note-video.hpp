#pragma once
// A note's screen recording as its card shows it: a poster frame and the facts of the file
// (length, size on disk, displayed picture size), and the process's cache of them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/image.hpp"

namespace quillbay {

struct NoteVideoFacts {
    std::shared_ptr<const platform::ui::Image> poster;  // at most 640 by 640 pixels
    std::optional<double> duration;  // seconds
    std::optional<std::int64_t> byteSize;
    std::optional<std::pair<double, double>> pixelSize;  // width, height as displayed

    // "1:05 · 2.4 MB · 1920 × 1080", the parts that apply.
    std::string summary() const;
    // The same poster object, equal other facts.
    bool operator==(const NoteVideoFacts& other) const {
        return poster == other.poster && duration == other.duration && byteSize == other.byteSize && pixelSize == other.pixelSize;
    }
};

struct NoteVideoState {
    enum class Kind { ready, unreadable, loading, missing };
    Kind kind = Kind::loading;
    NoteVideoFacts facts;  // ready and unreadable

    static NoteVideoState ready(NoteVideoFacts facts) { return {Kind::ready, std::move(facts)}; }
    static NoteVideoState unreadable(NoteVideoFacts facts) { return {Kind::unreadable, std::move(facts)}; }
    static NoteVideoState loading() { return {Kind::loading, {}}; }
    static NoteVideoState missing() { return {Kind::missing, {}}; }
    // The card's line under "Screen recording".
    std::string caption() const;
    bool operator==(const NoteVideoState&) const = default;
};

// The states of the movies asked for, kept by file: a file that changes size or modification
// time is read again. Safe from any thread; reading a movie happens outside the lock.
class NoteVideoPosters {
public:
    static constexpr std::size_t capacity = 24;
    static constexpr int posterSide = 640;

    static NoteVideoPosters& shared();

    // missing for anything but a regular file (never cached); else ready or unreadable.
    NoteVideoState state(const std::filesystem::path& file);
    // The facts of a movie read afresh, without the cache; ready when a poster was made.
    static NoteVideoState generate(const std::filesystem::path& file, std::optional<std::int64_t> byteSize);
    // Where the poster is taken: a tenth of the way in, at most 1 s, 0 when unknown.
    static double posterTime(std::optional<double> duration);
    // The key of a file: path, size (-1 when unknown) and modification time.
    static std::optional<std::string> key(const std::filesystem::path& file, std::optional<std::int64_t>* byteSize = nullptr);

    // How many times generate ran through the cache, for tests of eviction.
    std::int64_t generated() const;

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, NoteVideoState>> entries_;  // in order of storing
    std::int64_t generated_ = 0;
};

}  // namespace quillbay
