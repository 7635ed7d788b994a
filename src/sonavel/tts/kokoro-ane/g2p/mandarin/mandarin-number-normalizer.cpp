/*
 * Rewrites the numbers in a text as Chinese characters by passing it through an ordered list of
 * pattern stages, each working on the output of the one before. Quantities are read with cardinal
 * or decimal, which group digits by ten thousands, while years are read digit by digit with
 * digitString. The helpers fall back to digits or to the original text when a number cannot be
 * read as a cardinal.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-number-normalizer.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/number-text.hpp"

namespace sonavel::MandarinNumberNormalizer {
namespace {

constexpr std::array<std::string_view, 10> digits = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
// One unit per group of four digits, lowest first. The size of this array also sets the largest
// number that cardinal reads with units.
constexpr std::array<std::string_view, 4> groupUnits = {"", "万", "亿", "兆"};

// The argument must be from 0 to 9, as it indexes the array directly.
std::string digit(int d) { return std::string(digits[static_cast<std::size_t>(d)]); }

// The tens and ones after a hundreds digit: 一十 for a ten, 零 before a lone one.
std::string tensAndOnes(int t, int o) {
    if (t >= 1) return digit(t) + "十" + (o >= 1 ? digit(o) : "");
    return o >= 1 ? "零" + digit(o) : "";
}

// Reads 0 to 9999 without the group unit, giving nothing for 0. A gap inside the number gets one
// 零: 1005 becomes 一千零五 and 1050 becomes 一千零五十. Only the leading group shortens 10 to 19, so 15 is
// 十五 there and 一十五 elsewhere.
std::string fourDigitChunk(int c, bool isHighest) {
    const int a = c / 1000, b = c / 100 % 10, t = c / 10 % 10, o = c % 10;
    if (c == 0) return {};
    if (c >= 1000) {
        std::string out = digit(a) + "千";
        if (b >= 1) return out + digit(b) + "百" + tensAndOnes(t, o);
        if (t >= 1) return out + "零" + digit(t) + "十" + (o >= 1 ? digit(o) : "");
        return o >= 1 ? out + "零" + digit(o) : out;
    }
    if (c >= 100) return digit(b) + "百" + tensAndOnes(t, o);
    if (c >= 10) {
        const std::string tens = t == 1 && isHighest ? "十" : digit(t) + "十";
        return tens + (o >= 1 ? digit(o) : "");
    }
    return digit(o);
}

// Text that parseInt64 cannot read comes back unchanged, unlike in decimal, which then spells out
// the digits.
std::string intToHanzi(std::string_view text) {
    const auto value = parseInt64(text);
    return value ? cardinal(*value) : std::string(text);
}

struct Stage {
    platform::RegularExpression pattern;
    // From the match groups (0 the whole match, a group that took no part empty) to the text.
    std::function<std::string(const std::vector<std::string_view>&)> transform;
};

// An invalid pattern ends the process when the list is first built, so each pattern added to the
// pipeline must compile.
Stage stage(std::string_view pattern, std::function<std::string(const std::vector<std::string_view>&)> transform) {
    try {
        return Stage{platform::RegularExpression(pattern), std::move(transform)};
    } catch (const platform::RegularExpressionError&) {
        std::fprintf(stderr, "MandarinNumberNormalizer: invalid regex %.*s\n", static_cast<int>(pattern.size()), pattern.data());
        std::abort();
    }
}

// The order matters: a specific form has to come before any general one that would match part of
// it. The date stage takes 2024/5/1 before the fraction stage can claim 2024/5, times with seconds
// precede times without, and plain integers come last. The list is built once, on first use.
const std::vector<Stage>& pipeline() {
    using G = const std::vector<std::string_view>&;
    static const std::vector<Stage> stages = [] {
        std::vector<Stage> list;
        const auto date = [](G g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月" + intToHanzi(g[3]) + "日"; };
        list.push_back(stage("(\\d{4})年(\\d{1,2})月(\\d{1,2})[日号]", date));
        list.push_back(stage("(\\d{4})年(\\d{1,2})月", [](G g) { return digitString(g[1]) + "年" + intToHanzi(g[2]) + "月"; }));
        list.push_back(stage("(\\d{4})[-/](\\d{1,2})[-/](\\d{1,2})\\b", date));
        list.push_back(stage("(\\d{4})年", [](G g) { return digitString(g[1]) + "年"; }));
        list.push_back(stage("(\\d{1,2}):(\\d{2}):(\\d{2})", [](G g) {
            return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分" + intToHanzi(g[3]) + "秒";
        }));
        list.push_back(stage("(\\d{1,2}):(\\d{2})", [](G g) { return intToHanzi(g[1]) + "点" + intToHanzi(g[2]) + "分"; }));
        list.push_back(stage("[¥￥](\\d+(?:\\.\\d+)?)", [](G g) { return decimal(g[1]) + "元"; }));
        list.push_back(stage("\\$(\\d+(?:\\.\\d+)?)", [](G g) { return decimal(g[1]) + "美元"; }));
        list.push_back(stage("€(\\d+(?:\\.\\d+)?)", [](G g) { return decimal(g[1]) + "欧元"; }));
        list.push_back(stage("£(\\d+(?:\\.\\d+)?)", [](G g) { return decimal(g[1]) + "英镑"; }));
        list.push_back(stage("(\\d+(?:\\.\\d+)?)%", [](G g) { return "百分之" + decimal(g[1]); }));
        // The denominator is read first, as Mandarin says fractions.
        list.push_back(stage("(\\d+)/(\\d+)", [](G g) { return intToHanzi(g[2]) + "分之" + intToHanzi(g[1]); }));
        // Must precede the integer stage, which would otherwise read the two sides of 3.14 as
        // separate numbers and leave the point between them.
        list.push_back(stage("\\d+\\.\\d+", [](G g) { return decimal(g[0]); }));
        list.push_back(stage("\\d+", [](G g) { return intToHanzi(g[0]); }));
        return list;
    }();
    return stages;
}

std::string applyStage(const Stage& stage, std::string_view text) {
    return stage.pattern.replacingMatches(text, [&](const platform::RegexMatch& match) {
        std::vector<std::string_view> groups;
        // Groups that took no part still get an empty entry, so the indices used by the transforms
        // stay aligned with the pattern.
        for (std::size_t k = 0; k <= match.groupCount(); ++k) groups.push_back(match.text(k).value_or(std::string_view()));
        return stage.transform(groups);
    });
}

}  // namespace

std::string normalize(std::string_view text) {
    std::string current(text);
    for (const auto& stage : pipeline()) current = applyStage(stage, current);
    return current;
}

std::string cardinal(std::int64_t value) {
    if (value == 0) return "零";
    if (value < 0) {
        // The smallest value has no positive counterpart in 64 bits, so negating it would
        // overflow. Its digits are spelled out instead, with the minus sign cut off.
        if (value == std::numeric_limits<std::int64_t>::min()) return "负" + digitString(std::to_string(value).substr(1));
        return "负" + cardinal(-value);
    }
    std::vector<int> groups;
    for (auto rest = value; rest > 0; rest /= 10000) groups.push_back(static_cast<int>(rest % 10000));
    // Four units cover at most 16 digits; from 10000000000000000 upwards there is a fifth group,
    // and the number is read digit by digit.
    if (groups.size() > groupUnits.size()) return digitString(std::to_string(value));
    std::string out;
    // Goes from the highest group down. A group below 1000 after earlier output needs a 零 for its
    // missing leading digits: 10005 splits into 1 and 5 and gives 一万零五. Empty groups add neither
    // digits nor unit, so 100000005 becomes 一亿零五.
    for (std::size_t k = groups.size(); k-- > 0;) {
        const int group = groups[k];
        if (group == 0) continue;
        if (!out.empty() && group < 1000) out += "零";
        out += fourDigitChunk(group, out.empty());
        out += groupUnits[k];
    }
    return out;
}

std::string decimal(std::string_view text) {
    const auto readInteger = [](std::string_view part) {
        const auto value = parseInt64(part);
        return value ? cardinal(*value) : digitString(part);
    };
    const auto point = text.find('.');
    if (point == std::string_view::npos) return readInteger(text);
    std::string_view fraction = text.substr(point + 1);
    while (fraction.size() >= 2 && fraction.back() == '0') fraction.remove_suffix(1);
    const std::string integer = readInteger(text.substr(0, point));
    // Trailing zeros are already gone, so 3.50 reads 三点五, and 2.00, reduced to a fraction of 0,
    // reads just 二.
    if (fraction.empty() || fraction == "0") return integer;
    return integer + "点" + digitString(fraction);
}

// Reads character by character without units, so -2.5 becomes 负二点五. Characters that are neither a
// sign, a point nor a single digit are dropped.
std::string digitString(std::string_view text) {
    std::string out;
    for (const auto character : platform::graphemeClusters(text)) {
        if (character == "-") {
            out += "负";
        } else if (character == ".") {
            out += "点";
        } else {
            // A whole-number value from 0 to 9 in one scalar: digits of any script.
            const auto scalars = platform::toScalars(character);
            if (scalars.size() != 1) continue;
            const auto value = platform::numericValue(scalars.front());
            // The comparison with the truncated value rejects fractions such as ½, which lie in
            // the range but have no digit.
            if (value && *value >= 0 && *value <= 9 && *value == static_cast<int>(*value)) out += digit(static_cast<int>(*value));
        }
    }
    return out;
}

}  // namespace sonavel::MandarinNumberNormalizer
