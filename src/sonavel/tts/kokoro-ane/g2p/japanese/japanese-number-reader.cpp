/*
 * Turns a digit string into kana by looking up a small table of readings and composing them by
 * length. The entry point cleans the input and chooses between spelling out single digits and
 * reading a whole number, which goes to the routine for its length. Five to nine digits are split
 * so that the last four form one group, and both halves come back to the same short routines.
 * Those routines expect a non-zero first digit unless they deal with zeros themselves.
 */
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-number-reader.hpp"

#include <unordered_map>
#include <vector>

namespace sonavel::JapaneseNumberReader {
namespace {

const std::unordered_map<std::string_view, std::string_view>& table() {
    static const std::unordered_map<std::string_view, std::string_view> readings = {
        {".", "てん"},   {"0", "ゼロ"},      {"1", "いち"},      {"2", "に"},        {"3", "さん"},
        {"4", "よん"},   {"5", "ご"},        {"6", "ろく"},      {"7", "なな"},      {"8", "はち"},
        {"9", "きゅう"}, {"10", "じゅう"},   {"100", "ひゃく"},  {"1000", "せん"},   {"10000", "まん"},
        {"100000000", "おく"}, {"300", "さんびゃく"}, {"600", "ろっぴゃく"}, {"800", "はっぴゃく"},
        {"3000", "さんぜん"}, {"8000", "はっせん"},
        {"01000", "いっせん"},  // one thousand inside a larger number
    };
    return readings;
}

// A key the table lacks reads as nothing, so in a string of more than nine characters anything but
// a digit or "." drops out.
std::string reading(std::string_view key) {
    const auto found = table().find(key);
    return found == table().end() ? std::string() : std::string(found->second);
}

using Digits = std::string_view;  // ASCII digits, one byte each

// Each routine gives table readings separated by spaces; the spaces go at the very end.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
    return out;
}

std::string one(char d) { return reading(std::string_view(&d, 1)); }

// A one in the tens place is silent: 15 gives "じゅう ご" but 25 gives "に じゅう ご". A zero there leaves
// just the last digit, which four relies on for 1005.
std::string two(char a, char b) {
    if (a == '0') return one(b);
    if (a == '1') return b == '0' ? reading("10") : reading("10") + " " + one(b);
    if (b == '0') return one(a) + " " + reading("10");
    return one(a) + " " + reading("10") + " " + one(b);
}

// The first digit must not be '0', since the default case would read it aloud as ゼロ ひゃく.
std::string three(char a, char b, char c) {
    std::vector<std::string> parts;
    switch (a) {
        case '1': parts = {reading("100")}; break;
        case '3': parts = {reading("300")}; break;
        case '6': parts = {reading("600")}; break;
        case '8': parts = {reading("800")}; break;
        default: parts = {one(a), reading("100")}; break;
    }
    if (b == '0' && c == '0') return joined(parts);
    parts.push_back(b == '0' ? one(c) : two(b, c));
    return joined(parts);
}

std::string four(Digits digits, bool standalone) {
    if (digits == "0000") return {};
    while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
    // With its leading zeros gone the group is read by its true length: "0050" becomes "50" and
    // gives "ご じゅう".
    if (digits.size() == 3) return three(digits[0], digits[1], digits[2]);
    if (digits.size() == 2) return two(digits[0], digits[1]);
    if (digits.size() == 1) return one(digits[0]);
    if (digits.empty()) return {};
    const char a = digits[0], b = digits[1], c = digits[2], d = digits[3];
    std::vector<std::string> parts;
    switch (a) {
        // 1000 by itself is せん, while the low group of 11000 is いっせん.
        case '1': parts = {reading(standalone ? "1000" : "01000")}; break;
        case '3': parts = {reading("3000")}; break;
        case '8': parts = {reading("8000")}; break;
        default: parts = {one(a), reading("1000")}; break;
    }
    if (b == '0' && c == '0' && d == '0') return joined(parts);
    parts.push_back(b == '0' ? two(c, d) : three(b, c, d));
    return joined(parts);
}

std::string convert(Digits digits);

std::string longNumber(Digits digits) {
    const Digits high = digits.substr(0, digits.size() - 4);
    const Digits low = digits.substr(digits.size() - 4);
    std::vector<std::string> parts;
    switch (high.size()) {
        case 1: parts = {one(high[0]), reading("10000")}; break;
        case 2: parts = {two(high[0], high[1]), reading("10000")}; break;
        case 3: parts = {three(high[0], high[1], high[2]), reading("10000")}; break;
        case 4: parts = {four(high, false), reading("10000")}; break;
        // Nine digits leave five in high, the first counting hundred millions: 123456789 splits
        // into 1, 2345 and 6789.
        default:
            parts = {one(high[0]), reading("100000000"), four(high.substr(1), false)};
            // Without this test 100000000 would gain a まん after おく.
            if (high.substr(high.size() - 4) != "0000") parts.push_back(reading("10000"));
            break;
    }
    // A low group of "0000" adds an empty part; the space joined before it is removed in hiragana.
    parts.push_back(four(low, false));
    return joined(parts);
}

std::string convert(Digits digits) {
    switch (digits.size()) {
        case 0: return {};
        case 1: return one(digits[0]);
        case 2: return two(digits[0], digits[1]);
        case 3: return three(digits[0], digits[1], digits[2]);
        case 4: return four(digits, true);
        default: return longNumber(digits);
    }
}

}  // namespace

std::string hiragana(std::string_view number) {
    std::string digits;
    for (char c : number) {
        if (c != ',') digits += c;
    }
    if (digits.empty()) return {};
    if (digits.size() > 9) {
        std::string out;
        for (char c : digits) out += one(c);
        return out;
    }
    Digits rest = digits;
    while (rest.size() > 1 && rest.front() == '0') rest.remove_prefix(1);
    std::string out;
    for (char c : convert(rest)) {
        if (c != ' ') out += c;
    }
    return out;
}

}  // namespace sonavel::JapaneseNumberReader
