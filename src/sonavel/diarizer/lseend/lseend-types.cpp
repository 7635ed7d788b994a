/*
 * Turns the JSON metadata of an LS-EEND model into a checked geometry and allocates the recurrent
 * state tensors that geometry calls for. One field table drives both decoding and encoding, so the
 * two directions agree on keys and types. Decoding does not check ranges, so validationProblem has
 * to pass before a state is made: the allocation divides by the head count and casts sizes to
 * unsigned. Resetting and copying a state walk one list of member pointers and expect all six
 * arrays to be present.
 */
#include "sonavel/diarizer/lseend/lseend-types.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <cctype>
#include <functional>
#include <map>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/json/json-value.hpp"
#include "sonavel/shared/ane-memory-utils.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;
using platform::MultiArray;

std::string_view caseName(LSEENDError::Case errorCase) {
    switch (errorCase) {
        case LSEENDError::Case::initializationFailed: return "initializationFailed";
        case LSEENDError::Case::inferenceFailed: return "inferenceFailed";
        case LSEENDError::Case::invalidInputSize: return "invalidInputSize";
        case LSEENDError::Case::notInitialized: return "notInitialized";
    }
    return "unknown";
}

// "enc_n_layers" reads as "encNLayers"; a key without underscores stays as it is.
std::string camelCased(std::string_view key) {
    // Returned untouched, capitals included, because the loop below would lower-case it:
    // "chunkSize" would become "chunksize".
    if (key.find('_') == std::string_view::npos) return std::string(key);
    std::string result;
    bool first = true;
    std::size_t at = 0;
    while (at <= key.size()) {
        const std::size_t end = std::min(key.find('_', at), key.size());
        std::string word(key.substr(at, end - at));
        // Leading, trailing and doubled underscores produce empty words, which are skipped, so
        // "_chunk__size" gives "chunkSize" just as "chunk_size" does.
        if (!word.empty()) {
            if (first) {
                for (auto& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
                first = false;
            } else {
                word[0] = char(std::toupper(static_cast<unsigned char>(word[0])));
            }
            result += word;
        }
        at = end + 1;
    }
    return result;
}

// The single list of metadata fields and their JSON keys; a field left out here is neither decoded
// nor encoded. The visitor receives integers and one float by mutable reference, so it must accept
// both types.
template <class Visit>
void forEachField(LSEENDMetadata& m, Visit&& visit) {
    visit("chunkSize", m.chunkSize);
    visit("frameDurationSeconds", m.frameDurationSeconds);
    visit("maxSpeakers", m.maxSpeakers);
    visit("sampleRate", m.sampleRate);
    visit("maxNspks", m.maxNspks);
    visit("hopLength", m.hopLength);
    visit("winLength", m.winLength);
    visit("nMels", m.nMels);
    visit("contextSize", m.contextSize);
    visit("subsampling", m.subsampling);
    visit("convDelay", m.convDelay);
    visit("nUnits", m.nUnits);
    visit("nHeads", m.nHeads);
    visit("encNLayers", m.encNLayers);
    visit("decNLayers", m.decNLayers);
    visit("convKernelSize", m.convKernelSize);
}

// Largest tensor or buffer allocated for a model: 2^30 elements (4 GiB of float32).
constexpr std::int64_t maxElements = std::int64_t(1) << 30;

// Non-negative sizes that stay at most maxElements, so that nothing derived from them
// overflows; none once a result passes the bound.
struct Bounded {
    std::optional<std::int64_t> value;
    // A negative or oversized input becomes none here and the operators pass none on, so one bad
    // factor spoils a whole product even when another factor is 0.
    Bounded(std::int64_t v) : value(v >= 0 && v <= maxElements ? std::optional(v) : std::nullopt) {}  // NOLINT
    Bounded(std::optional<std::int64_t> v) : value(v) {}  // NOLINT
    friend Bounded operator*(Bounded a, Bounded b) {
        if (!a.value || !b.value) return Bounded(std::optional<std::int64_t>{});
        // Dividing first means an oversized product is never formed: for a = 3 the quotient is
        // 357913941, so b = 357913942 is refused. A zero factor skips the division.
        if (*a.value != 0 && *b.value > maxElements / *a.value) return Bounded(std::optional<std::int64_t>{});
        return Bounded(*a.value * *b.value);
    }
    friend Bounded operator+(Bounded a, Bounded b) {
        if (!a.value || !b.value) return Bounded(std::optional<std::int64_t>{});
        // Both operands are at most 2^30, so the sum fits in 64 bits and the constructor then
        // applies the bound to it.
        return Bounded(*a.value + *b.value);
    }
};

std::shared_ptr<MultiArray> aligned(std::initializer_list<std::int64_t> shape) {
    MultiArray::Shape dims;
    for (auto d : shape) dims.push_back(std::size_t(d));
    return ANEMemoryUtils::createAlignedArray(dims, platform::MultiArrayDataType::float32, true);
}

void zero(MultiArray& array) { std::memset(array.dataPointer(), 0, array.storageByteCount()); }

// Both copies and reset go through this list; a tensor added to LSEENDState but not here would
// keep its old contents on reset and stay null in a new copy.
constexpr std::array<std::shared_ptr<MultiArray> LSEENDState::*, 6> members = {
    &LSEENDState::encRetKv, &LSEENDState::encRetScale, &LSEENDState::encConvCache,
    &LSEENDState::cnnWindow, &LSEENDState::decRetKv,    &LSEENDState::decRetScale};

}  // namespace

// The description reads message_ because the parameter has been moved from by then; this relies on
// message_ being declared before description_.
LSEENDError::LSEENDError(Case errorCase, std::string message)
    : case_(errorCase),
      message_(std::move(message)),
      description_(message_.empty() && errorCase == Case::notInitialized
                       ? std::string(caseName(errorCase))
                       : fmt::format("{}: {}", caseName(errorCase), message_)) {}

// Doubles from 1 until the window fits: 400 gives 512, and 512 stays 512. The guard stops at 2^62
// instead of overflowing, a size validationProblem then rejects.
std::int64_t LSEENDMetadata::nFFT() const {
    if (winLength <= 0) return 0;
    std::int64_t size = 1;
    while (size < winLength && size <= std::numeric_limits<std::int64_t>::max() / 2) size *= 2;
    return size;
}

LSEENDMetadata LSEENDMetadata::decode(std::string_view json) {
    const JsonValue root = JsonValue::parse(json);
    // Keys as the decoder matches them; a later spelling of a key wins.
    std::map<std::string, const JsonValue*, std::less<>> byKey;
    // The map points at the parsed values, so root must stay alive until the fields are read. Keys
    // that match no field are ignored.
    for (const auto& [key, value] : root.asObject()) byKey[camelCased(key)] = &value;
    LSEENDMetadata metadata;
    forEachField(metadata, [&](std::string_view key, auto& field) {
        const auto found = byKey.find(key);
        if (found == byKey.end()) throw platform::JsonError(fmt::format("The key \"{}\" is missing.", key));
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, float>) {
            field = found->second->asFloat();
        } else {
            field = found->second->asInt64();
        }
    });
    return metadata;
}

std::string LSEENDMetadata::encode() const {
    JsonValue::Object members;
    // The field table needs mutable references, which a const object cannot give.
    LSEENDMetadata copy = *this;
    forEachField(copy, [&](std::string_view key, auto& field) {
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, float>) {
            members.emplace_back(std::string(key), JsonValue::number(field));
        } else {
            members.emplace_back(std::string(key), JsonValue::integer(field));
        }
    });
    return JsonValue::object(std::move(members)).dump();
}

std::optional<std::string> LSEENDMetadata::validationProblem() const {
    const std::pair<const char*, std::int64_t> positive[] = {
        {"chunkSize", chunkSize}, {"maxSpeakers", maxSpeakers}, {"sampleRate", sampleRate}, {"hopLength", hopLength},
        {"winLength", winLength}, {"nMels", nMels},             {"subsampling", subsampling}, {"nHeads", nHeads}};
    for (const auto& [name, value] : positive) {
        if (value < 1) return fmt::format("{} must be at least 1, not {}", name, value);
    }
    const std::pair<const char*, std::int64_t> nonNegative[] = {
        {"maxNspks", maxNspks},     {"contextSize", contextSize}, {"convDelay", convDelay},
        {"nUnits", nUnits},         {"encNLayers", encNLayers},   {"decNLayers", decNLayers},
        {"convKernelSize", convKernelSize}};
    for (const auto& [name, value] : nonNegative) {
        if (value < 0) return fmt::format("{} must not be negative, not {}", name, value);
    }
    // The finiteness test also catches NaN, which would slip through the comparison with 0.
    if (!std::isfinite(frameDurationSeconds) || frameDurationSeconds <= 0) {
        return fmt::format("frameDurationSeconds must be positive, not {}", frameDurationSeconds);
    }
    // Must stay below the checks above, which guarantee that nHeads is at least 1.
    const Bounded head = nUnits / nHeads;
    const Bounded fft = nFFT();
    const Bounded melAdvance = Bounded(subsampling) * Bounded(chunkSize);
    // The features entry counts a full chunkSize × subsampling advance where melFrames uses
    // chunkSize − 1, so it is an upper bound: a chunk of 5, subsampling of 10 and context of 7
    // give 65 frames against 55. The two scale tensors need no entry, as their size is the layer
    // count, already bounded within enc_kv and dec_kv.
    const std::pair<const char*, Bounded> sizes[] = {
        {"enc_kv", Bounded(encNLayers) * Bounded(nHeads) * head * head},
        {"enc_conv_cache", Bounded(encNLayers) * Bounded(convKernelSize) * Bounded(nUnits)},
        {"cnn_window", Bounded(nUnits) * Bounded(2) * Bounded(convDelay)},
        {"dec_kv", Bounded(decNLayers) * Bounded(maxNspks) * Bounded(nHeads) * head * head},
        {"probs", Bounded(chunkSize) * Bounded(maxSpeakers)},
        {"valid_mask", Bounded(convDelay) + Bounded(chunkSize)},
        {"features", (melAdvance + Bounded(2) * Bounded(contextSize) + Bounded(1)) * Bounded(nMels)},
        {"audio chunk", melAdvance * Bounded(hopLength) + fft},
        {"end-of-stream silence",
         Bounded(hopLength) * (Bounded(contextSize) + Bounded(convDelay) * Bounded(subsampling)) + fft},
    };
    for (const auto& [name, size] : sizes) {
        if (!size.value) return fmt::format("the {} of this geometry is too large", name);
    }
    return std::nullopt;
}

LSEENDState LSEENDState::make(const LSEENDMetadata& m) {
    const std::int64_t head = m.headDim();
    LSEENDState state;
    state.encRetKv = aligned({m.encNLayers, 1, m.nHeads, head, head});
    state.encRetScale = aligned({m.encNLayers, 1});
    state.encConvCache = aligned({m.encNLayers, 1, m.convKernelSize, m.nUnits});
    state.cnnWindow = aligned({1, m.nUnits, 2 * m.convDelay});
    state.decRetKv = aligned({m.decNLayers, m.maxNspks, m.nHeads, head, head});
    state.decRetScale = aligned({m.decNLayers, 1});
    state.reset();
    return state;
}

void LSEENDState::reset() {
    for (auto member : members) zero(*(this->*member));
}

// Assigning the struct would only share the arrays, which predictions overwrite in place; a
// snapshot that must survive later blocks has to come from here.
LSEENDState LSEENDState::copy() const {
    LSEENDState result;
    for (auto member : members) {
        const MultiArray& source = *(this->*member);
        auto target = ANEMemoryUtils::createAlignedArray(source.shape(), source.dataType(), true);
        ANEMemoryUtils::strideAwareCopy(source, *target);
        result.*member = std::move(target);
    }
    return result;
}

// The const target only fixes its pointers; the arrays behind them are written. A snapshot can
// thus be restored into arrays already bound as model outputs without binding them again.
void LSEENDState::copy(const LSEENDState& target) const {
    for (auto member : members) ANEMemoryUtils::strideAwareCopy(*(this->*member), *(target.*member));
}

}  // namespace sonavel
