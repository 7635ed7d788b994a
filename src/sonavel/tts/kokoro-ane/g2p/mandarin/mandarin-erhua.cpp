/*
 * Judges whether a final 儿 colours the syllable before it and folds such syllables away. isSuffix
 * only gives the verdict, from two word lists and a default of true; the caller stores it in
 * isErhuaSuffix, and merge later acts on that flag, so the flags have to be set before merging.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-erhua.hpp"

#include <set>

namespace sonavel::MandarinErhua {
namespace {

using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

const std::set<std::string, std::less<>>& mustErhua() {
    static const std::set<std::string, std::less<>> words = {"小院儿", "胡同儿", "范儿", "老汉儿", "撒欢儿", "寻老礼儿", "妥妥儿", "媳妇儿"};
    return words;
}

const std::set<std::string, std::less<>>& notErhua() {
    static const std::set<std::string, std::less<>> words = {
        "虐儿", "为儿", "护儿", "瞒儿", "救儿", "替儿", "有儿", "一儿", "我儿", "俺儿", "妻儿", "拐儿", "聋儿", "乞儿", "患儿",
        "幼儿", "孤儿", "婴儿", "婴幼儿", "连体儿", "脑瘫儿", "流浪儿", "体弱儿", "混血儿", "蜜雪儿", "舫儿", "祖儿", "美儿",
        "可儿", "侄儿", "孙儿", "侄孙儿", "女儿", "男儿", "红孩儿", "花儿", "虫儿", "马儿", "鸟儿", "猪儿", "猫儿", "狗儿",
        "少儿", "苏菲儿",  // the personal name
    };
    return words;
}

// Writes 兒 as 儿, so the word lists need only the one form.
std::string joined(const std::vector<std::string>& characters, std::size_t from) {
    std::string text;
    for (std::size_t k = from; k < characters.size(); ++k) text += characters[k] == "兒" ? "儿" : characters[k];
    return text;
}

// Walks from the end, so an erase never moves a syllable still to be visited, and the indices come
// out in descending order.
std::vector<std::size_t> mergeReportingRemovals(Syllables& syllables) {
    std::vector<std::size_t> removed;
    if (syllables.size() < 2) return removed;
    std::size_t i = syllables.size() - 1;
    while (i >= 1) {
        const auto& current = syllables[i];
        auto& previous = syllables[i - 1];
        // A suffix after another er, or after an empty base, stays a syllable of its own.
        if (current.base == "er" && current.isErhuaSuffix && !previous.base.empty() && previous.base != "er") {
            previous.erhua = true;
            syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(i));
            removed.push_back(i);
            // At index 1 the subtraction below would wrap the unsigned i.
            if (i < 2) break;
            i -= 2;
        } else {
            --i;
        }
    }
    return removed;
}

}  // namespace

bool isSuffix(const std::vector<std::string>& word, const std::vector<std::string>& preceding) {
    if (word.empty() || (word.back() != "儿" && word.back() != "兒")) return false;
    std::vector<std::string> candidate;
    if (word.size() == 1) {
        if (preceding.empty()) return false;
        // A lone 儿 is judged with up to two characters before it: 胡 and 同 make 胡同儿.
        candidate.assign(preceding.size() >= 2 ? preceding.end() - 2 : preceding.begin(), preceding.end());
        candidate.push_back(word.back());
    } else {
        candidate = word;
    }
    const std::string whole = joined(candidate, 0);
    if (mustErhua().contains(whole)) return true;
    if (notErhua().contains(whole)) return false;
    // Longer words are caught by their ending: 小女儿 is in neither list, but its last two characters
    // are 女儿, so 儿 stays a syllable.
    for (const std::size_t tail : {std::size_t{2}, std::size_t{3}}) {
        if (candidate.size() >= tail && notErhua().contains(joined(candidate, candidate.size() - tail))) return false;
    }
    return true;
}

void merge(Syllables& syllables) { mergeReportingRemovals(syllables); }

void merge(Syllables& syllables, std::vector<bool>& slashes) {
    // Each index is valid at the moment of its removal, so the descending order must be kept.
    // Flags true, true, false with index 1 removed become true, true.
    for (const std::size_t r : mergeReportingRemovals(syllables)) {
        if (r < slashes.size()) {
            if (slashes[r] && r + 1 < slashes.size()) slashes[r + 1] = true;
            slashes.erase(slashes.begin() + static_cast<std::ptrdiff_t>(r));
        }
    }
}

}  // namespace sonavel::MandarinErhua
