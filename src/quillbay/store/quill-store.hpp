#pragma once
// Where the user's note store lives, as the application sees it, and what a recording
// needs of it: its inbox, a free file-name stem there, and the inbox sidecar's form.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/json/json-value.hpp"
#include "platform/time/time-zone.hpp"

namespace quillbay {

struct QuillStore {
    std::filesystem::path root;
    bool fromEnvironment = false;  // the root came from QUILL_HOME

    // A non-empty QUILL_HOME (a leading tilde expanded), else "quill" in the home folder,
    // by the store's own rule. Creates nothing.
    static QuillStore resolve();
    static QuillStore resolve(const std::map<std::string, std::string>& environment, const std::filesystem::path& home);

    std::filesystem::path inbox() const { return root / "inbox"; }
    // Opens the root with open, first laying the store out when nothing stands there yet (a
    // new user's first look), so the folder shown is the store's. The failure's text when
    // it could not be made, and then nothing is opened.
    std::optional<std::string> openFolder(const std::function<bool(const std::filesystem::path&)>& open) const;
    // Creates the inbox with the folders above it; throws std::filesystem::filesystem_error.
    void ensureInbox() const;
    // base when no inbox entry's name begins with it, else base-2 ... base-99, the first
    // that none begins with, and base-99 when all are taken. An unreadable inbox is empty.
    std::string freeStem(const std::string& base) const;
    // "yyyy-MM-dd-HHmmss" in the zone.
    static std::string stem(std::chrono::system_clock::time_point time,
                            const platform::TimeZone& zone = platform::TimeZone::current());

    // What the inbox keeps beside a recording's audio.
    struct Sidecar {
        std::string id;
        std::chrono::system_clock::time_point startedAt;
        double durationSec = 0;  // not a number when it could not be measured: written as null
        bool sawSignal = false;
        std::string transcript;
        std::string engine;

        // The eight members of its JSON form; "started_at" in UTC, "2026-12-17T03:15:00Z".
        platform::JsonValue dictionary() const;
    };
};

}  // namespace quillbay
