#pragma once
// Runs of Mandarin characters that nothing else covered, cut into words: every character
// tagged begin, middle, end or single by the Viterbi path over the tables, a cut after every
// end and single. Pure; callable from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-jieba-hmm-tables.hpp"

namespace sonavel {

struct MandarinJiebaHmm {
    MandarinJiebaHmmTables tables;

    // The words, which joined give the text back; characters are user-perceived characters.
    std::vector<std::string> segment(std::string_view text) const;
};

}  // namespace sonavel
