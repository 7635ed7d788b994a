/*
 * Reads a spoken clock time by peeling it from the end: first the zone, then the meridiem, then
 * the hour and minute in what is left. Parts carries the result of each step to the next, and its
 * body is a view into the lower-case copy held by parse. Fixed phrases such as "half past" are
 * tried before the plain reading of hour and minute words. A zone or meridiem also makes the later
 * steps accept shorter or less certain texts.
 */
#include "textnorm/itn/en/time.hpp"

#include "textnorm/itn/en/cardinal.hpp"
#include "textnorm/itn/en/number-digits.hpp"
#include "textnorm/lib/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace textnorm::itn::en::time {
namespace {

using Words = std::vector<std::string_view>;

std::optional<std::int64_t> number(std::string_view words) { return asInt64(cardinal::words_to_number(words)); }

// "to" phrases count back from the named hour, and on a twelve-hour clock the hour before 1 is 12.
std::int64_t hourBefore(std::int64_t h) { return h == 1 ? 12 : h - 1; }

struct Parts {
    // A view into the lowered string in parse, which has to outlive this struct.
    std::string_view body;  // lower-case
    std::string meridiem;
    std::string zone;
    // True when a zone or meridiem was found, which is the evidence that a doubtful text is a
    // time.
    bool marked() const { return !meridiem.empty() || !zone.empty(); }
};

void takeZone(std::string_view t, std::string_view lower, Parts& parts) {
    static constexpr std::string_view zones[] = {"g m t", "gmt", "e s t", "est", "p s t", "pst",
                                                 "c s t", "cst", "m s t", "mst"};
    // Set before the search, so the body is valid also when no zone is found.
    parts.body = lower;
    for (std::string_view zone : zones) {
        if (!lower.ends_with(zone)) continue;
        std::string written(text::writtenSlice(t, lower, lower.size() - zone.size(), zone.size()));
        // The zone keeps the case it was given in and loses its spaces: "P S T" is "PST" and "p s
        // t" is "pst".
        std::erase(written, ' ');
        parts.zone = written;
        parts.body = text::trim(lower.substr(0, lower.size() - zone.size()));
        return;
    }
}

void takeMeridiem(std::string_view t, std::string_view lower, Parts& parts) {
    struct Suffix {
        std::string_view text;
        std::string_view lowerForm;
        std::string_view upperForm;
    };
    static constexpr Suffix suffixes[] = {
        {" a m", "a.m.", "A.M."}, {" am", "a.m.", "A.M."}, {" p m", "p.m.", "P.M."}, {" pm", "p.m.", "P.M."},
        {" in the morning", "a.m.", "a.m."}, {" in the afternoon", "p.m.", "p.m."}, {" in the evening", "p.m.", "p.m."},
    };
    // The body is trimmed and the suffixes start with a space, so a match leaves some text before
    // it.
    if (parts.body.size() <= 3) return;
    for (const Suffix& suffix : suffixes) {
        if (!parts.body.ends_with(suffix.text)) continue;
        // The body is a prefix of lower, so its end is a place in lower too.
        std::size_t end = parts.body.size() + static_cast<std::size_t>(parts.body.data() - lower.data());
        std::string_view written = text::writtenSlice(t, lower, end - suffix.text.size(), suffix.text.size());
        // Capitals are used only if the suffix was given without a lower-case letter: "P M" is
        // "P.M.", but "Pm" is "p.m.". The phrases with "in the" have the same form in both
        // columns.
        bool anyLowerCase = std::any_of(written.begin(), written.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        parts.meridiem = anyLowerCase ? suffix.lowerForm : suffix.upperForm;
        parts.body = text::trim(parts.body.substr(0, parts.body.size() - suffix.text.size()));
        return;
    }
}

// Reads an hour word followed by its minutes. Texts of four or more words leave m empty and give
// nothing.
std::optional<std::string> fromWords(const Parts& parts) {
    Words words = text::splitWhitespace(parts.body);
    if (words.empty()) return std::nullopt;
    if (words.size() == 1) {
        // One number alone could be anything, so it needs a mark: "five p m" is "05:00 p.m.",
        // while "five" gives nothing.
        if (!parts.marked()) return std::nullopt;
        std::optional<std::int64_t> hour = number(words[0]);
        if (!hour || *hour < 1 || *hour > 24) return std::nullopt;
        return format_time(*hour, 0, parts.meridiem, parts.zone);
    }
    static constexpr std::string_view hours[] = {"one", "two", "three", "four", "five", "six",
                                                 "seven", "eight", "nine", "ten", "eleven", "twelve"};
    auto hourWord = std::find(std::begin(hours), std::end(hours), words[0]);
    if (hourWord == std::end(hours)) return std::nullopt;
    // The table is in order, so the index plus one is the hour: "seven" is at index 6.
    std::int64_t h = hourWord - std::begin(hours) + 1;
    std::optional<std::int64_t> m;
    if (words.size() == 2) {
        m = number(words[1]);
        if (m && *m >= 60) m.reset();
    } else if (words.size() == 3 && (words[1] == "o" || words[1] == "oh")) {
        m = number(words[2]);
        if (m && *m >= 10) m.reset();
    } else if (words.size() == 3) {
        static constexpr std::string_view minuteTens[] = {"twenty", "thirty", "forty", "fifty"};
        std::optional<char> unit = cardinal::single_digit_char(words[2]);
        bool tens = std::find(std::begin(minuteTens), std::end(minuteTens), words[1]) != std::end(minuteTens);
        // The last word has to be a digit from 1 to 9, so "seven thirty five" is 07:35 but "seven
        // thirty oh" is refused.
        if (tens && unit && *unit != '0' && words[2] != "o" && words[2] != "oh") {
            m = number(text::join(words, 1, 3));
            if (m && *m > 59) m.reset();
        }
    }
    if (!m) return std::nullopt;
    // "twelve fifty" may as well be a plain number, so it needs a mark. "ten oh five" passes
    // without one, because its minute is below 10.
    if (!parts.marked() && h >= 10 && *m > 9) return std::nullopt;
    return format_time(h, *m, parts.meridiem, parts.zone);
}

// Tries the phrases from the most specific to the least. A phrase whose hour can't be read does
// not end the search; the later ones still get their turn.
std::optional<std::string> fromPatterns(std::string_view t, const Parts& parts) {
    std::string_view body = parts.body;
    auto timeOf = [&](std::optional<std::int64_t> hour, std::int64_t minute) -> std::optional<std::string> {
        if (!hour) return std::nullopt;
        return format_time(*hour, minute, parts.meridiem, parts.zone);
    };
    if (body.starts_with("quarter past "))
        if (auto time = timeOf(number(body.substr(13)), 15)) return time;
    if (body.starts_with("half past "))
        if (auto time = timeOf(number(body.substr(10)), 30)) return time;
    for (std::string_view clock : {" o'clock", " oclock"})
        if (body.ends_with(clock))
            if (auto time = timeOf(number(body.substr(0, body.size() - clock.size())), 0)) return time;

    bool skipToPattern = false;
    if (body.starts_with("quarter to ")) {
        std::optional<std::int64_t> h = number(body.substr(11));
        // "quarter to three" is 45 minutes into the hour before, 02:45.
        if (h) return format_time(hourBefore(*h), 45, parts.meridiem, parts.zone);
        // The general search below would match the same " to " again, so it is passed over.
        skipToPattern = true;
    }
    std::size_t to = body.find(" to ");
    // With two " to " it would be unclear which one parts minute and hour, so only a single one is
    // accepted.
    if (!skipToPattern && to != std::string_view::npos && body.find(" to ", to + 1) == std::string_view::npos) {
        std::string_view a = body.substr(0, to);
        for (std::string_view suffix : {" min", " mins", " minute", " minutes"}) a = text::stripSuffixRepeatedly(a, suffix);
        std::optional<std::int64_t> h = number(body.substr(to + 4));
        if (h) {
            std::int64_t hour = hourBefore(*h);
            // "ten minutes to five" leaves a as "ten", so the result is hour 4 and minute 60 - 10
            // = 50.
            if (std::optional<std::int64_t> m = number(a)) return format_time(hour, 60 - *m, parts.meridiem, parts.zone);
            Words aWords = text::splitWhitespace(a);
            // Here the words before " to " are not a number as a whole, so only the last is taken
            // as the minute and the rest is kept as lead text: "meet at ten to five p m" is "meet
            // at 04:50 p.m.". This needs a mark, since " to " is common in ordinary sentences.
            if (parts.marked() && aWords.size() > 1) {
                std::optional<std::int64_t> m = number(aWords.back());
                if (m && *m >= 1 && *m <= 59 && *h >= 1 && *h <= 24) {
                    // The words before the minute as written: the body starts where t does.
                    Words written = text::splitWhitespace(t);
                    std::size_t lead = aWords.size() - 1;
                    if (written.size() >= lead)
                        return text::join(written, 0, lead) + " " + format_time(hour, 60 - *m, parts.meridiem, parts.zone);
                }
            }
        }
    }
    return fromWords(parts);
}

}  // namespace

std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view meridiem, std::string_view zone) {
    std::string out = fmt::format("{:02}:{:02}", hour, minute);
    if (!meridiem.empty()) (out += ' ') += meridiem;
    if (!zone.empty()) (out += ' ') += zone;
    return out;
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    std::string lowered = text::lower(t);
    Parts parts;
    // The zone goes first: it sets the body that takeMeridiem reads, and it is spoken after the
    // meridiem, which ends the body only once the zone is gone.
    takeZone(t, lowered, parts);
    takeMeridiem(t, lowered, parts);
    return fromPatterns(t, parts);
}

}  // namespace textnorm::itn::en::time
