/*
 * Converts the voice records to JSON trees and back, and holds the text forms of their enums,
 * times and embeddings. Encoding copies a record member by member and leaves out what is unset.
 * Decoding first checks that the value is an object, then reaches its members through required or
 * optional and converts them through the typed readers, so bad data surfaces as VoiceDecodingError
 * rather than JsonError. The functions share no state, and each decoder fills a local record, so a
 * refusal leaves the caller without a half-read one.
 */
#include "tarnwick/voices/voice-files.hpp"

#include <bit>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "platform/text/base64.hpp"
#include "platform/text/decimal-integer.hpp"

namespace tarnwick {
namespace {

using platform::JsonError;
using platform::JsonValue;

// 256 floats of 4 bytes each. decodeEmbedding both checks the input against this and sizes its
// result from it, so the two cannot disagree.
constexpr std::size_t embeddingBytes = 1024;

// The noreturn mark lets reading and required call this on their failing paths without a return
// value after it.
[[noreturn]] void refuse(std::string description) { throw VoiceDecodingError(std::move(description)); }

// Refuses only a key that is not there. Whether the value has the right kind is left to the typed
// reader that the callers wrap around the result.
const JsonValue& required(const JsonValue& object, std::string_view key) {
    const JsonValue* value = object.find(key);
    if (!value) refuse("missing key " + std::string(key));
    return *value;
}

// The typed readers turn every wrong kind, null included, into a refusal.
template <class Read>
auto reading(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const JsonError& error) {
        refuse(error.what());
    }
}

std::string text(const JsonValue& value) { return reading([&] { return value.asString(); }); }
std::int64_t integer(const JsonValue& value) { return reading([&] { return value.asInt64(); }); }
double real(const JsonValue& value) { return reading([&] { return value.asDouble(); }); }
bool boolean(const JsonValue& value) { return reading([&] { return value.asBool(); }); }
// The lambda must spell out its reference return type. Left to deduction it would return a copy,
// and this function would hand back a reference to a temporary that is already gone.
const JsonValue::Array& array(const JsonValue& value) { return reading([&]() -> const JsonValue::Array& { return value.asArray(); }); }
const JsonValue::Object& object(const JsonValue& value) {
    return reading([&]() -> const JsonValue::Object& { return value.asObject(); });
}

// A null pointer means that the caller leaves the field at its default. The lookup runs inside
// reading so that a JsonError thrown by it becomes a refusal too.
const JsonValue* optional(const JsonValue& object, std::string_view key) {
    return reading([&] { return object.findPresent(key); });
}

JsonValue refJson(const VoiceRef& ref) {
    return JsonValue::object({{"note", JsonValue::string(ref.note)}, {"speaker", JsonValue::integer(ref.speaker)}});
}

VoiceRef refFromJson(const JsonValue& json) {
    // Called only for its check: the result is dropped, but a value that is not an object is
    // refused before the key lookups.
    object(json);
    return {text(required(json, "note")), integer(required(json, "speaker"))};
}

}  // namespace

std::string_view voiceSourceText(VoiceSource source) {
    switch (source) {
        case VoiceSource::typed: return "typed";
        case VoiceSource::recognised: return "recognised";
        case VoiceSource::confirmed: return "confirmed";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new enumerator lacks a case.
    return "typed";
}

// Searches through voiceSourceText instead of repeating the words, so both directions use one
// spelling. A new enumerator must be added to this list as well, or its text would be written but
// not read back. The match is exact: "Typed" gives nothing.
std::optional<VoiceSource> voiceSourceFromText(std::string_view text) {
    for (VoiceSource source : {VoiceSource::typed, VoiceSource::recognised, VoiceSource::confirmed}) {
        if (voiceSourceText(source) == text) return source;
    }
    return std::nullopt;
}

// Every action other than recognised becomes "withdrawn", so a third action needs its own branch
// here and in actionFromText.
std::string_view actionText(VoiceActivity::Action action) {
    return action == VoiceActivity::Action::recognised ? "recognised" : "withdrawn";
}

std::optional<VoiceActivity::Action> actionFromText(std::string_view text) {
    if (text == "recognised") return VoiceActivity::Action::recognised;
    if (text == "withdrawn") return VoiceActivity::Action::withdrawn;
    return std::nullopt;
}

std::string voiceTimeText(std::chrono::system_clock::time_point time) {
    // floor also rounds down before 1970, where a plain duration_cast would round towards zero:
    // half a second before the epoch becomes -1, not 0.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm civil{};
    // Breaks the time down in UTC, which the literal Z in the result relies on, and writes to a
    // local buffer instead of the static one that gmtime shares.
    gmtime_r(&whole, &civil);
    // tm_year counts from 1900 and tm_mon from 0, so March 2025 is held as 125 and 2. The
    // zero-padded fields make texts with four-digit years sort by time as plain strings.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday, civil.tm_hour,
                       civil.tm_min, civil.tm_sec);
}

std::string encodeEmbedding(const std::vector<float>& embedding) {
    std::string bytes;
    bytes.reserve(embedding.size() * 4);
    for (float value : embedding) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        // Shifting fixes the byte order whatever the machine's own: 1.0f has the bits 3F800000 and
        // is written as 00 00 80 3F.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
    return platform::encodeBase64(bytes);
}

std::vector<float> decodeEmbedding(std::string_view text) {
    auto bytes = platform::decodeBase64(text);
    // Undecodable text and a wrong length get the same refusal. The length must be settled here
    // because the loop below indexes up to byte 1023 without a check. The values are not examined:
    // zeros and non-finite numbers pass and are left to VoiceMath::isValid.
    if (!bytes || bytes->size() != embeddingBytes) refuse("embedding is not 256 float32 values");
    std::vector<float> out(embeddingBytes / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t bits = 0;
        // Takes the highest byte first, so 00 00 80 3F grows as 3F, 3F80, 3F8000, 3F800000.
        // Without the unsigned char cast, a byte such as 80 would be sign-extended where char is
        // signed and overwrite the bits already gathered.
        for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>((*bytes)[4 * i + static_cast<std::size_t>(k)]);
        out[i] = std::bit_cast<float>(bits);
    }
    return out;
}

JsonValue toJson(const SpeakerVoice& voice) {
    JsonValue::Object members{{"embedding", JsonValue::string(encodeEmbedding(voice.embedding))},
                              {"seconds", JsonValue::number(voice.seconds)},
                              {"channel", JsonValue::string(voice.channel)}};
    // Each optional member is written only when set, and an empty rejected list is left out.
    // speakerVoiceFromJson reads absence as unset, so the record survives the round trip.
    if (voice.source) members.emplace_back("source", JsonValue::string(std::string(voiceSourceText(*voice.source))));
    if (voice.person) members.emplace_back("person", JsonValue::string(*voice.person));
    if (voice.distance) members.emplace_back("distance", JsonValue::number(*voice.distance));
    if (voice.at) members.emplace_back("at", JsonValue::string(*voice.at));
    if (!voice.rejected.empty()) {
        JsonValue::Array rejected;
        for (const std::string& id : voice.rejected) rejected.push_back(JsonValue::string(id));
        members.emplace_back("rejected", JsonValue::array(std::move(rejected)));
    }
    return JsonValue::object(std::move(members));
}

SpeakerVoice speakerVoiceFromJson(const JsonValue& json) {
    object(json);
    SpeakerVoice voice;
    voice.embedding = decodeEmbedding(text(required(json, "embedding")));
    voice.seconds = real(required(json, "seconds"));
    voice.channel = text(required(json, "channel"));
    if (const JsonValue* source = optional(json, "source")) {
        voice.source = voiceSourceFromText(text(*source));
        // An unknown word refuses the voice instead of passing as no source. asString needs no
        // wrapper here, since text has already accepted the same value.
        if (!voice.source) refuse("unknown source " + source->asString());
    }
    if (const JsonValue* person = optional(json, "person")) voice.person = text(*person);
    if (const JsonValue* distance = optional(json, "distance")) voice.distance = real(*distance);
    if (const JsonValue* at = optional(json, "at")) voice.at = text(*at);
    if (const JsonValue* rejected = optional(json, "rejected")) {
        for (const JsonValue& id : array(*rejected)) voice.rejected.push_back(text(id));
    }
    return voice;
}

JsonValue toJson(const NoteVoices& voices) {
    JsonValue::Object speakers;
    // JSON member names are strings, so the number becomes decimal text. The map yields ascending
    // numbers, which puts "2" before "10".
    for (const auto& [number, voice] : voices.speakers) speakers.emplace_back(std::to_string(number), toJson(voice));
    JsonValue::Object members{{"version", JsonValue::integer(voices.version)},
                              {"model", JsonValue::string(voices.model)},
                              {"speakers", JsonValue::object(std::move(speakers))}};
    // Written only when false, because a missing member reads back as the default, true.
    if (!voices.labelled) members.emplace_back("labelled", JsonValue::boolean(false));
    return JsonValue::object(std::move(members));
}

// Only speakers is required; version, model and labelled fall back to the defaults of NoteVoices.
// The version is stored as read and not compared with anything.
NoteVoices noteVoicesFromJson(const JsonValue& json) {
    object(json);
    NoteVoices voices;
    if (const JsonValue* version = optional(json, "version")) voices.version = integer(*version);
    if (const JsonValue* model = optional(json, "model")) voices.model = text(*model);
    if (const JsonValue* labelled = optional(json, "labelled")) voices.labelled = boolean(*labelled);
    for (const auto& [name, value] : object(required(json, "speakers"))) {
        SpeakerVoice voice = speakerVoiceFromJson(value);
        auto number = platform::parseDecimalInteger(name);
        if (!number) refuse("speaker key " + name + " is not a number");
        // insert_or_assign replaces an earlier entry with the same number, which makes the last
        // one win; emplace would keep the first.
        voices.speakers.insert_or_assign(*number, std::move(voice));
    }
    return voices;
}

JsonValue toJson(const PeopleFile& file) {
    JsonValue::Array people;
    for (const Person& person : file.people) {
        JsonValue::Array refs;
        for (const VoiceRef& ref : person.voices) refs.push_back(refJson(ref));
        people.push_back(JsonValue::object({{"id", JsonValue::string(person.id)},
                                            {"name", JsonValue::string(person.name)},
                                            {"created", JsonValue::string(person.created)},
                                            {"voices", JsonValue::array(std::move(refs))}}));
    }
    JsonValue::Array activity;
    for (const VoiceActivity& entry : file.activity) {
        JsonValue::Object members{{"at", JsonValue::string(entry.at)},
                                  {"batch", JsonValue::string(entry.batch)},
                                  {"person", JsonValue::string(entry.person)},
                                  {"note", JsonValue::string(entry.note)},
                                  {"speaker", JsonValue::integer(entry.speaker)},
                                  {"action", JsonValue::string(std::string(actionText(entry.action)))}};
        if (entry.distance) members.emplace_back("distance", JsonValue::number(*entry.distance));
        activity.push_back(JsonValue::object(std::move(members)));
    }
    return JsonValue::object({{"version", JsonValue::integer(file.version)},
                              {"people", JsonValue::array(std::move(people))},
                              {"activity", JsonValue::array(std::move(activity))}});
}

// Unlike in a note's file, version, people and activity must all be present, even if the lists are
// empty. In an entry only distance may be missing. List order is kept, which the activity log
// depends on.
PeopleFile peopleFileFromJson(const JsonValue& json) {
    object(json);
    PeopleFile file;
    file.version = integer(required(json, "version"));
    for (const JsonValue& entry : array(required(json, "people"))) {
        object(entry);
        Person person{text(required(entry, "id")), text(required(entry, "name")), text(required(entry, "created")), {}};
        for (const JsonValue& ref : array(required(entry, "voices"))) person.voices.push_back(refFromJson(ref));
        file.people.push_back(std::move(person));
    }
    for (const JsonValue& entry : array(required(json, "activity"))) {
        object(entry);
        VoiceActivity activity;
        activity.at = text(required(entry, "at"));
        activity.batch = text(required(entry, "batch"));
        activity.person = text(required(entry, "person"));
        activity.note = text(required(entry, "note"));
        activity.speaker = integer(required(entry, "speaker"));
        const std::string action = text(required(entry, "action"));
        auto parsed = actionFromText(action);
        if (!parsed) refuse("unknown action " + action);
        activity.action = *parsed;
        if (const JsonValue* distance = optional(entry, "distance")) activity.distance = real(*distance);
        file.activity.push_back(std::move(activity));
    }
    return file;
}

}  // namespace tarnwick
