/*
 * Fills in the diarizer's value records: it builds timed segments and stage timings, turns chunk
 * embeddings and timings into JSON and back, and checks audio and embeddings. The JSON pairs share
 * key names written out by hand on both sides, so a key has to change in the writer and the reader
 * together. Timing summaries go through one table of labelled stages, which supplies both the
 * percentage shares and the slowest stage. The two checks stand apart and keep no state.
 */
#include "sonavel/diarizer/diarizer-types.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "platform/json/json-value.hpp"

namespace sonavel {

using platform::JsonValue;

// Inside the parentheses each name means the parameter, not the member, so the string and the
// vector are moved from the arguments. Two segments built from equal values still differ in id.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id(platform::Uuid::random()),
      speakerId(std::move(speakerId)),
      embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds),
      endTimeSeconds(endTimeSeconds),
      qualityScore(qualityScore) {}

namespace {

template <class T>
JsonValue numbers(const std::vector<T>& values) {
    JsonValue::Array array;
    array.reserve(values.size());
    for (T value : values) array.push_back(JsonValue::number(value));
    return JsonValue::array(std::move(array));
}

// The element type cannot be deduced from the JSON argument, so callers name it. Any type other
// than float is read as double.
template <class T>
std::vector<T> numbersOf(const JsonValue& json) {
    std::vector<T> values;
    for (const auto& value : json.asArray()) {
        if constexpr (std::is_same_v<T, float>) {
            values.push_back(value.asFloat());
        } else {
            values.push_back(value.asDouble());
        }
    }
    return values;
}

}  // namespace

JsonValue ChunkEmbedding::toJson() const {
    return JsonValue::object({
        {"speakerId", JsonValue::string(speakerId)},
        {"chunkIndex", JsonValue::integer(chunkIndex)},
        {"speakerIndex", JsonValue::integer(speakerIndex)},
        {"startTimeSeconds", JsonValue::number(startTimeSeconds)},
        {"endTimeSeconds", JsonValue::number(endTimeSeconds)},
        {"embedding256", numbers(embedding256)},
        {"rho128", numbers(rho128)},
    });
}

// The braces fill the members by position, so this list must follow their declaration order in the
// header. A member added in the middle would shift the later values.
ChunkEmbedding ChunkEmbedding::fromJson(const JsonValue& json) {
    return {json.at("speakerId").asString(),
            json.at("chunkIndex").asInt64(),
            json.at("speakerIndex").asInt64(),
            json.at("startTimeSeconds").asDouble(),
            json.at("endTimeSeconds").asDouble(),
            numbersOf<float>(json.at("embedding256")),
            numbersOf<double>(json.at("rho128"))};
}

// Both totals are summed from the parameters, not the members. Stages of 1, 1, 2, 4, 1 and 1
// seconds give an inference total of 2 + 4 + 1 = 7 and a processing total of 10. Assigning a stage
// member later does not update either total.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                                 double embeddingExtractionSeconds, double speakerClusteringSeconds,
                                 double postProcessingSeconds)
    : modelCompilationSeconds(modelCompilationSeconds),
      audioLoadingSeconds(audioLoadingSeconds),
      segmentationSeconds(segmentationSeconds),
      embeddingExtractionSeconds(embeddingExtractionSeconds),
      speakerClusteringSeconds(speakerClusteringSeconds),
      postProcessingSeconds(postProcessingSeconds),
      totalInferenceSeconds(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                             embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

namespace {

// Listed in the order the stages are declared, which decides ties in bottleneckStage(). The labels
// also become the keys of stagePercentages(), so rewording one changes what callers look up.
std::array<std::pair<const char*, double>, 6> stages(const PipelineTimings& timings) {
    return {{{"Model Compilation", timings.modelCompilationSeconds},
             {"Audio Loading", timings.audioLoadingSeconds},
             {"Segmentation", timings.segmentationSeconds},
             {"Embedding Extraction", timings.embeddingExtractionSeconds},
             {"Speaker Clustering", timings.speakerClusteringSeconds},
             {"Post Processing", timings.postProcessingSeconds}}};
}

}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> shares;
    // Written as a negated test so that a NaN total also returns empty, as zero and negative
    // totals do.
    if (!(totalProcessingSeconds > 0)) return shares;
    // With a total of 10 s, a 4 s stage gets 40. The map orders its entries by label, so the stage
    // order is lost here.
    for (const auto& [label, seconds] : stages(*this)) shares[label] = seconds / totalProcessingSeconds * 100;
    return shares;
}

std::string PipelineTimings::bottleneckStage() const {
    const auto all = stages(*this);
    auto candidate = all.front();
    for (const auto& stage : all) {
        // Strictly greater keeps the earlier stage on a tie; when all six are 0, the answer is
        // "Model Compilation".
        if (stage.second > candidate.second) candidate = stage;
    }
    return candidate.first;
}

JsonValue PipelineTimings::toJson() const {
    return JsonValue::object({
        {"modelCompilationSeconds", JsonValue::number(modelCompilationSeconds)},
        {"audioLoadingSeconds", JsonValue::number(audioLoadingSeconds)},
        {"segmentationSeconds", JsonValue::number(segmentationSeconds)},
        {"embeddingExtractionSeconds", JsonValue::number(embeddingExtractionSeconds)},
        {"speakerClusteringSeconds", JsonValue::number(speakerClusteringSeconds)},
        {"postProcessingSeconds", JsonValue::number(postProcessingSeconds)},
        {"totalInferenceSeconds", JsonValue::number(totalInferenceSeconds)},
        {"totalProcessingSeconds", JsonValue::number(totalProcessingSeconds)},
    });
}

PipelineTimings PipelineTimings::fromJson(const JsonValue& json) {
    // Starts from the default constructor because the six-argument one would recompute the totals.
    // A record whose totals disagree with its stages therefore survives a round trip, and its
    // percentages are shares of the stored total.
    PipelineTimings timings;
    timings.modelCompilationSeconds = json.at("modelCompilationSeconds").asDouble();
    timings.audioLoadingSeconds = json.at("audioLoadingSeconds").asDouble();
    timings.segmentationSeconds = json.at("segmentationSeconds").asDouble();
    timings.embeddingExtractionSeconds = json.at("embeddingExtractionSeconds").asDouble();
    timings.speakerClusteringSeconds = json.at("speakerClusteringSeconds").asDouble();
    timings.postProcessingSeconds = json.at("postProcessingSeconds").asDouble();
    timings.totalInferenceSeconds = json.at("totalInferenceSeconds").asDouble();
    timings.totalProcessingSeconds = json.at("totalProcessingSeconds").asDouble();
    return timings;
}

namespace AudioValidation {

// Checks do not stop at the first problem, so an empty span collects all three issues: too short,
// no data, too quiet. Exactly 16,000 samples make 1.0 s and pass the length check.
AudioValidationResult validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    const auto count = static_cast<float>(samples.size());
    result.durationSeconds = count / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.push_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.push_back("No audio data");
    float energy = 0;
    // Dividing by a zero count would give NaN, which compares false with 0.01 and would drop the
    // "too quiet" issue; empty audio keeps an energy of 0 instead.
    if (!samples.empty()) {
        float sumOfSquares = 0;
        for (float sample : samples) sumOfSquares += sample * sample;
        energy = std::sqrt(sumOfSquares / count);
    }
    if (energy < 0.01f) result.issues.push_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

// Compares the Euclidean length: {0.3, 0.4} has length 0.5 and passes, while an all-zero
// embedding, such as the extractor gives an inactive speaker, fails.
bool validateEmbedding(std::span<const float> embedding) {
    if (embedding.empty()) return false;
    float sumOfSquares = 0;
    for (float value : embedding) {
        if (!std::isfinite(value)) return false;
        sumOfSquares += value * value;
    }
    return std::sqrt(sumOfSquares) > 0.1f;
}

}  // namespace AudioValidation

}  // namespace sonavel
