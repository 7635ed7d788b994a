/*
 * Groups segmented words into prosodic units and reports where the units begin. separators wraps
 * each word in a Unit that remembers its input index, then runs merge passes that return new unit
 * lists. A merge keeps the earlier unit's index, so the indexes left at the end mark the
 * boundaries. The order of the passes matters, because each works on what the one before it
 * produced.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-word-boundaries.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>

namespace sonavel::MandarinWordBoundaries {
namespace {

constexpr const char* bu = "不";
constexpr const char* yi = "一";

struct Unit {
    std::vector<std::string> text;
    std::vector<int> tones;
    std::size_t first = 0;  // the input index of the first word the unit covers

    bool is(std::string_view character) const { return text.size() == 1 && text.front() == character; }
    bool isErhuaSuffix() const { return is("儿") || is("兒"); }
    bool isTwoCharacterReduplication() const { return text.size() == 2 && text[0] == text[1]; }
};

// A merge keeps the earlier unit's first word.
Unit joined(Unit earlier, const Unit& later) {
    earlier.text.insert(earlier.text.end(), later.text.begin(), later.text.end());
    earlier.tones.insert(earlier.tones.end(), later.tones.begin(), later.tones.end());
    return earlier;
}

using Units = std::vector<Unit>;

// A lone bu is held back and put in front of the next unit; a bu at the end has no next unit and
// stays on its own.
Units mergeBu(const Units& units) {
    Units out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The previous unit is the input one, even when that bu was joined to its own predecessor.
        Unit current = i > 0 && units[i - 1].is(bu) ? joined(units[i - 1], units[i]) : units[i];
        if (current.is(bu) && i + 1 != units.size()) continue;  // it joins the next unit
        out.push_back(std::move(current));
    }
    return out;
}

// The A yi A loop has to run first: otherwise the second loop would join yi to the word after it
// and leave 看 and 一看 as two units.
Units mergeYi(const Units& units) {
    Units reduplicated;  // A yi A, as in 看一看
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bool inside = i > 0 && i + 1 < units.size();
        if (inside && units[i].is(yi) && units[i - 1].text.size() == 1 && units[i + 1].text.size() == 1 &&
            units[i + 1].text == units[i - 1].text && !reduplicated.empty()) {
            reduplicated.back() = joined(joined(reduplicated.back(), units[i]), units[i + 1]);
            ++i;
            continue;
        }
        reduplicated.push_back(units[i]);
    }
    Units out;
    for (const auto& unit : reduplicated) {
        // Once yi has taken a word the unit no longer equals yi, so it takes just one: 一, 个, 人
        // become 一个 and 人.
        if (!out.empty() && out.back().is(yi)) {
            out.back() = joined(out.back(), unit);
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

Units mergeReduplication(const Units& units) {
    Units out;
    for (const auto& unit : units) {
        // The comparison is with the grown unit, so three equal words A, A, A give AA and A, not
        // AAA.
        if (!out.empty() && out.back().text == unit.text) {
            out.back() = joined(out.back(), unit);
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

// The tests look at the input units, never at the grown last one.
Units mergeThreeTones(const Units& units, const std::function<bool(const Unit&, const Unit&)>& joins) {
    Units out;
    // A unit that was joined cannot start another join, so one pass makes pairs at most. Three
    // different single-character third-tone words become 2 + 1 in the first pass and, at exactly
    // three characters, one unit in the second.
    std::vector<bool> wasJoined(units.size(), false);
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (i > 0 && !wasJoined[i - 1] && joins(units[i - 1], units[i]) && !units[i - 1].isTwoCharacterReduplication() &&
            units[i - 1].text.size() + units[i].text.size() <= 3) {
            out.back() = joined(out.back(), units[i]);
            wasJoined[i] = true;
        } else {
            out.push_back(units[i]);
        }
    }
    return out;
}

// all_of is true for an empty list, so a word without tones needs the explicit test.
bool allThirdTones(const std::vector<int>& tones) {
    return !tones.empty() && std::all_of(tones.begin(), tones.end(), [](int tone) { return tone == 3; });
}

Units mergeEr(const Units& units) {
    Units out;
    for (const auto& unit : units) {
        if (!out.empty() && unit.isErhuaSuffix()) {
            out.back() = joined(out.back(), unit);
        } else {
            out.push_back(unit);  // a leading suffix stays a unit of its own
        }
    }
    return out;
}

}  // namespace

std::vector<bool> separators(const std::vector<Word>& words) {
    if (words.size() < 2) return std::vector<bool>(words.size(), false);
    Units units;
    for (std::size_t i = 0; i < words.size(); ++i) units.push_back({words[i].text, words[i].tones, i});
    units = mergeBu(units);
    units = mergeYi(units);
    units = mergeReduplication(units);
    units = mergeThreeTones(units, [](const Unit& a, const Unit& b) { return allThirdTones(a.tones) && allThirdTones(b.tones); });
    units = mergeThreeTones(units, [](const Unit& a, const Unit& b) {
        return !a.tones.empty() && !b.tones.empty() && a.tones.back() == 3 && b.tones.front() == 3;
    });
    // The suffix joins last, so a unit that already has three characters can still take it.
    units = mergeEr(units);
    std::set<std::size_t> firsts;
    // For 不, 去, 了 the units start at 0 and 2, which gives false, false, true.
    for (const auto& unit : units) firsts.insert(unit.first);
    std::vector<bool> answer(words.size(), false);
    for (std::size_t i = 1; i < words.size(); ++i) answer[i] = firsts.contains(i);
    return answer;
}

}  // namespace sonavel::MandarinWordBoundaries
