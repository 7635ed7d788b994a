/*
 * Reads transcript text into blocks with an optional start and speaker, and joins such blocks into
 * text without timecodes. A single private pass finds the blocks together with the line each one
 * starts on; the two public readers each keep one half of its result, so their entries match by
 * index. That pass cuts the text either at timecode lines or into paragraphs, and both ways hand
 * their pieces to the same label reader.
 */
#include "transcription/transcript-timecodes.hpp"

#include <algorithm>
#include <utility>

#include "platform/unicode/unicode.hpp"
#include "transcription/timecode.hpp"

namespace transcription::TranscriptTimecodes {
namespace {

std::string_view trimmed(std::string_view text) { return platform::trimmedView(text, platform::isWhitespaceOrNewline); }

std::string_view trimmedBlanksAndTabs(std::string_view text) { return platform::trimmedView(text, platform::isSpaceSeparatorOrTab); }

// The content between a leading "[" and the first "]", if the text has one.
std::optional<std::string_view> bracketPrefix(std::string_view text) {
    if (!text.starts_with('[')) return std::nullopt;
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return text.substr(1, close - 1);
}

// The pieces are views into text, empty ones included, so callers can count line feeds and measure
// offsets in them. The separator must not be empty, or the search would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (true) {
        const auto at = text.find(separator, from);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(from));
            return out;
        }
        out.push_back(text.substr(from, at - from));
        from = at + separator.size();
    }
}

// For "[speaker 2] hi" the prefix has 9 bytes; skipping 9 + 2 also passes both brackets and leaves
// " hi", trimmed to "hi". Text with another kind of bracket is kept whole.
TimedBlock block(std::string_view text, std::optional<double> start) {
    auto prefix = bracketPrefix(text);
    if (prefix && prefix->starts_with("speaker ")) {
        return {start, std::string(*prefix), std::string(trimmedBlanksAndTabs(text.substr(prefix->size() + 2)))};
    }
    return {start, std::nullopt, std::string(text)};
}

std::optional<double> lineTimecode(std::string_view line) {
    auto prefix = bracketPrefix(line);
    return prefix ? Timecode::parse(*prefix) : std::nullopt;
}

std::vector<std::pair<TimedBlock, std::size_t>> scan(std::string_view text) {
    std::vector<std::pair<TimedBlock, std::size_t>> out;
    const std::string_view body = trimmed(text);
    if (body.empty()) return out;
    // body is a view into text, so the pointer difference is the length trimmed off the front. The
    // line feeds in it turn line numbers within body into line numbers of the text as given.
    const std::size_t offset = static_cast<std::size_t>(
        std::count(text.begin(), text.begin() + (body.data() - text.data()), '\n'));
    const std::vector<std::string_view> lines = split(body, "\n");

    const bool timecodeMode = std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
        return lineTimecode(line).has_value();
    });
    if (timecodeMode) {
        std::vector<std::string_view> pending;
        std::optional<double> pendingStart;
        std::size_t pendingLine = 0;
        // Leaves pending as it is, so the branches below must refill or clear it. A timecode with
        // no text after it yields no block.
        auto close = [&] {
            std::string joined;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                if (i > 0) joined += '\n';
                joined += pending[i];
            }
            std::string_view result = trimmed(joined);
            if (!result.empty()) out.emplace_back(block(result, pendingStart), pendingLine);
        };
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string_view line = lines[i];
            if (auto value = lineTimecode(line)) {
                close();
                pending = {trimmedBlanksAndTabs(line.substr(line.find(']') + 1))};
                pendingLine = offset + i;
                pendingStart = value;
            } else if (trimmedBlanksAndTabs(line).empty()) {
                close();
                // Text after a blank line has no start until the next timecode line.
                pending.clear();
                pendingStart.reset();
            } else {
                // A bare timecode line leaves one empty entry in pending, so text below it does
                // not move the block's start line.
                if (pending.empty()) pendingLine = offset + i;
                pending.push_back(line);
            }
        }
        close();
        return out;
    }

    std::size_t line = offset;
    for (std::string_view paragraph : split(body, "\n\n")) {
        const std::string_view content = trimmed(paragraph);
        if (!content.empty()) {
            const auto lead = paragraph.substr(0, static_cast<std::size_t>(content.data() - paragraph.data()));
            out.emplace_back(block(content, std::nullopt), line + static_cast<std::size_t>(std::count(lead.begin(), lead.end(), '\n')));
        }
        line += static_cast<std::size_t>(std::count(paragraph.begin(), paragraph.end(), '\n')) + 1 + 1;
    }
    return out;
}

}  // namespace

std::vector<TimedBlock> parse(std::string_view text) {
    std::vector<TimedBlock> out;
    // The loop keeps scan's temporary result alive, so the blocks can be moved out of it.
    for (auto& [block, line] : scan(text)) out.push_back(std::move(block));
    return out;
}

std::vector<std::size_t> blockStartLines(std::string_view text) {
    std::vector<std::size_t> out;
    for (const auto& entry : scan(text)) out.push_back(entry.second);
    return out;
}

std::string plainText(const std::vector<TimedBlock>& blocks) {
    const bool labelled = std::any_of(blocks.begin(), blocks.end(), [](const TimedBlock& b) { return b.speaker.has_value(); });
    std::string out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const TimedBlock& block = blocks[i];
        if (i > 0) out += labelled ? "\n\n" : " ";
        if (block.speaker) out += "[" + *block.speaker + "] ";
        out += block.text;
    }
    return out;
}

}  // namespace transcription::TranscriptTimecodes
