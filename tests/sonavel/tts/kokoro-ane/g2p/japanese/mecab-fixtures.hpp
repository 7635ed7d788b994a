#pragma once
// MeCab dictionaries for the tests: small ones compiled by Debian's mecab-dict-index from CSV
// rows the test gives, and Debian's own IPA dictionary.

#include <filesystem>
#include <string>
#include <vector>

namespace sonavel::fixtures {

// Categories, in index order: DEFAULT 0, SPACE 1, KANJI 2, SYMBOL 3, NUMERIC 4, ALPHA 5,
// HIRAGANA 6, KATAKANA 7 (the order of the IPA dictionary). Context ids 0 to 2.
// rows are CSV lines: surface,left id,right id,cost,column 1,column 2 (pronunciation),column 3 (kana).
// unknownRows replace the default unknown-word definitions when given.
std::filesystem::path compileDictionary(const std::filesystem::path& folder, const std::vector<std::string>& rows,
                                        const std::vector<std::string>& unknownRows = {});

// Debian's mecab-ipadic-utf8 and the EUC-JP sources it was compiled from.
std::filesystem::path ipadicDirectory();
std::filesystem::path ipadicSourceDirectory();

}  // namespace sonavel::fixtures
