/*
 * Runs the date and time recognisers over tables of spoken phrases and compares what they write.
 * Most cases go through expectWritten, which calls the recogniser once per text and compares
 * optionals, so a refusal is checked as strictly as a written form. The remaining checks call the
 * helpers for years, month names, days and time formatting directly. The cases share no state, so
 * rows can be added or moved freely.
 */
#include "textnorm/itn/en/date.hpp"
#include "textnorm/itn/en/time.hpp"

#include "reader-cases.hpp"

namespace textnorm::itn::en {
namespace {

using textnorm::testing::expectWritten;

// Context decides how a number is read. "twenty twenty" alone is refused, yet it is the year 2020
// after "first quarter of" or after a month and day. After a month, "five" is a day and "nineteen
// ninety" a year, while "fifty" fits neither and is refused. Month names keep the letters as
// spoken, so "MAY fifth" gives "MAY 5".
TEST(SpokenDate, EveryForm) {
    expectWritten(date::parse, {
        {"first quarter of twenty twenty", "Q1 2020"},
        {"second quarter of nineteen ninety", "Q2 1990"},
        {"fourth quarter of two thousand and five", "Q4 2005"},
        {"first quarter of", std::nullopt},
        {"five hundred b c", "500BC"},
        {"five hundred bc", "500BC"},
        {"twenty twenty a d", "2020AD"},
        {"forty four b c", "4004BC"},
        {"eighties", "80s"},
        {"nineteen eighties", "1980s"},
        {"twenty one twenties", "2120s"},
        {"the eighties", std::nullopt},
        {"the fifth of may", "5 may"},
        {"the fifth of May twenty twenty", "5 May 2020"},
        {"the twenty first of june", "21 june"},
        {"the fifth", std::nullopt},
        {"the fifth of mayday", std::nullopt},
        {"may fifth", "may 5"},
        {"May twenty first twenty twenty", "May 21 2020"},
        {"december twenty fifth twenty twenty", "december 25 2020"},
        {"june ten", "june 10"},
        {"march five", "march 5"},
        {"march nineteen ninety", "march 1990"},
        {"march fifty", std::nullopt},
        {"MAY fifth", "MAY 5"},
        {"nineteen eighty four", "1984"},
        {"twenty nineteen", "2019"},
        {"eleven fifty", "1150"},
        {"two thousand and five", "2005"},
        {"nineteen oh five", "1905"},
        {"twenty twenty", std::nullopt},
        {"twenty thirty", std::nullopt},
        {"five two", std::nullopt},
        {"ten twenty", std::nullopt},
        {"nineteen", std::nullopt},
    });
}

TEST(SpokenDate, YearNumbers) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> year;
    };
    // Two-part years are the first number times 100 plus the second: "eleven fifty" is 11 * 100 +
    // 50 = 1150, and "oh five" adds 5 to 1900. The last row has a valid start, but ten quintillion
    // does not fit a signed 64-bit integer, so the whole text must be refused.
    const Case cases[] = {
        {"nineteen eighty four", 1984}, {"nineteen oh five", 1905}, {"nineteen o five", 1905},
        {"twenty ten", 2010},          {"eleven fifty", 1150},     {"two thousand and five", 2005},
        {"two thousand and and five", 2005}, {"two thousand", 2000}, {"one thousand", 1000},
        {"one thousand six", 1006},    {"nineteen hundred", 1900}, {"five", std::nullopt},
        {"", std::nullopt},            {"ten thousand", std::nullopt},
        {"two thousand ten quintillion", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(date::parse_year_number(c.text), c.year);
    }
    EXPECT_EQ(date::parse_day_of_month("21st"), "21");
    EXPECT_EQ(date::find_month("may"), "may");
    // The lookup is case-sensitive, so a caller must pass lower case even though date::parse
    // itself accepts "May".
    EXPECT_EQ(date::find_month("May"), std::nullopt);
}

// "to" steps back an hour and subtracts the minutes from 60, and one o'clock wraps to twelve:
// "quarter to one" is 12:45. A closing phrase can settle an otherwise refused text: "ten thirty"
// is refused, but "ten thirty in the evening" is 10:30 p.m. Words in front of the time are
// likewise kept only when such a suffix follows.
TEST(SpokenTime, EveryPattern) {
    expectWritten(time::parse, {
        {"half past three", "03:30"},
        {"quarter past twelve", "12:15"},
        {"quarter to one", "12:45"},
        {"quarter to twelve", "11:45"},
        {"ten to five", "04:50"},
        {"twenty minutes to six", "05:40"},
        {"ten minutes to six", "05:50"},
        {"ten mins to six", "05:50"},
        {"seven oh five p m", "07:05 p.m."},
        {"five o'clock in the morning", "05:00 a.m."},
        {"five oclock", "05:00"},
        {"thirteen o'clock", "13:00"},
        {"seventy to five", "04:-10"},
        {"nine thirty A M", "09:30 A.M."},
        {"five pm g m t", "05:00 p.m. gmt"},
        {"five pm", "05:00 p.m."},
        {"five", std::nullopt},
        {"two thirty", "02:30"},
        {"ten thirty", std::nullopt},
        {"ten thirty in the evening", "10:30 p.m."},
        {"ten oh five", "10:05"},
        {"twelve fifteen", std::nullopt},
        {"twelve oh five", "12:05"},
        {"seven forty five p m", "07:45 p.m."},
        {"seven forty eleven p m", std::nullopt},
        {"nine est", "09:00 est"},
        {"nine EST", "09:00 EST"},
        {"NINE PM", "09:00 P.M."},
        {"nine PM", "09:00 P.M."},
        {"nine pm", "09:00 p.m."},
        {"meet at ten to five pm", "meet at 04:50 p.m."},
        {"Meet At ten to five pm", "Meet At 04:50 p.m."},
        {"meet at ten to five", std::nullopt},
        {"twenty five pm", std::nullopt},
    });
    // Hour and minute are padded to two digits. An empty period or zone leaves no stray space
    // behind, as the second check shows.
    EXPECT_EQ(time::format_time(7, 5, "p.m.", ""), "07:05 p.m.");
    EXPECT_EQ(time::format_time(10, 30, "", "est"), "10:30 est");
}

}  // namespace
}  // namespace textnorm::itn::en
