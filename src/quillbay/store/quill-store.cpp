/*
 * Locates the note store and prepares what a new recording writes into its inbox. resolve()
 * settles the root, on which the inbox path and openFolder() rest; stem() turns a start time into
 * a base name, and freeStem() adjusts such a name to the entries already in the inbox. freeStem()
 * only looks and reserves nothing.
 */
#include "quillbay/store/quill-store.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "platform/folders/folders.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/voices/voice-files.hpp"

namespace quillbay {

QuillStore QuillStore::resolve(const std::map<std::string, std::string>& environment, const std::filesystem::path& home) {
    auto found = environment.find("QUILL_HOME");
    // Only the flag is worked out here; the root itself comes from Store::open. An empty variable
    // counts as not set.
    const bool fromEnvironment = found != environment.end() && !found->second.empty();
    return {tarnwick::Store::open(std::nullopt, environment, home).root(), fromEnvironment};
}

QuillStore QuillStore::resolve() {
    std::map<std::string, std::string> environment;
    if (const char* value = std::getenv("QUILL_HOME")) environment["QUILL_HOME"] = value;
    return resolve(environment, platform::FolderEnvironment::live().home());
}

void QuillStore::ensureInbox() const {
    std::filesystem::create_directories(inbox());
}

std::string QuillStore::freeStem(const std::string& base) const {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code forms do not throw: a failure to open or advance ends the loop with the names
    // read so far.
    for (std::filesystem::directory_iterator entry(inbox(), error), end; !error && entry != end; entry.increment(error))
        names.push_back(entry->path().filename().string());
    // Matches by prefix so that a file with any extension takes the stem. It also means that a
    // remaining "x-2.wav" blocks both "x" and "x-2", and the answer is "x-3".
    const auto taken = [&](const std::string& stem) {
        for (const std::string& name : names)
            if (name.starts_with(stem)) return true;
        return false;
    };
    if (!taken(base)) return base;
    for (int number = 2; number < 99; ++number) {
        const std::string candidate = base + "-" + std::to_string(number);
        if (!taken(candidate)) return candidate;
    }
    return base + "-99";
}

std::string QuillStore::stem(std::chrono::system_clock::time_point time, const platform::TimeZone& zone) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    // Adds the zone's offset first, so that gmtime_r, which applies no zone, yields local fields.
    // 03:15:00 UTC on 17 December 2026 at -05:00 gives "2026-12-16-221500".
    const std::time_t local = static_cast<std::time_t>(seconds + zone.offsetAt(seconds));
    std::tm parts{};
    gmtime_r(&local, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &parts);
    return text;
}

platform::JsonValue QuillStore::Sidecar::dictionary() const {
    using platform::JsonValue;
    return JsonValue::object({
        {"id", JsonValue::string(id)},
        {"source", JsonValue::string("hotkey")},
        {"started_at", JsonValue::string(tarnwick::voiceTimeText(startedAt))},
        {"duration_sec", std::isfinite(durationSec) ? JsonValue::number(durationSec) : JsonValue()},
        {"app", JsonValue::string("quillbay")},
        {"saw_signal", JsonValue::boolean(sawSignal)},
        {"engine", JsonValue::string(engine)},
        {"transcript", JsonValue::string(transcript)},
    });
}

std::optional<std::string> QuillStore::openFolder(const std::function<bool(const std::filesystem::path&)>& open) const {
    std::error_code error;
    // symlink_status does not follow a link, so a link whose target is gone counts as something
    // standing there and no layout is made.
    if (!std::filesystem::exists(std::filesystem::symlink_status(root, error))) {
        try {
            tarnwick::Store(root).ensureLayout();
        } catch (const std::exception& failure) {
            return "could not make the store at " + root.string() + ": " + failure.what();
        }
    }
    open(root);
    return std::nullopt;
}

}  // namespace quillbay
