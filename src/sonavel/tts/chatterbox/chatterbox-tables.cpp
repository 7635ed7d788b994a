/*
 * Reads a safetensors file whole into memory, indexes its header, and copies named tensors out as
 * float tables or integers for the two engines. Opening checks each entry's byte range against the
 * data section, so the later readers slice the bytes without checking again. The load functions
 * return structs that own their values, so the file object can go away when they return. Loading
 * checks that a tensor agrees with itself; whether it fits the model's dimensions is left to the
 * validate functions, which take the loaded structs.
 */
#include "sonavel/tts/chatterbox/chatterbox-tables.hpp"

#include <cstring>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/float16.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/shared/safetensors-container.hpp"

namespace sonavel {
namespace {

namespace container = SafetensorsContainer;
using platform::JsonValue;

// Gives nothing for an entry that cannot be used, and open turns that into an error naming the
// key. The dtype is not judged here, so a tensor of an unsupported type is refused when its values
// are read.
std::optional<SafetensorsFile::Entry> validEntry(const JsonValue& value, std::int64_t dataLength) {
    const auto read = container::readEntry(value);
    const auto* fields = std::get_if<container::EntryFields>(&read);
    if (fields == nullptr) return std::nullopt;
    // Two negative dimensions would multiply to a plausible count in table: -2 x -3 matches six
    // values.
    for (const std::int64_t dimension : fields->shape)
        if (dimension < 0) return std::nullopt;
    // Together the three tests keep 0 <= begin <= end <= dataLength. With 100 data bytes, [96,
    // 100) passes and [96, 104) is refused; an empty range is accepted.
    if (fields->begin < 0 || fields->end < fields->begin || fields->end > dataLength) return std::nullopt;
    return SafetensorsFile::Entry{.dtype = fields->dtype, .shape = fields->shape, .begin = fields->begin, .end = fields->end};
}

}  // namespace

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& file) {
    SafetensorsFile result;
    result.data_ = platform::readFileContents(file);
    const std::string fileName = file.filename().string();
    const auto headerLength = container::headerLength(result.data_);
    if (!headerLength) throw ChatterboxError::malformedAsset(fileName + ": truncated header");
    // The top bit set reads as negative: refused like a length past the end.
    if (static_cast<std::int64_t>(*headerLength) < 0 || *headerLength > result.data_.size() - container::headerLengthBytes)
        throw ChatterboxError::malformedAsset(fileName + ": bad JSON header");
    const auto header = static_cast<std::int64_t>(*headerLength);
    const JsonValue parsed = JsonValue::parse(std::string_view(result.data_).substr(8, static_cast<std::size_t>(header)));
    if (parsed.kind() != JsonValue::Kind::object) throw ChatterboxError::malformedAsset(fileName + ": bad JSON header");
    // Entry offsets count from here, past the 8-byte length field and the header: a 120-byte
    // header puts the data at byte 128.
    result.dataStart_ = 8 + header;
    const auto dataLength = static_cast<std::int64_t>(result.data_.size()) - result.dataStart_;
    for (const auto& [key, value] : parsed.asObject()) {
        if (key == container::metadataKey) continue;
        auto entry = validEntry(value, dataLength);
        // One bad entry refuses the whole file, even if its tensor would not be read.
        if (!entry) throw ChatterboxError::malformedAsset(fmt::format("{}: entry {}", fileName, key));
        result.entries_.insert_or_assign(key, std::move(*entry));
    }
    return result;
}

// The returned reference points into entries_, so it must not outlive this object.
const SafetensorsFile::Entry& SafetensorsFile::entry(std::string_view name) const {
    const auto found = entries_.find(std::string(name));
    if (found == entries_.end()) throw ChatterboxError::malformedAsset(fmt::format("missing tensor '{}'", name));
    return found->second;
}

// The view points into data_. The entry must come from this same file, because its range was
// checked against this data alone.
std::string_view SafetensorsFile::bytesOf(const Entry& entry) const {
    return std::string_view(data_).substr(static_cast<std::size_t>(dataStart_ + entry.begin),
                                          static_cast<std::size_t>(entry.end - entry.begin));
}

std::vector<float> SafetensorsFile::floatValues(std::string_view name) const {
    const Entry& found = entry(name);
    const std::string_view bytes = bytesOf(found);
    // Types other than F32 count as two bytes wide here, so an unsupported one with an odd byte
    // count gets the alignment message instead of the dtype message.
    const std::size_t elementSize = found.dtype == "F32" ? 4 : 2;
    if (bytes.size() % elementSize != 0)
        throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': {} bytes not {}-aligned", name, bytes.size(), elementSize));
    std::vector<float> values(bytes.size() / elementSize);
    if (found.dtype == "F32") {
        // Copied rather than cast, because the tensor's place in the string need not be aligned
        // for a float.
        std::memcpy(values.data(), bytes.data(), bytes.size());
    } else if (found.dtype == "F16") {
        std::vector<std::uint16_t> halves(values.size());
        std::memcpy(halves.data(), bytes.data(), bytes.size());
        platform::convertFloat16ToFloats(halves.data(), values.data(), values.size());
    } else {
        throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': unsupported dtype {}", name, found.dtype));
    }
    return values;
}

std::vector<std::int32_t> SafetensorsFile::int32Values(std::string_view name) const {
    const Entry& found = entry(name);
    if (found.dtype != "I32") throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': expected I32, got {}", name, found.dtype));
    const std::string_view bytes = bytesOf(found);
    if (bytes.size() % 4 != 0) throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': {} bytes not 4-aligned", name, bytes.size()));
    std::vector<std::int32_t> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

// Flattens any shape to rows and columns. [1, 34, 1024] gives 34 x 1024, [1, 2, 3, 4] gives 6 x 4,
// [1, 1, 256] gives one row of 256, and an empty or all-ones shape gives 1 x 1.
ChatterboxTables::Table SafetensorsFile::table(std::string_view name) const {
    const Entry& found = entry(name);
    std::size_t first = 0;
    while (first < found.shape.size() && found.shape[first] == 1) ++first;
    std::int64_t rows = 1;
    std::int64_t cols = 1;
    if (first < found.shape.size()) {
        cols = found.shape.back();
        for (std::size_t k = first; k + 1 < found.shape.size(); ++k)
            if (__builtin_mul_overflow(rows, found.shape[k], &rows))
                throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': shape overflow", name));
    }
    // The product must equal the number of stored values, since Table::row computes its pointer
    // from cols with no bounds check. A zero dimension gives a count of 0 and needs an empty
    // tensor.
    std::int64_t count = 0;
    if (__builtin_mul_overflow(rows, cols, &count)) throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': shape overflow", name));
    std::vector<float> values = floatValues(name);
    if (static_cast<std::int64_t>(values.size()) != count)
        throw ChatterboxError::malformedAsset(fmt::format("tensor '{}' shape/data mismatch", name));
    return {.rows = rows, .cols = cols, .values = std::move(values)};
}

ChatterboxTables ChatterboxTables::load(const std::filesystem::path& tablesFile) {
    const SafetensorsFile file = SafetensorsFile::open(tablesFile);
    ChatterboxTables tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    tables.textPos = file.table("text_pos_emb");
    tables.speechPos = file.table("speech_pos_emb");
    return tables;
}

ChatterboxTables::Voice ChatterboxTables::loadVoice(const std::filesystem::path& voiceFile) {
    const SafetensorsFile file = SafetensorsFile::open(voiceFile);
    Voice voice;
    voice.condEmb = file.table("t3_cond_emb");
    voice.promptFeat = file.table("prompt_feat");
    voice.promptTokens = file.int32Values("prompt_token");
    // The shape is dropped after table has checked it; validateVoice later compares the plain
    // value count.
    voice.embedding = file.table("embedding").values;
    return voice;
}

ChatterboxTables::Nano ChatterboxTables::loadNano(const std::filesystem::path& tablesFile) {
    const SafetensorsFile file = SafetensorsFile::open(tablesFile);
    Nano tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    return tables;
}

void ChatterboxTables::validateVoice(const Voice& voice, std::int64_t hiddenSize, const ChatterboxDimensions& flow) {
    // Two mel frames belong to each prompt token: 150 tokens need exactly 300 rows in promptFeat.
    const auto promptFrames = 2 * static_cast<std::int64_t>(voice.promptTokens.size());
    if (voice.condEmb.cols != hiddenSize || voice.promptFeat.cols != flow.melChannels || voice.promptFeat.rows > flow.melFrameBucket ||
        voice.promptFeat.rows != promptFrames || static_cast<std::int64_t>(voice.embedding.size()) != flow.speakerEmbeddingSize) {
        throw ChatterboxError::malformedAsset("voice dimensions mismatch");
    }
}

void ChatterboxTables::validate(const ChatterboxTables& tables, const Voice& voice, const ChatterboxDimensions& dimensions) {
    const std::int64_t width = dimensions.hiddenSize;
    // Columns must match exactly, since a row is one whole embedding, while rows may exceed what
    // is needed. The position tables must reach the prefill length for text and the full context
    // for speech.
    const bool tablesFit = tables.textEmb.cols == width && tables.speechEmb.cols == width && tables.textPos.cols == width &&
                           tables.speechPos.cols == width && tables.textEmb.rows >= dimensions.textVocabSize &&
                           tables.speechEmb.rows >= dimensions.outputVocabSize && tables.textPos.rows >= dimensions.prefillLength &&
                           tables.speechPos.rows >= dimensions.maxContext;
    if (!tablesFit) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, width, dimensions);
}

// The hidden width comes from limits; flow supplies the mel and speaker sizes for the voice check.
// There are no position tables to check here.
void ChatterboxTables::validateNano(const Nano& tables, const Voice& voice, const NanoLimits& limits, const ChatterboxDimensions& flow) {
    const bool tablesFit = tables.textEmb.cols == limits.hiddenSize && tables.speechEmb.cols == limits.hiddenSize &&
                           tables.textEmb.rows >= limits.leastTextRows && tables.speechEmb.rows >= limits.leastSpeechRows;
    if (!tablesFit) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, limits.hiddenSize, flow);
}

}  // namespace sonavel
