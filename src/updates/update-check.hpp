#pragma once
// Whether a version the update feed offers may be installed here: dotted version numbers,
// a secure download address with a host, and the offered build's minimum system version.
// Every way an offer can fail gives the same answer, upToDate.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class JsonValue;
}

namespace updates {

struct UpdateCheck {
    struct Version {
        std::vector<std::int64_t> components = {};  // never empty

        // Pieces split at every "." (empty ones kept), each one or more ASCII digits whose
        // value fits a signed 64-bit integer; none for any other text.
        static std::optional<Version> parse(std::string_view text);

        // Piece by piece, a missing piece counting as 0: 1.2 == 1.2.0.
        friend std::weak_ordering operator<=>(const Version& a, const Version& b);
        friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
    };

    // One offered update.
    struct Feed {
        std::string version = {};                             // as published for display, 2.3.1
        std::optional<std::string> minimumSystemVersion = {};  // lowest system version it runs on, dotted
        std::string url = {};                                 // the update archive
        std::optional<std::string> notes = {};                // release notes
        std::optional<std::string> buildDate = {};            // "yyyy-MM-dd" in UTC; not read by the decision

        // From an object with the keys "version", "minimumSystemVersion", "url", "notes"
        // and "buildDate"; an optional key that is missing or null is absent. Throws
        // platform::JsonError naming the key when "version" or "url" is missing or a key
        // holds something other than text.
        static Feed decode(const platform::JsonValue& object);

        // The url when it parses with the scheme https (any case) and a non-empty host.
        std::optional<std::string> downloadURL() const;

        bool operator==(const Feed&) const = default;
    };

    struct Decision {
        enum class Kind { updateAvailable, upToDate };
        Kind kind = Kind::upToDate;
        std::string version = {};  // updateAvailable: the feed's version text exactly as published
        std::string url = {};      // updateAvailable: the validated download address

        static Decision updateAvailable(std::string version, std::string url) {
            return {.kind = Kind::updateAvailable, .version = std::move(version), .url = std::move(url)};
        }
        static Decision upToDate() { return {}; }
        bool operator==(const Decision&) const = default;
    };

    // Whether a system of osVersion (major, minor, patch) runs a build of this minimum:
    // always without one, never when either cannot be read.
    static bool systemMeets(const std::optional<std::string>& minimumSystemVersion,
                            const std::vector<std::int64_t>& osVersion);

    // current: the running version's text; osVersion: the running system's major, minor
    // and patch.
    static Decision decide(const Feed& feed, std::string_view current, const std::vector<std::int64_t>& osVersion);
};

}  // namespace updates
