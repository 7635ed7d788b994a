/*
 * Loads the tables, tokenizer and voices of a pack from disk and checks their sizes against its
 * architecture. load reads the two descriptions first, because the expected sizes come from them,
 * and keeps the paths of the two voice folders. Voices are read later: loadVoice and
 * loadVoiceConditioning open their file on each call and return fresh data without storing it.
 * embed needs no file, as it copies rows out of the table that load has read.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-constants.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-safetensors.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using LoadError = PocketTtsConstantsLoadError;
using PocketTtsConstantsLoader::SafetensorsTensor;

// Turns "a/b" into "ab", so the name cannot lead into a sub-folder.
std::string withoutSlashes(std::string_view name) {
    std::string file(name);
    std::erase(file, '/');
    return file;
}

std::string listed(const std::vector<std::int64_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// A table that must hold exactly expected floats.
std::vector<float> exactTable(const fs::path& folder, const char* name, std::int64_t expected) {
    const fs::path file = folder / name;
    // Tested before reading, so that a missing table is reported by its name and not as a read
    // error.
    if (!fs::exists(file)) throw LoadError::fileNotFound(name);
    std::vector<float> values = PocketTtsConstantsLoader::floatsOf(platform::readFileContents(file));
    const auto count = static_cast<std::int64_t>(values.size());
    if (count != expected) throw LoadError::invalidSize(name, expected, count);
    return values;
}

// The span borrows from bytes, which must outlive it.
std::span<const char> dataOf(const std::string& bytes, const SafetensorsTensor& tensor) {
    return {bytes.data() + tensor.byteOffset, static_cast<std::size_t>(tensor.byteCount)};
}

}  // namespace

PocketTtsSmallConstants PocketTtsSmallConstants::load(const fs::path& pack) {
    PocketTtsSmallArch arch = PocketTtsSmallArch::load(pack);
    PocketTtsSmallStateInfo state = PocketTtsSmallStateInfo::load(pack);
    const fs::path bin = pack / "constants_bin";
    std::vector<float> bos = exactTable(bin, "bos_emb.bin", arch.ldim);
    std::vector<float> table = exactTable(bin, "text_embed_table.bin", arch.textVocab * arch.dModel);
    std::vector<float> bosBeforeVoice;
    // An absent file leaves the vector empty, but one that is present must have exactly dModel
    // values.
    if (fs::exists(bin / "bos_before_voice.bin")) bosBeforeVoice = exactTable(bin, "bos_before_voice.bin", arch.dModel);
    std::vector<float> projection;
    if (const fs::path file = bin / "speaker_proj_weight.bin"; fs::exists(file)) {
        projection = PocketTtsConstantsLoader::floatsOf(platform::readFileContents(file));
        const auto count = static_cast<std::int64_t>(projection.size());
        // The number of rows is free, but they must be whole: with a dModel of 1024, 32768 values
        // are 32 rows and 32769 are refused. Zero needs its own test because it divides evenly.
        if (count == 0 || count % arch.dModel != 0) throw LoadError::invalidSize("speaker_proj_weight.bin", arch.dModel, count);
    }
    const fs::path tokenizerFile = bin / "tokenizer.model";
    if (!fs::exists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
    SentencePieceTokenizer tokenizer(platform::readFileContents(tokenizerFile));
    // The values follow the order in which the struct declares its members. Several are float
    // vectors, so a change of order there would still compile here and mix up the tables.
    return PocketTtsSmallConstants{std::move(arch),       std::move(state),      std::move(bos),
                                   std::move(table),      std::move(tokenizer),  std::move(bosBeforeVoice),
                                   std::move(projection), bin,                   pack / "voices"};
}

PocketTtsSmallVoice PocketTtsSmallConstants::loadVoice(std::string_view name) const {
    const std::string f = withoutSlashes(name);
    const std::string fileName = f + ".safetensors";
    const fs::path file = constantsBinDirectory / fileName;
    if (!fs::exists(file)) throw LoadError::fileNotFound(fileName);
    const std::string bytes = platform::readFileContents(file);
    const auto tensors = PocketTtsConstantsLoader::parseSafetensors(bytes, f);

    PocketTtsSmallVoice voice{f, {}, {}, 0};
    for (std::int64_t i = 0; i < arch.numLayers; ++i) {
        const std::string layer = fmt::format("transformer.layers.{}.self_attn/", i);
        const auto cache = tensors.find(layer + "cache"), offset = tensors.find(layer + "offset");
        if (cache == tensors.end() || offset == tensors.end())
            throw LoadError::malformed(fmt::format("{}: missing layer {}", fileName, i));
        const auto& shape = cache->second.shape;
        // The rank is tested first so that the indexing stays in range. shape[2], the prompt
        // length, is the one extent left open.
        if (cache->second.dtype != "F32" || shape.size() != 5 || shape[0] != 2 || shape[1] != 1 || shape[3] != arch.numKvHeads ||
            shape[4] != arch.headDim)
            throw LoadError::malformed(fmt::format("{}: layer {} cache shape {} does not match [2,1,n,{},{}] F32", fileName, i,
                                                   listed(shape), arch.numKvHeads, arch.headDim));
        const std::int64_t n = shape[2];
        // Keys and values together, hence the 2: for n = 125, 8 heads and a headDim of 64 that is
        // 128000 floats or 512000 bytes.
        const std::int64_t values = 2 * n * arch.numKvHeads * arch.headDim;
        // The copies below take their sizes from the shape, so the stored bytes have to agree with
        // it.
        if (cache->second.byteCount != values * 4)
            throw LoadError::invalidSize(fmt::format("{} layer {} cache", fileName, i), values * 4, cache->second.byteCount);
        if (offset->second.dtype != "I64" || offset->second.byteCount < 8)
            throw LoadError::malformed(fmt::format("{}: layer {} offset is not an I64 scalar", fileName, i));
        std::int64_t position = 0;
        // Copied bytewise, since the tensor may start at an offset that is not aligned for a
        // 64-bit read.
        std::memcpy(&position, bytes.data() + offset->second.byteOffset, 8);  // little-endian, as this platform
        // The stored offset must equal the cache length, so each stored position belongs to the
        // prompt and generation goes on right after it.
        if (position != n) throw LoadError::malformed(fmt::format("{}: layer {} offset {} != cache length {}", fileName, i, position, n));
        // Layer 0 sets the length, and the others must match it because the voice carries a single
        // promptLength.
        if (i > 0 && n != voice.promptLength) throw LoadError::malformed(fileName + ": layers differ in length");
        voice.promptLength = n;

        const auto data = dataOf(bytes, cache->second);
        const auto half = static_cast<std::size_t>(values / 2);
        std::vector<float> keys(half), vals(half);
        // The leading extent of 2 puts all keys before all values. In the example of 128000
        // floats, the keys are the first 64000 and the values start at byte 256000.
        std::memcpy(keys.data(), data.data(), half * 4);
        std::memcpy(vals.data(), data.data() + half * 4, half * 4);
        voice.kLayers.push_back(std::move(keys));
        voice.vLayers.push_back(std::move(vals));
    }
    return voice;
}

PocketTtsSmallConstants::Conditioning PocketTtsSmallConstants::loadVoiceConditioning(std::string_view name) const {
    const std::string f = withoutSlashes(name);
    const std::string label = "voices/" + f + ".safetensors";
    const fs::path file = voicesDirectory / (f + ".safetensors");
    if (!fs::exists(file)) throw LoadError::fileNotFound(label);
    const std::string bytes = platform::readFileContents(file);
    const auto tensors = PocketTtsConstantsLoader::parseSafetensors(bytes, f);
    auto found = tensors.find("emb");
    // A file with a single tensor is accepted whatever the tensor is called; with several, one
    // must be named "emb".
    if (found == tensors.end() && tensors.size() == 1) found = tensors.begin();
    if (found == tensors.end()) throw LoadError::malformed(label + ": no emb tensor");
    const SafetensorsTensor& emb = found->second;
    // Just the last extent is checked, and the leading ones are flattened into rows: [1, 125,
    // 1024] gives 125 rows when dModel is 1024.
    if (emb.dtype != "F32" || emb.shape.empty() || emb.shape.back() != arch.dModel)
        throw LoadError::malformed(
            fmt::format("{}: emb {} {}, expected [..., {}] F32", label, listed(emb.shape), emb.dtype, arch.dModel));
    Conditioning conditioning;
    conditioning.rows.resize(static_cast<std::size_t>(emb.byteCount / 4));
    if (!conditioning.rows.empty()) std::memcpy(conditioning.rows.data(), bytes.data() + emb.byteOffset, conditioning.rows.size() * 4);
    conditioning.count = static_cast<std::int64_t>(conditioning.rows.size()) / arch.dModel;
    return conditioning;
}

bool PocketTtsSmallConstants::hasKVSnapshot(std::string_view name) const {
    std::error_code error;
    // The error_code overload makes a file system error read as false instead of throwing. The
    // file is not opened, so loadVoice may still refuse it.
    return fs::exists(constantsBinDirectory / (withoutSlashes(name) + ".safetensors"), error);
}

std::vector<std::string> PocketTtsSmallConstants::voiceNames() const {
    // The set both sorts the names and merges a voice found in both folders.
    std::set<std::string> names;
    for (const fs::path& folder : {constantsBinDirectory, voicesDirectory}) {
        std::error_code error;
        // A folder that is missing or cannot be read ends its own loop without an exception; the
        // names found so far stay and the next folder starts with a fresh error.
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            const std::string file = entry->path().filename().string();
            // 12 is the length of ".safetensors". The suffix test also passes over the tables that
            // share the folder.
            if (file.ends_with(".safetensors")) names.insert(file.substr(0, file.size() - 12));
        }
    }
    return {names.begin(), names.end()};
}

std::vector<float> PocketTtsSmallConstants::embed(std::span<const std::int64_t> tokenIds) const {
    const auto width = static_cast<std::size_t>(arch.dModel);
    std::vector<float> rows;
    rows.reserve(tokenIds.size() * width);
    for (const std::int64_t id : tokenIds) {
        // An id of -1 reads row 0 and one past the end reads the last row. textVocab must be at
        // least 1, or the bounds of the clamp would cross.
        const auto row = static_cast<std::size_t>(std::clamp<std::int64_t>(id, 0, arch.textVocab - 1));
        rows.insert(rows.end(), textEmbedTable.begin() + static_cast<std::ptrdiff_t>(row * width),
                    textEmbedTable.begin() + static_cast<std::ptrdiff_t>((row + 1) * width));
    }
    return rows;
}

}  // namespace sonavel
