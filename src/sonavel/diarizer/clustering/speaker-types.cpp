/*
 * Keeps a speaker's main embedding in step with its bounded history of raw embeddings, and
 * converts both to and from JSON. New voice data enters through updateMainEmbedding, which puts
 * the normalised embedding into the history, lets recalculateMainEmbedding average that history,
 * and then blends on top of the average. Removing an entry or merging two speakers ends in the
 * same recalculation, which replaces an earlier blend with the plain mean. The JSON readers avoid
 * the normalising constructors, so stored vectors come back as they were written.
 */
#include "sonavel/diarizer/clustering/speaker-types.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "platform/json/json-value.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/shared/vdsp-operations.hpp"

namespace sonavel {

using platform::JsonError;
using platform::JsonValue;

namespace {

using namespace std::chrono;

// Both floors round down rather than towards zero, so a time before 1970 still gets a non-negative
// clock part: half a millisecond before the epoch prints as 1969-12-31T23:59:59.999Z. Anything
// finer than a millisecond is lost.
std::string timeText(SpeakerTime time) {
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", int(date.year()), unsigned(date.month()),
                       unsigned(date.day()), clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

SpeakerTime timeOf(const JsonValue& json) {
    const std::string& text = json.asString();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, consumed = 0;
    // %n does not count towards the result, so a full match returns 7. consumed stays 0 unless the
    // closing Z matched, and its value of 24 shows that the pattern used up the whole text.
    if (text.size() != 24 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &y, &mo, &d, &h, &mi, &s, &ms, &consumed) != 7 ||
        consumed != 24) {
        throw JsonError("not an ISO 8601 UTC time with milliseconds: " + text);
    }
    const year_month_day date{year(y), month(unsigned(mo)), day(unsigned(d))};
    // %2d also accepts a sign, as in "-1", hence the checks below zero. date.ok() refuses days
    // such as 30 February, and a seconds value of 60 is refused too.
    if (!date.ok() || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0 || ms < 0) {
        throw JsonError("not an ISO 8601 UTC time with milliseconds: " + text);
    }
    return time_point_cast<SpeakerTime::duration>(sys_days(date) + hours(h) + minutes(mi) + seconds(s) +
                                                  milliseconds(ms));
}

JsonValue floats(const std::vector<float>& values) {
    JsonValue::Array array;
    array.reserve(values.size());
    for (float value : values) array.push_back(JsonValue::number(value));
    return JsonValue::array(std::move(array));
}

std::vector<float> floatsOf(const JsonValue& json) {
    std::vector<float> values;
    for (const auto& value : json.asArray()) values.push_back(value.asFloat());
    return values;
}

platform::Uuid uuidOf(const JsonValue& json) {
    const auto uuid = platform::Uuid::parse(json.asString());
    if (!uuid) throw JsonError("not a UUID: " + json.asString());
    return *uuid;
}

// Raw embeddings by timestamp, newest first, equal times in their order; at most `capacity`.
std::vector<RawEmbedding> newestFirst(std::vector<RawEmbedding> entries, std::size_t capacity) {
    // A list within the capacity comes back in its given order; sorting happens just when
    // something has to be cut.
    if (entries.size() <= capacity) return entries;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    entries.resize(capacity);
    return entries;
}

// FNV-1a: stable across runs, unlike std::hash.
std::int64_t stableHash(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ULL;
    // Reading bytes as unsigned char keeps values from 0x80 up from being sign-extended, which
    // would change the hash where plain char is signed.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    // Clearing the top bit keeps the result non-negative as a signed 64-bit integer.
    return static_cast<std::int64_t>(hash & 0x7FFFFFFFFFFFFFFFULL);
}

}  // namespace

// Compares the squared length, so the floor is a length of about 0.1: {0.3, 0.4} sums to 0.25 and
// passes, {0.06, 0.06} sums to 0.0072 and fails. An empty embedding sums to 0 and fails, and so
// does a NaN sum.
bool passesMagnitudeFloor(const std::vector<float>& embedding) {
    float sumOfSquares = 0;
    for (float value : embedding) sumOfSquares += value * value;
    return sumOfSquares > 0.01f;
}

RawEmbedding::RawEmbedding(platform::Uuid segmentId, const std::vector<float>& embedding, SpeakerTime timestamp)
    : segmentId(segmentId), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

JsonValue RawEmbedding::toJson() const {
    return JsonValue::object({
        {"segmentId", JsonValue::string(segmentId.text())},
        {"embedding", floats(embedding)},
        {"timestamp", JsonValue::string(timeText(timestamp))},
    });
}

RawEmbedding RawEmbedding::fromJson(const JsonValue& json) {
    RawEmbedding raw;
    raw.segmentId = uuidOf(json.at("segmentId"));
    raw.embedding = floatsOf(json.at("embedding"));
    raw.timestamp = timeOf(json.at("timestamp"));
    return raw;
}

// The history starts empty: the given embedding sets the main one but is not an entry, so it takes
// no part in later averages.
Speaker::Speaker(const std::vector<float>& embedding, const Options& options) {
    // One clock reading serves both dates, so they are equal when neither is given.
    const SpeakerTime now = std::chrono::system_clock::now();
    id = options.id ? *options.id : platform::randomUuid();
    // The name falls back to the id, so the id has to be set first.
    name = options.name ? *options.name : id;
    currentEmbedding = VDSPOperations::l2Normalize(embedding);
    duration = options.duration;
    createdAt = options.createdAt.value_or(now);
    updatedAt = options.updatedAt.value_or(now);
    isPermanent = options.isPermanent;
}

void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    if (!passesMagnitudeFloor(raw.embedding)) return;
    // Making room before the append keeps a history of 50 entries at 50.
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(raw);
    recalculateMainEmbedding();
}

// An empty history leaves the main embedding and updatedAt untouched. The first entry sets the
// length, and entries of another length are passed over. For {1, 0} and {0, 1} the mean is {0.5,
// 0.5}, stored as about {0.71, 0.71}.
void Speaker::recalculateMainEmbedding() {
    if (rawEmbeddings.empty()) return;
    const std::size_t dimension = rawEmbeddings.front().embedding.size();
    if (dimension == 0) return;
    std::vector<float> sum(dimension, 0.0f);
    std::size_t added = 0;
    for (const auto& raw : rawEmbeddings) {
        if (raw.embedding.size() != dimension) continue;
        for (std::size_t i = 0; i < dimension; ++i) sum[i] += raw.embedding[i];
        ++added;
    }
    // The first entry matches its own length, so added is at least 1 here.
    for (float& value : sum) value /= static_cast<float>(added);
    currentEmbedding = VDSPOperations::l2Normalize(sum);
    updatedAt = std::chrono::system_clock::now();
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  const platform::Uuid& segmentId, float alpha) {
    if (!passesMagnitudeFloor(embedding)) return;
    const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
    // This has to come before the blend, because it overwrites currentEmbedding with the mean of
    // the history. With {1, 0} in the history, a new {0, 1} and alpha 0.9, the mean {0.71, 0.71}
    // blends to {0.64, 0.74} and is stored as about {0.65, 0.76}.
    addRawEmbedding(RawEmbedding(segmentId, normalized, std::chrono::system_clock::now()));
    // The lengths differ when the first history entry has another length than the new embedding.
    // The blend is then skipped, but the duration and the update count still grow.
    if (currentEmbedding.size() == normalized.size()) {
        std::vector<float> blended(normalized.size());
        for (std::size_t i = 0; i < blended.size(); ++i) {
            blended[i] = alpha * currentEmbedding[i] + (1 - alpha) * normalized[i];
        }
        currentEmbedding = VDSPOperations::l2Normalize(blended);
    }
    duration += segmentDuration;
    updatedAt = std::chrono::system_clock::now();
    ++updateCount;
}

// Removes the first entry with this segment id and leaves later duplicates. When it was the last
// entry in the history, the main embedding keeps its value.
std::optional<RawEmbedding> Speaker::removeRawEmbedding(const platform::Uuid& segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    // The entry is copied out first, since erasing invalidates the iterator.
    RawEmbedding removed = *found;
    rawEmbeddings.erase(found);
    recalculateMainEmbedding();
    return removed;
}

// This speaker keeps its id, creation time and permanence, and its name too unless keepName is
// given. The other's main embedding is not used: just its raw entries count towards the new mean.
void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    std::vector<RawEmbedding> joined = rawEmbeddings;
    joined.insert(joined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    rawEmbeddings = newestFirst(std::move(joined), maxRawEmbeddings);
    duration += other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    // Set here as well, because the recalculation returns early when both histories are empty.
    updatedAt = std::chrono::system_clock::now();
    updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

JsonValue Speaker::toJson() const {
    JsonValue::Array history;
    history.reserve(rawEmbeddings.size());
    for (const auto& raw : rawEmbeddings) history.push_back(raw.toJson());
    return JsonValue::object({
        {"id", JsonValue::string(id)},
        {"name", JsonValue::string(name)},
        {"currentEmbedding", floats(currentEmbedding)},
        {"duration", JsonValue::number(duration)},
        {"createdAt", JsonValue::string(timeText(createdAt))},
        {"updatedAt", JsonValue::string(timeText(updatedAt))},
        {"updateCount", JsonValue::integer(updateCount)},
        {"rawEmbeddings", JsonValue::array(std::move(history))},
        {"isPermanent", JsonValue::boolean(isPermanent)},
    });
}

// Starts from the private default constructor, which draws no UUID and reads no clock. The keys
// must stay the same as those in toJson.
Speaker Speaker::fromJson(const JsonValue& json) {
    Speaker speaker;
    speaker.id = json.at("id").asString();
    speaker.name = json.at("name").asString();
    speaker.currentEmbedding = floatsOf(json.at("currentEmbedding"));
    speaker.duration = json.at("duration").asFloat();
    speaker.createdAt = timeOf(json.at("createdAt"));
    speaker.updatedAt = timeOf(json.at("updatedAt"));
    speaker.updateCount = json.at("updateCount").asInt64();
    for (const auto& raw : json.at("rawEmbeddings").asArray()) speaker.rawEmbeddings.push_back(RawEmbedding::fromJson(raw));
    speaker.isPermanent = json.at("isPermanent").asBool();
    return speaker;
}

// An id such as "42" becomes 42, while a UUID text goes through stableHash and so gets the same
// number in every run.
SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : id(parseInt64(speaker.id).value_or(stableHash(speaker.id))),
      name(speaker.name),
      duration(speaker.duration),
      mainEmbedding(speaker.currentEmbedding),
      createdAt(speaker.createdAt),
      updatedAt(speaker.updatedAt) {}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 SpeakerTime createdAt, SpeakerTime updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

}  // namespace sonavel
