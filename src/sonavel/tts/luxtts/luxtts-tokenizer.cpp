/*
 * Loads a token table from a tab-separated file and maps phoneme text, or ready-made token
 * strings, to ids with it. The constructor fills the table and picks out the pad id, throwing on
 * the first line it cannot use, so an object that exists holds the whole file. Both lookups then
 * only read the table and return ids in input order, leaving out what it lacks; the result can
 * therefore be shorter than the input.
 */
#include "sonavel/tts/luxtts/luxtts-tokenizer.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/tts/luxtts/luxtts-error.hpp"

namespace sonavel {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("LuxTtsTokenizer");
    return instance;
}

}  // namespace

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFile) {
    std::string contents;
    try {
        contents = platform::readFileContents(tokensFile);
    } catch (const std::exception& error) {
        throw LuxTtsError::tokenizerFailed(fmt::format("cannot read {}: {}", tokensFile.string(), error.what()));
    }
    std::size_t start = 0;
    // Runs once more when start equals the size, so a file ending in a newline yields a last empty
    // line, which is skipped; after that start is size + 1 and the loop ends.
    while (start <= contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        const std::string_view line(contents.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const std::size_t tab = line.find('\t');
        // The line is split at its first tab, so everything after that tab must parse as the id.
        const auto id = tab == std::string_view::npos ? std::nullopt : parseInt64(line.substr(tab + 1));
        if (!id) throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + std::string(line));
        std::string token(line.substr(0, tab));
        if (tokenToId_.contains(token)) throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
        tokenToId_.emplace(std::move(token), *id);
    }
    const auto pad = tokenToId_.find("_");
    if (pad == tokenToId_.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    padId_ = pad->second;
}

std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(std::string_view phonemes) const {
    std::vector<std::int64_t> ids;
    // A sorted set, so a scalar missing several times is named once.
    std::set<std::string> missing;
    for (const auto scalar : platform::scalarSlices(phonemes)) {
        if (const auto found = tokenToId_.find(std::string(scalar)); found != tokenToId_.end()) {
            ids.push_back(found->second);
        } else {
            missing.emplace(scalar);
        }
    }
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : " ") + name;
        logger().warning("Skipped OOV phoneme tokens: " + names);
    }
    return ids;
}

std::vector<std::int64_t> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<std::int64_t> ids;
    for (const auto& token : tokens) {
        if (const auto found = tokenToId_.find(token); found != tokenToId_.end()) ids.push_back(found->second);
    }
    return ids;
}

}  // namespace sonavel
