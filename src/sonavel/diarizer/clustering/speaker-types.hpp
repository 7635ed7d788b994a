#pragma once
// A known voice of the speaker database: its main embedding kept as the normalised mean of
// a bounded history of raw embeddings, and the snapshot handed to callers.
//
// Serialised records carry points in time as ISO 8601 UTC text with milliseconds
// ("2024-03-05T10:30:00.250Z").

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/random/uuid.hpp"

namespace platform {
class JsonValue;
}

namespace sonavel {

using SpeakerTime = std::chrono::system_clock::time_point;

struct RawEmbedding {
    RawEmbedding() = default;
    // Stores the L2-normalised copy of the embedding.
    RawEmbedding(platform::Uuid segmentId, const std::vector<float>& embedding, SpeakerTime timestamp);

    platform::Uuid segmentId;  // the speech segment that gave the embedding
    std::vector<float> embedding;
    SpeakerTime timestamp;

    platform::JsonValue toJson() const;
    // Stores what it reads unchanged. Throws platform::JsonError for a missing key or a wrong kind.
    static RawEmbedding fromJson(const platform::JsonValue& json);
    bool operator==(const RawEmbedding&) const = default;
};

struct SendableSpeaker;

class Speaker {
public:
    static constexpr std::size_t maxRawEmbeddings = 50;

    struct Options {
        std::optional<std::string> id = std::nullopt;  // else a new random UUID's text
        std::optional<std::string> name = std::nullopt;  // else the id
        float duration = 0;  // seconds of speech
        std::optional<SpeakerTime> createdAt = std::nullopt;  // else the time of creation
        std::optional<SpeakerTime> updatedAt = std::nullopt;  // else the time of creation
        bool isPermanent = false;
    };

    // The main embedding is stored normalised.
    explicit Speaker(const std::vector<float>& currentEmbedding, const Options& options);
    explicit Speaker(const std::vector<float>& currentEmbedding) : Speaker(currentEmbedding, Options{}) {}

    std::string id;
    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    SpeakerTime createdAt;
    SpeakerTime updatedAt;
    std::int64_t updateCount = 1;  // the creation counts
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Adds the normalised embedding to the history, recomputes the main embedding, then
    // blends it alpha × main + (1 − alpha) × new. An embedding whose squares sum to 0.01 or
    // less changes nothing.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, const platform::Uuid& segmentId,
                             float alpha);
    // Appends the entry as it is (dropping the oldest when the history is full) and
    // recomputes the main embedding; an entry under the magnitude floor is ignored.
    void addRawEmbedding(const RawEmbedding& raw);
    std::optional<RawEmbedding> removeRawEmbedding(const platform::Uuid& segmentId);
    // The normalised mean of the history entries as long as the first one.
    void recalculateMainEmbedding();
    // Takes the other's history (the newest 50 when there are more), speech time and update count.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName);
    SendableSpeaker toSendable() const;

    platform::JsonValue toJson() const;
    // Stores what it reads unchanged. Throws platform::JsonError for a missing key or a wrong kind.
    static Speaker fromJson(const platform::JsonValue& json);

    // Speakers are the same when their ids are.
    bool operator==(const Speaker& other) const { return id == other.id; }

private:
    Speaker() = default;
};

// A read-only snapshot of a speaker with an integer id.
struct SendableSpeaker {
    // The id read as a decimal integer; for any other id, a stable non-negative hash of it.
    explicit SendableSpeaker(const Speaker& speaker);
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    SpeakerTime createdAt, SpeakerTime updatedAt);

    std::int64_t id;
    std::string name;
    float duration;
    std::vector<float> mainEmbedding;
    SpeakerTime createdAt;
    SpeakerTime updatedAt;

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;
    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

struct SendableSpeakerHash {
    std::size_t operator()(const SendableSpeaker& speaker) const noexcept { return std::hash<std::int64_t>{}(speaker.id); }
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// Whether an embedding passes the records' magnitude floor: its squares sum to more than 0.01.
bool passesMagnitudeFloor(const std::vector<float>& embedding);

}  // namespace sonavel
