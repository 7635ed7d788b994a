/*
 * Loads a vocabulary from text and turns a list of characters into padded id arrays of equal
 * length. The constructor looks up the special ids once, so encode can frame every sentence
 * without searching for them. A character is matched as a whole string, and one the vocabulary
 * lacks takes the unknown id.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bert-tokenizer.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::missingSpecialToken(std::string token) {
    return {Case::missingSpecialToken, fmt::format("BERT vocab is missing required special token '{}'", token)};
}

MandarinBertTokenizer::LoadError MandarinBertTokenizer::LoadError::emptyVocab(const std::filesystem::path& file) {
    return {Case::emptyVocab, fmt::format("BERT vocab at {} is empty", file.string())};
}

MandarinBertTokenizer::MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocabulary) : vocab(std::move(vocabulary)) {
    const auto special = [&](const char* token) {
        const auto found = vocab.find(token);
        if (found == vocab.end()) throw LoadError::missingSpecialToken(token);
        return found->second;
    };
    clsId = special("[CLS]");
    sepId = special("[SEP]");
    padId = special("[PAD]");
    unkId = special("[UNK]");
}

MandarinBertTokenizer MandarinBertTokenizer::load(const std::filesystem::path& vocabFile) {
    const std::string text = platform::readFileContents(vocabFile);
    if (!platform::isValidUtf8(text)) throw std::runtime_error(fmt::format("{} is not UTF-8 text", vocabFile.string()));
    if (text.empty()) throw LoadError::emptyVocab(vocabFile);
    std::unordered_map<std::string, std::int32_t> vocabulary;
    std::int32_t id = 0;
    std::size_t start = 0;
    // Ids count from 0, and a blank line uses one up too, which keeps the later ids in step with
    // the file. A newline at the very end starts no further line.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view token(text.data() + start, end - start);
        if (token.ends_with('\r')) token.remove_suffix(1);
        vocabulary.insert_or_assign(std::string(token), id++);  // a repeated token: the later line's id
        start = end + 1;
    }
    return MandarinBertTokenizer(std::move(vocabulary));
}

MandarinBertTokenizer::Encoded MandarinBertTokenizer::encode(const std::vector<std::string>& chars, int maxLength) const {
    Encoded encoded;
    const auto length = static_cast<std::size_t>(std::max(maxLength, 2));
    encoded.inputIds.reserve(length);
    encoded.inputIds.push_back(clsId);
    for (const auto& character : chars) {
        const auto scalars = platform::toScalars(character);
        // This comes before the length check, so a blank is still recorded when the slots are
        // full; it then points at the slot of [SEP], as does a blank after the last character.
        if (!scalars.empty() && platform::isWhiteSpace(scalars.front())) {
            encoded.tokenPositionForChar.push_back(static_cast<int>(encoded.inputIds.size()));
            continue;
        }
        // The size already counts [CLS], and one slot is kept for [SEP]. With maxLength 5, three
        // characters bring it to 4, and the fourth stops the loop.
        if (encoded.inputIds.size() > length - 2) break;
        encoded.tokenPositionForChar.push_back(static_cast<int>(encoded.inputIds.size()));
        const auto found = vocab.find(character);
        encoded.inputIds.push_back(found != vocab.end() ? found->second : unkId);
    }
    encoded.inputIds.push_back(sepId);
    // The mask is filled before the padding is added, so its ones cover just the real tokens.
    encoded.attentionMask.assign(encoded.inputIds.size(), 1);
    encoded.inputIds.resize(length, padId);
    encoded.attentionMask.resize(length, 0);
    encoded.tokenTypeIds.assign(length, 0);
    return encoded;
}

}  // namespace sonavel
