#pragma once
// The voice data records and their JSON form: `people.json` (the named people of this
// computer and the activity log of automatic recognitions) and `notes/<noteID>.json` (the
// fingerprint of every speaker of one note and how it got its person). Decoding refuses a
// whole file on the first bad value; unknown keys are ignored and not kept.

#include <chrono>
#include <compare>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json-value.hpp"

namespace tarnwick {

// A refused voice file; the sentence says why (it is not shown to the user).
class VoiceDecodingError : public std::exception {
public:
    explicit VoiceDecodingError(std::string description) : description_(std::move(description)) {}
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

// How a speaker got its person.
enum class VoiceSource { typed, recognised, confirmed };
std::string_view voiceSourceText(VoiceSource source);
std::optional<VoiceSource> voiceSourceFromText(std::string_view text);

struct SpeakerVoice {
    std::vector<float> embedding;  // the fingerprint: 256 values
    double seconds = 0;  // of speech the fingerprint was computed from
    std::string channel;  // "mic" or "system"
    std::optional<VoiceSource> source{};  // how person was set; absent without person
    std::optional<std::string> person{};  // id of the Person this voice is attributed to
    std::optional<double> distance{};  // the matcher's distance when attributed; absent for typed names
    std::optional<std::string> at{};  // time text of the attribution; absent for typed names
    std::vector<std::string> rejected{};  // ids of people the user said this voice is not

    bool operator==(const SpeakerVoice&) const = default;
};

struct NoteVoices {
    std::int64_t version = 1;
    std::string model = "wespeaker_v2";  // the embedding model behind the fingerprints
    bool labelled = true;  // the note's speakers are labelled in its transcript
    std::map<std::int64_t, SpeakerVoice> speakers;  // by the transcript's speaker number

    bool operator==(const NoteVoices&) const = default;
};

// One speaker of one note.
struct VoiceRef {
    std::string note;
    std::int64_t speaker = 0;

    auto operator<=>(const VoiceRef&) const = default;
};

struct Person {
    std::string id;  // a UUID text
    std::string name;
    std::string created;  // time text
    std::vector<VoiceRef> voices;  // the note speakers known to be this person

    bool operator==(const Person&) const = default;
};

struct VoiceActivity {
    enum class Action { recognised, withdrawn };

    std::string at;  // time text
    std::string batch;  // id of the recognition step; undo works by batch
    std::string person;
    std::string note;
    std::int64_t speaker = 0;
    Action action = Action::recognised;
    std::optional<double> distance;

    bool operator==(const VoiceActivity&) const = default;
};

std::string_view actionText(VoiceActivity::Action action);
std::optional<VoiceActivity::Action> actionFromText(std::string_view text);

struct PeopleFile {
    std::int64_t version = 1;
    std::vector<Person> people;
    std::vector<VoiceActivity> activity;  // new entries at the end

    bool operator==(const PeopleFile&) const = default;
};

// A time text of the voice files: ISO-8601 in UTC with whole seconds (rounded down) and a
// trailing Z, "2025-03-01T09:30:00Z".
std::string voiceTimeText(std::chrono::system_clock::time_point time);

// Each value's bit pattern, lowest byte first, in standard base64: 1368 characters for 256 values.
std::string encodeEmbedding(const std::vector<float>& embedding);
// Strict base64 (no white space, nothing outside the alphabet) of exactly 1024 bytes;
// throws VoiceDecodingError "embedding is not 256 float32 values".
std::vector<float> decodeEmbedding(std::string_view text);

platform::JsonValue toJson(const SpeakerVoice& voice);
platform::JsonValue toJson(const NoteVoices& voices);
platform::JsonValue toJson(const PeopleFile& file);
// Throw VoiceDecodingError. Of speaker members whose names give one number ("1", "01"),
// the one that comes last in the file is kept.
SpeakerVoice speakerVoiceFromJson(const platform::JsonValue& json);
NoteVoices noteVoicesFromJson(const platform::JsonValue& json);
PeopleFile peopleFileFromJson(const platform::JsonValue& json);

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::VoiceRef> {
    std::size_t operator()(const tarnwick::VoiceRef& ref) const noexcept {
        const std::size_t seed = std::hash<std::string>{}(ref.note);
        return seed ^ (std::hash<std::int64_t>{}(ref.speaker) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    }
};
