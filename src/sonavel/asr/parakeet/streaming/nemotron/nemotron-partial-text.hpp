#pragma once
// The running text of a stream, kept up to date token by token so that publishing it
// costs what the new tokens cost, not the whole transcript: the decoded text of every
// prefix of the id list is a prefix of one string (tags left out, "▁" as a space, leading
// spaces and tabs dropped, runs of spaces collapsed), with trailing spaces and tabs
// trimmed when a prefix is taken. Its text equals the token table's decode of the prefix.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonavel {

class NemotronMultilingualTokenizer;

class NemotronPartialText {
public:
    // The text of ids[0, count); ids must extend the ones seen before, unless
    // invalidateFrom or clear said where they changed.
    std::string textOf(std::span<const std::int64_t> ids, std::size_t count, const NemotronMultilingualTokenizer& tokenizer);
    // The ids from index on were replaced, removed or inserted before.
    void invalidateFrom(std::size_t index);
    void clear();

private:
    std::string text_;
    std::vector<std::size_t> lengthAfter_;  // length of text_ after each id
};

}  // namespace sonavel
