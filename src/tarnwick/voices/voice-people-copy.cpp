/*
 * Builds the English sentences shown for people, scanning and recognised voices. The functions
 * format their arguments and keep nothing, with noteNoun supplying singular or plural. The banner
 * has two layers: one counts the other notes in a VoiceChange and decides whether there is
 * anything to say, the other words it.
 */
#include "tarnwick/voices/voice-people-copy.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

namespace tarnwick {
namespace {

std::string_view noteNoun(std::int64_t count) { return count == 1 ? "note" : "notes"; }

}  // namespace

std::string VoicePeopleCopy::caption(std::string_view device) { return fmt::format("Voice fingerprints stay on this {}.", device); }

std::string VoicePeopleCopy::explanation(std::string_view device) {
    return fmt::format(
        "Quillbay will save a fingerprint of each speaker's voice on this {} and use it to name them in your recordings. "
        "Nothing is sent anywhere.",
        device);
}

std::string VoicePeopleCopy::personSubtitle(std::int64_t named, std::int64_t recognisedCount) {
    // The noun appears once, after the first count: 3 and 2 give "named in 3 notes", then
    // "recognised in 2".
    if (named > 0 && recognisedCount > 0) {
        return fmt::format("named in {} {} \u00B7 recognised in {}", named, noteNoun(named), recognisedCount);
    }
    if (named > 0) return fmt::format("named in {} {}", named, noteNoun(named));
    if (recognisedCount > 0) return fmt::format("recognised in {} {}", recognisedCount, noteNoun(recognisedCount));
    return "in no notes yet";
}

std::string VoicePeopleCopy::toScan(std::int64_t count) {
    return fmt::format("{} {} to scan", count, count == 1 ? "recording" : "recordings");
}

std::string VoicePeopleCopy::scanning(std::int64_t done, std::int64_t total) {
    if (total < 1) return "Scanning\u2026";
    // done counts finished recordings, so one is added to show the current one. The cap stops the
    // last step from reading "6 of 5".
    return fmt::format("Scanning {} of {}", std::min(done + 1, total), total);
}

std::string VoicePeopleCopy::renameQuestion(std::int64_t count) {
    return count == 1 ? std::string("Rename in 1 note?") : fmt::format("Rename in {} notes?", count);
}

std::string VoicePeopleCopy::mergeQuestion(std::string_view name) {
    return fmt::format("{} is already in People. Merge them into one person?", name);
}

std::string VoicePeopleCopy::deletePersonQuestion(std::string_view name) {
    return fmt::format("Also remove the names Quillbay filled in for {}?", name);
}

std::string VoicePeopleCopy::whoIsThisShowAll(std::int64_t count) { return fmt::format("Show all ({})", count); }

std::string VoicePeopleCopy::heard(std::int64_t notes, double seconds) {
    // Minutes round half up: 89 seconds give "1 min" and 90 give "2 min". Anything below 60
    // seconds gets words, so "0 min" does not appear.
    const std::string duration =
        seconds < 60 ? std::string("under a minute") : fmt::format("{} min", static_cast<std::int64_t>(std::floor(seconds / 60 + 0.5)));
    return fmt::format("Heard in {} {} \u00B7 {}", notes, noteNoun(notes), duration);
}

std::string VoiceBanner::text(std::string_view name, std::int64_t count) {
    return fmt::format("{} was also recognised in {} other {}.", name, count, noteNoun(count));
}

std::optional<std::string> VoiceBanner::text(const VoiceChange& change, std::string_view noteOnScreen) {
    if (!change.person) return std::nullopt;
    // A set, because several speakers recognised in one note must count as one note. The note on
    // screen is left out, and if nothing else remains there is no banner.
    std::set<std::string> others;
    for (const VoiceRef& ref : change.recognised) {
        if (ref.note != noteOnScreen) others.insert(ref.note);
    }
    if (others.empty()) return std::nullopt;
    return text(change.person->name, static_cast<std::int64_t>(others.size()));
}

}  // namespace tarnwick
