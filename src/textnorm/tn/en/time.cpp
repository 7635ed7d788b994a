/*
 * Reads clock times aloud by taking the text apart from its end. parse lowers the case, strips a
 * time zone, then a meridiem, and reads what is left as the clock. A clock with a colon stands on
 * its own, while a bare hour or one with a period needs a meridiem. The two strippers shorten the
 * view they are given, so the zone has to go first.
 */
#include "textnorm/tn/en/time.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/number-words.hpp"

#include <utility>
#include <vector>

namespace textnorm::tn::en::time {
namespace {

std::string words(std::uint32_t n) { return number_to_words(n); }

// Expects small letters. A match is cut off the end of text and its spoken form returned;
// otherwise text stays as it was and the result is empty. The returned view points into the static
// tables, so it outlives the input.
std::string_view takeZone(std::string_view& text) {
    static constexpr std::pair<std::string_view, std::string_view> dotted[] = {
        {"e.s.t", "EST"}, {"p.s.t", "PST"}, {"c.s.t", "CST"}, {"m.s.t", "MST"}, {"g.m.t", "GMT"}, {"u.t.c", "UTC"}};
    static constexpr std::pair<std::string_view, std::string_view> plain[] = {
        {"est", "EST"}, {"pst", "PST"}, {"cst", "CST"}, {"mst", "MST"}, {"gmt", "GMT"}, {"utc", "UTC"}};
    if (text.size() > 4)
        for (auto [written, spoken] : dotted)
            if (text.ends_with(written)) {
                text.remove_suffix(5);
                return spoken;
            }
    if (text.size() >= 3)
        for (auto [written, spoken] : plain)
            if (text.ends_with(written)) {
                text.remove_suffix(3);
                return spoken;
            }
    return {};
}

std::string_view takeMeridiem(std::string_view& text) {
    struct Form {
        std::string_view written;
        std::size_t minimum;
        std::string_view spoken;
    };
    static constexpr Form forms[] = {{"a.m.", 4, "AM"}, {"p.m.", 4, "PM"}, {"a.m", 3, "AM"},
                                     {"p.m", 3, "PM"},  {"am", 2, "AM"},   {"pm", 2, "PM"}};
    for (const Form& form : forms) {
        if (text.size() < form.minimum || !text.ends_with(form.written)) continue;
        text.remove_suffix(form.written.size());
        return form.spoken;
    }
    return {};
}

// Two fields are a time of day, three are read as a duration: "1:02:03" is "one hour two minutes
// and three seconds". Hours stop at 23, minutes and seconds at 59, and any other count of fields
// gives none.
std::optional<std::string> colonTime(std::string_view clock, bool hasMeridiem) {
    std::vector<std::uint32_t> fields;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = clock.find(':', start);
        // For the last field the length is npos, which substr takes as "to the end". An empty
        // field, as in "3:", fails in parse_u32.
        std::optional<std::uint32_t> value = parse_u32(clock.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (!value) return std::nullopt;
        fields.push_back(*value);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (fields.size() == 2) {
        if (fields[0] > 23 || fields[1] > 59) return std::nullopt;
        // A meridiem takes the place of "o'clock": "3:00" is "three o'clock", "3:00 pm" is "three
        // PM".
        return spell_hour_minute(fields[0], fields[1], !hasMeridiem);
    }
    if (fields.size() == 3) {
        if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59) return std::nullopt;
        auto unit = [](std::uint32_t n, std::string_view name) { return std::string(name) + (n == 1 ? "" : "s"); };
        return words(fields[0]) + " " + unit(fields[0], "hour") + " " + words(fields[1]) + " " + unit(fields[1], "minute") +
               " and " + words(fields[2]) + " " + unit(fields[2], "second");
    }
    return std::nullopt;
}

}  // namespace

// Parsing in 128 bits first lets the range test see values above 4294967295 instead of a wrapped
// one.
std::optional<std::uint32_t> parse_u32(std::string_view input) {
    std::optional<text::UInt128> value = parse_uint128(text::trim(input));
    if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool sayOClock) {
    if (minute == 0) return words(hour) + (sayOClock ? " o'clock" : "");
    // "3:05" is "three oh five"; without the "oh" it would sound like two loose numbers.
    if (minute < 10) return words(hour) + " oh " + words(minute);
    return words(hour) + " " + words(minute);
}

std::optional<std::string> parse(std::string_view input) {
    std::string lowered = text::lower(text::trim(input));
    // The views below look into lowered, which must stay alive and unchanged until the reading is
    // built.
    std::string_view rest = lowered;
    std::string_view zone = takeZone(rest);
    // "3:30 pm est" is now "3:30 pm " and the trailing space would keep takeMeridiem from
    // matching.
    rest = text::trimEnd(rest);
    std::string_view meridiem = takeMeridiem(rest);
    std::string_view clock = text::trim(rest);

    std::optional<std::string> reading;
    if (clock.find(':') != std::string_view::npos) {
        reading = colonTime(clock, !meridiem.empty());
    } else if (!meridiem.empty()) {
        // "3.30 pm" is "three thirty PM"; "3.30" without a meridiem never gets here and gives
        // none.
        if (std::size_t point = clock.find('.'); point != std::string_view::npos) {
            std::optional<std::uint32_t> hour = parse_u32(clock.substr(0, point));
            std::optional<std::uint32_t> minute = parse_u32(clock.substr(point + 1));
            if (hour && minute && *hour <= 23 && *minute <= 59) reading = spell_hour_minute(*hour, *minute, false);
        } else if (std::optional<std::uint32_t> hour = parse_u32(clock); hour && *hour <= 23) {
            reading = words(*hour);
        }
    }
    if (!reading) return std::nullopt;
    if (!meridiem.empty()) (*reading += ' ') += meridiem;
    if (!zone.empty()) (*reading += ' ') += zone;
    return reading;
}

}  // namespace textnorm::tn::en::time
