#include "sonavel/tts/chatterbox/chatterbox-tables.hpp"

#include "platform/files/files.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"

namespace sonavel {

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& file) {
    return fromBytes(platform::readFileContents(file), file.filename().string());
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
    const auto promptFrames = 2 * static_cast<std::int64_t>(voice.promptTokens.size());
    if (voice.condEmb.cols != hiddenSize || voice.promptFeat.cols != flow.melChannels || voice.promptFeat.rows > flow.melFrameBucket ||
        voice.promptFeat.rows != promptFrames || static_cast<std::int64_t>(voice.embedding.size()) != flow.speakerEmbeddingSize) {
        throw ChatterboxError::malformedAsset("voice dimensions mismatch");
    }
}

void ChatterboxTables::validate(const ChatterboxTables& tables, const Voice& voice, const ChatterboxDimensions& dimensions) {
    const std::int64_t width = dimensions.hiddenSize;
    const bool tablesFit = tables.textEmb.cols == width && tables.speechEmb.cols == width && tables.textPos.cols == width &&
                           tables.speechPos.cols == width && tables.textEmb.rows >= dimensions.textVocabSize &&
                           tables.speechEmb.rows >= dimensions.outputVocabSize && tables.textPos.rows >= dimensions.prefillLength &&
                           tables.speechPos.rows >= dimensions.maxContext;
    if (!tablesFit) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, width, dimensions);
}

void ChatterboxTables::validateNano(const Nano& tables, const Voice& voice, const NanoLimits& limits, const ChatterboxDimensions& flow) {
    const bool tablesFit = tables.textEmb.cols == limits.hiddenSize && tables.speechEmb.cols == limits.hiddenSize &&
                           tables.textEmb.rows >= limits.leastTextRows && tables.speechEmb.rows >= limits.leastSpeechRows;
    if (!tablesFit) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    validateVoice(voice, limits.hiddenSize, flow);
}

}  // namespace sonavel
