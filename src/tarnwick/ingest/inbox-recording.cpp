/*
 * Lists the inbox and turns its audio files into recordings that are ready, or holds them back as
 * unsettled. A file is ready once it has a sidecar or has gone unchanged for the settle time. The
 * sidecar supplies the id, source, start time and duration; where a value is missing or unusable,
 * the id, source and start time fall back to defaults or facts about the file. Ready recordings
 * come out ordered by start time.
 */
#include "tarnwick/ingest/inbox-recording.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/files/regular-file.hpp"
#include "tarnwick/store/text-forms.hpp"
#include "tarnwick/yaml/python-float-repr.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Matched exactly, including case; other values are replaced in sourceOf.
constexpr std::string_view acceptedSources[] = {"email", "hotkey", "inbox", "voice-memos"};
// A sidecar holds a few keys and a transcript.
constexpr std::size_t maximumSidecarBytes = std::size_t{16} << 20;

double recordingCurrentTime() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Compares the last extension, dot included and lower-cased, so "Talk.M4A" is looked up as ".m4a".
// Names without a dot or ending in one are refused.
bool isAudioName(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    std::string suffix(name.substr(dot));
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // of a non-ASCII name can be.
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return std::find(inboxAudioSuffixes.begin(), inboxAudioSuffixes.end(), suffix) != inboxAudioSuffixes.end();
}

double recordingModificationTime(const struct stat& status) {
    return double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9;
}

// The sidecar's members; an empty object for one that cannot be read, is not JSON or
// holds another kind of value.
platform::JsonValue sidecarValues(const fs::path& sidecar) {
    try {
        auto value = platform::JsonValue::parse(platform::readRegularFile(sidecar, maximumSidecarBytes));
        if (value.kind() == platform::JsonValue::Kind::object) return value;
    } catch (const platform::FileReadError&) {
    } catch (const platform::JsonError&) {
    }
    return platform::JsonValue::object({});
}

// Sidecar readers have always taken true and false as the numbers 1 and 0, so a boolean
// "id" or "duration_sec" keeps the meaning it had.
std::optional<double> numberOf(const platform::JsonValue* value) {
    if (!value) return std::nullopt;
    switch (value->kind()) {
        case platform::JsonValue::Kind::boolean: return value->asBool() ? 1.0 : 0.0;
        case platform::JsonValue::Kind::integer:
        case platform::JsonValue::Kind::number: return value->asDouble();
        default: return std::nullopt;
    }
}

// Tries a non-blank string, then a number or boolean as text, then an id built from the file
// itself. The string is returned unstripped; stripping only decides whether it is blank. An id of
// 7 gives "7" and true gives "1".
std::string sourceUUIDOf(const platform::JsonValue& values, const fs::path& audio, const struct stat& status) {
    const platform::JsonValue* id = values.find("id");
    if (id && id->kind() == platform::JsonValue::Kind::string && !pythonStrip(id->asString()).empty()) {
        return id->asString();
    }
    if (auto number = numberOf(id)) return pythonNumberStr(*number);
    return dropInUUID(audio, status.st_size, status);
}

std::string sourceOf(const platform::JsonValue& values) {
    const platform::JsonValue* source = values.find("source");
    if (source && source->kind() == platform::JsonValue::Kind::string) {
        for (auto accepted : acceptedSources) {
            if (source->asString() == accepted) return source->asString();
        }
    }
    // A sidecar that has members but no accepted source counts as "hotkey". No sidecar, or one
    // that could not be read, leaves an empty object and gives "inbox".
    return values.asObject().empty() ? "inbox" : "hotkey";
}

double startSeconds(const NoteTimestamp& startedAt, const platform::TimeZone& zone) {
    Instant instant = startedAt.instant(zone);
    return double(instant.seconds) + double(instant.microsecond) / 1e6;
}

}  // namespace

// An error part way through discards the names already read, so callers get a full listing or an
// empty one. Sorting makes the result independent of directory order.
std::vector<std::string> inboxEntryNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    if (error) return {};
    std::sort(names.begin(), names.end());
    return names;
}

std::string Recording::label() const { return audio.filename().string(); }

InboxScan scanInbox(const Store& store, double settleSeconds, std::optional<double> now, const platform::TimeZone& zone) {
    InboxScan scan;
    const fs::path inbox = store.inboxDir();
    struct stat folder {};
    if (::stat(inbox.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return scan;
    const double current = now ? *now : recordingCurrentTime();

    for (const std::string& name : inboxEntryNames(inbox)) {
        // Keeps recordings still being written out of the scan, since their names begin with a dot
        // until they are committed.
        if (name.starts_with('.')) continue;
        const fs::path audio = inbox / name;
        struct stat status {};
        // stat follows links, so a link to a regular file is taken as audio.
        if (::stat(audio.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (!isAudioName(name)) continue;
        // Empty audio waits even when it has a sidecar or is old.
        if (status.st_size == 0) {
            scan.unsettled.push_back(audio);
            continue;
        }
        const double modified = recordingModificationTime(status);

        fs::path sidecarPath = audio;
        sidecarPath.replace_extension("json");
        std::optional<fs::path> sidecar;
        platform::JsonValue values = platform::JsonValue::object({});
        struct stat sidecarStatus {};
        // A sidecar skips the settle wait, because a commit writes it only after the audio is in
        // place. Its presence is enough: one with unreadable contents still skips the wait and
        // just supplies no values.
        if (::stat(sidecarPath.c_str(), &sidecarStatus) == 0 && S_ISREG(sidecarStatus.st_mode)) {
            sidecar = sidecarPath;
            values = sidecarValues(sidecarPath);
        } else if (current - modified < settleSeconds) {
            scan.unsettled.push_back(audio);
            continue;
        }

        std::optional<NoteTimestamp> startedAt = parseStartedAt(values.find("started_at"), zone);
        if (!startedAt) {
            // A modification time is always finite and in range.
            startedAt = NoteTimestamp::local(Instant::fromSeconds(modified).value_or(Instant{}), zone);
        }
        // Only a JSON true counts; a 1 does not, although numberOf treats the two alike.
        const platform::JsonValue* salvaged = values.find("salvaged");
        scan.ready.push_back(Recording{audio, sidecar, sourceOf(values), sourceUUIDOf(values, audio, status), *startedAt,
                                       numberOf(values.find("duration_sec")),
                                       salvaged && salvaged->kind() == platform::JsonValue::Kind::boolean && salvaged->asBool()});
    }
    // Being stable, the sort leaves recordings with the same start time in name order.
    std::stable_sort(scan.ready.begin(), scan.ready.end(), [&](const Recording& a, const Recording& b) {
        return startSeconds(a.startedAt, zone) < startSeconds(b.startedAt, zone);
    });
    return scan;
}

// Gives none for a missing, non-string, blank or unparsable value, which makes scanInbox use the
// modification time. A parsed time passes through an instant, so the result is expressed in the
// given zone.
std::optional<NoteTimestamp> parseStartedAt(const platform::JsonValue* value, const platform::TimeZone& zone) {
    if (!value || value->kind() != platform::JsonValue::Kind::string) return std::nullopt;
    std::string text = pythonStrip(value->asString());
    if (text.empty()) return std::nullopt;
    try {
        return NoteTimestamp::local(NoteTimestamp::fromISO(text).instant(zone), zone);
    } catch (const NoteError&) {
        return std::nullopt;
    }
}

std::string pythonNumberStr(double number) {
    // Whole numbers print without a fraction: 3.0 gives "3", while 2.5 goes to pythonFloatRepr.
    // The bound lies just below 2^53, where doubles still hold every integer exactly, and it keeps
    // the cast in range. Infinity fails the bound and NaN fails the equality, so neither reaches
    // the cast.
    if (std::trunc(number) == number && std::fabs(number) < 9.007e15) {
        return fmt::format("{}", static_cast<std::int64_t>(number));
    }
    return pythonFloatRepr(number);
}

// Identifies a file by name, size and modification time, without its folder or contents. Ten bytes
// in "talk.m4a" modified at 5 s and 7 ns hash the text "talk.m4a:10:5000000007". Rescanning an
// untouched file gives the same id, while renaming it or changing its time gives a new one.
std::string dropInUUID(const fs::path& audio, std::int64_t size, const struct stat& status) {
    // Wraps rather than overflows, as the nanosecond count of any real file time fits.
    auto nanoseconds = static_cast<std::int64_t>(static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                                                 static_cast<std::uint64_t>(status.st_mtim.tv_nsec));
    std::string text = fmt::format("{}:{}:{}", audio.filename().string(), size, nanoseconds);
    return "inbox:" + sha256Hex(text).substr(0, 32);
}

}  // namespace tarnwick
