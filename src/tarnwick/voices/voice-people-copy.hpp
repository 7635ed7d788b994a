#pragma once
// The wording of speaker recognition: the People pane's texts and the note banner shown
// after a recognition change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick/voices/voice-change.hpp"

namespace tarnwick {

namespace VoicePeopleCopy {

inline constexpr std::string_view switchTitle = "Recognise speakers by voice";
std::string caption(std::string_view device);
std::string explanation(std::string_view device);

inline constexpr std::string_view empty = "Name a speaker in any note and they'll appear here.";
std::string personSubtitle(std::int64_t named, std::int64_t recognised);

inline constexpr std::string_view scanButton = "Scan my library";
std::string toScan(std::int64_t count);
std::string scanning(std::int64_t done, std::int64_t total);

inline constexpr std::string_view deleteAllButton = "Delete all voice data";
inline constexpr std::string_view deleteAllQuestion = "Delete every voice fingerprint and person? Names stay in your notes.";

inline constexpr std::string_view namedByYou = "Named by you";
inline constexpr std::string_view recognised = "Recognised";
std::string renameQuestion(std::int64_t count);
std::string mergeQuestion(std::string_view name);
std::string deletePersonQuestion(std::string_view name);

inline constexpr std::string_view whoIsThisTitle = "Who is this?";
inline constexpr std::string_view whoIsThisCaption =
    "Voices heard in more than one note that nobody has named yet. Play a clip, type a name, and the name is filled in "
    "wherever that voice is heard.";
// Over a list that holds voices heard in one note only.
inline constexpr std::string_view whoIsThisCaptionAnyNote =
    "Voices that nobody has named yet. Play a clip, type a name, and the name is filled in wherever that voice is heard.";
inline constexpr std::string_view whoIsThisNameField = "Name";
inline constexpr std::string_view whoIsThisNameButton = "Name";
inline constexpr std::string_view whoIsThisPlay = "Play a clip";
inline constexpr std::string_view whoIsThisStop = "Stop";
inline constexpr std::string_view whoIsThisNoAudio = "No audio";
inline constexpr std::string_view whoIsThisShowFewer = "Show fewer";
std::string whoIsThisShowAll(std::int64_t count);
// "Heard in 2 notes · 3 min"; under a minute below 60 s, else minutes rounded, halves up.
std::string heard(std::int64_t notes, double seconds);

}  // namespace VoicePeopleCopy

namespace VoiceBanner {

std::string text(std::string_view name, std::int64_t count);
// For a change with a person recognised in other notes than the one on screen.
std::optional<std::string> text(const VoiceChange& change, std::string_view noteOnScreen);

}  // namespace VoiceBanner
}  // namespace tarnwick
