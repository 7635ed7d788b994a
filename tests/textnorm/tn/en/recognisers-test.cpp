#include "textnorm/tn/en/address.hpp"
#include "textnorm/tn/en/date.hpp"
#include "textnorm/tn/en/decimal.hpp"
#include "textnorm/tn/en/fraction.hpp"
#include "textnorm/tn/en/ordinal.hpp"
#include "textnorm/tn/en/telephone.hpp"
#include "textnorm/tn/en/time.hpp"
#include "textnorm/tn/en/whitelist.hpp"

#include "../../itn/en/reader-cases.hpp"

namespace textnorm::tn::en {
namespace {

using textnorm::testing::expectWritten;

TEST(WrittenDecimal, PointsAndScales) {
    expectWritten(decimal::parse, {
        {"3.14", "three point one four"},
        {"0.05", "zero point zero five"},
        {".5", "point five"},
        {"-.5", "minus point five"},
        {"-2.5", "minus two point five"},
        {"1.5 billion", "one point five billion"},
        {"1.5billion", "one point five billion"},
        {"2 thousand", "two thousand"},
        {"-3 million", "minus three million"},
        {"5 K", "five K"},
        {"1.5 M", "one point five M"},
        {"5K", std::nullopt},
        {"1.5M", std::nullopt},
        {"42", std::nullopt},
        {"5.", std::nullopt},
        {"+1.5", std::nullopt},
        {"1,000.5", std::nullopt},
        {"1.2.3", std::nullopt},
        {"billion", std::nullopt},
        {"99999999999999999999.5", std::nullopt},
    });
}

TEST(WrittenOrdinal, SuffixesAndOrdinalWords) {
    expectWritten(ordinal::parse, {
        {"1st", "first"},
        {"2nd", "second"},
        {"3rd", "third"},
        {"4th", "fourth"},
        {"11th", "eleventh"},
        {"12th", "twelfth"},
        {"13th", "thirteenth"},
        {"21st", "twenty first"},
        {"102nd", "one hundred second"},
        {"111th", "one hundred eleventh"},
        {"1,000th", "one thousandth"},
        {"0th", "zeroth"},
        {"3th", "three th"},
        {"21th", "twenty one th"},
        {"112nd", "one one two nd"},
        {"101th", "one zero one th"},
        {"1ST", std::nullopt},
        {"th", std::nullopt},
        {"x1st", std::nullopt},
        {"99999999999999999999th", std::nullopt},
    });
    EXPECT_EQ(ordinal::cardinal_to_ordinal("one quintillion"), "one quintillionth");
    EXPECT_EQ(ordinal::cardinal_to_ordinal("one hundred"), "one hundredth");
    EXPECT_EQ(ordinal::number_to_ordinal_words(14), "fourteenth");
    EXPECT_EQ(ordinal::number_to_ordinal_words(21), "twenty first");
}

TEST(WrittenFraction, SimpleAndMixed) {
    expectWritten(fraction::parse, {
        {"1/2", "one half"},
        {"3/4", "three quarters"},
        {"1/4", "one quarter"},
        {"2/3", "two thirds"},
        {"5/8", "five eighths"},
        {"1/10", "one tenth"},
        {"7/1", "seven over one"},
        {"1 / 2", "one half"},
        {"1 1/2", "one and a half"},
        {"1 1/4", "one and one quarter"},
        {"3 2/3", "three and two thirds"},
        {"2 3/4", "two and three quarters"},
        {"1/3rd", "one third"},
        {"5/8TH", "five eighths"},
        {"a/b", std::nullopt},
        {"one 1/2", std::nullopt},
        {"1/é2", std::nullopt},
        {"1/2é", std::nullopt},
    });
}

TEST(WrittenDate, EveryKind) {
    expectWritten(date::parse, {
        {"January 5", "january fifth"},
        {"Jan. 5th", "january fifth"},
        {"5 January", "the fifth of january"},
        {"January 5, 2024", "january fifth, twenty twenty four"},
        {"5 January 2024", "the fifth of january twenty twenty four"},
        {"5-Mar-2024", "the fifth of march twenty twenty four"},
        {"Sept 21", "september twenty first"},
        {"the 5th March", "the fifth of march"},
        {"March 2024", std::nullopt},
        {"January 32", std::nullopt},
        {"the January 5", std::nullopt},
        {"5th of March", std::nullopt},
        {"12/25/2024", "december twenty fifth twenty twenty four"},
        {"25/12/2024", "the twenty fifth of december twenty twenty four"},
        {"2024-12-25", "december twenty fifth twenty twenty four"},
        {"12.25.2024", "december twenty fifth twenty twenty four"},
        {"1/5/05", "january fifth zero five"},
        {"Jan/5/24", "january fifth twenty four"},
        {"2/31/2024", "february thirty first twenty twenty four"},
        {"13/13/2024", std::nullopt},
        {"0/5/2024", std::nullopt},
        {"1/5/123", std::nullopt},
        {"1990s", "nineteen nineties"},
        {"1980 s", "nineteen eighties"},
        {"1900s", "nineteen hundreds"},
        {"2000s", "two thousands"},
        {"2010s", "twenty tens"},
        {"80s", "eighties"},
        {"'80s", "eighties"},
        {"10s", "tens"},
        {"00s", std::nullopt},
        {"1985s", std::nullopt},
        {"1Q2024", "the first quarter of twenty twenty four"},
        {"1Q 2024", "the first quarter of twenty twenty four"},
        {"3q24", "the third quarter of twenty four"},
        {"5Q2024", std::nullopt},
        {"500 BC", "five hundred BC"},
        {"1066 a.d.", "ten sixty six AD"},
        {"1905", "nineteen oh five"},
        {"2010", "twenty ten"},
        {"2099", "twenty ninety nine"},
        {"1984", "nineteen eighty four"},
        {"2005", "two thousand five"},
        {"2000", std::nullopt},
        {"1900", std::nullopt},
        {"999", std::nullopt},
    });
    struct Year {
        std::uint32_t y;
        const char* spoken;
    };
    const Year years[] = {{0, "zero"},         {7, "seven"},         {100, "one hundred"},  {500, "five hundred"},
                          {866, "eight sixty six"}, {805, "eight oh five"}, {3000, "three thousand"},
                          {2100, "twenty one hundred"}, {12345, "one hundred twenty three forty five"}};
    for (const Year& year : years) EXPECT_EQ(date::verbalize_year(year.y), year.spoken) << year.y;
}

TEST(WrittenTime, ClockTimes) {
    expectWritten(time::parse, {
        {"10:30", "ten thirty"},
        {"10:05", "ten oh five"},
        {"3:00", "three o'clock"},
        {"0:00", "zero o'clock"},
        {"15:45", "fifteen forty five"},
        {"23:59", "twenty three fifty nine"},
        {"3:00 pm", "three PM"},
        {"3:00PM", "three PM"},
        {"3:30 p.m.", "three thirty PM"},
        {"11.05 a.m.", "eleven oh five AM"},
        {"5 pm", "five PM"},
        {"5pm", "five PM"},
        {"5 P.M.", "five PM"},
        {"3:30 PM EST", "three thirty PM EST"},
        {"3:30pm e.s.t", "three thirty PM EST"},
        {"10:30 utc", "ten thirty UTC"},
        {"10:30est", "ten thirty EST"},
        {"9am gmt", "nine AM GMT"},
        {"12:30:45", "twelve hours thirty minutes and forty five seconds"},
        {"1:01:01", "one hour one minute and one second"},
        {"15:30 pm", "fifteen thirty PM"},
        {"13pm", "thirteen PM"},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {"10:30:60", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"10:", std::nullopt},
        {":30", std::nullopt},
        {"10:3a", std::nullopt},
        {"5.30", std::nullopt},
        {"5", std::nullopt},
        {"25pm", std::nullopt},
        {"est", std::nullopt},
        {"10:30 est.", std::nullopt},
    });
}

TEST(WrittenTelephone, GroupsAndLetteredNumbers) {
    const char* spoken = "five five five, one two three, four five six seven";
    expectWritten(telephone::parse, {
        {"(555) 123-4567", spoken},
        {"555-123-4567", spoken},
        {"555.123.4567", spoken},
        {"+1 555 123 4567", "plus one, five five five, one two three, four five six seven"},
        {"+44 20 7946 0958", "plus four four, two zero, seven nine four six, zero nine five eight"},
        {"555-1234", "five five five, one two three four"},
        {"1-800-CALL-NOW", "one, eight hundred, CALL NOW"},
        {"800-555-HELP", "eight hundred, five hundred fifty five, HELP"},
        {"5551234567", std::nullopt},
        {"+15551234567", std::nullopt},
        {"123-456", std::nullopt},
        {"555-123-4567 x12", std::nullopt},
        {"1-800-call-now", std::nullopt},
    });
    EXPECT_EQ(telephone::split_phone_groups("1+555 (12)"), (std::vector<std::string>{"1555", "12"}));
}

TEST(WrittenSerial, CodesAndIdentifiers) {
    expectWritten(serial::parse, {
        {"A1B2", "A one B two"},
        {"X5", "X five"},
        {"MP3", "MP three"},
        {"3D", "three D"},
        {"Z380", "Z three eight zero"},
        {"F100", "F one hundred"},
        {"B12", "B twelve"},
        {"X787", "X seven eight seven"},
        {"COVID-19", "COVID-nineteen"},
        {"ABC-0042", "ABC-zero zero four two"},
        {"12-34-56", "twelve-thirty four-fifty six"},
        {"2024", "two thousand twenty four"},
        {"12345", "one two three four five"},
        {"#1", "hash one"},
        {"5%", "five percent"},
        {"€5", "euro five"},
        {"24/7", "twenty four/seven"},
        {"100/h", "one hundred per H"},
        {"A1", std::nullopt},
        {"AB2", std::nullopt},
        {"A3", "A three"},
        {"ABC", std::nullopt},
        {"A 1", std::nullopt},
        {"B1.2", std::nullopt},
    });
}

TEST(WrittenAddress, StreetAddresses) {
    expectWritten(address::parse, {
        {"123 Main St", "one twenty three Main Street"},
        {"1005 Park Pl", "ten zero five Park Place"},
        {"42 N 5th Ave", "forty two North fifth Avenue"},
        {"1600 Elm Blvd", "sixteen hundred Elm Boulevard"},
        {"7 Oak LN", "seven Oak Lane"},
        {"123 St", "one twenty three Street"},
        {"305 NE Pine Rd", "three zero five Northeast Pine Road"},
        {"123 Main St, Springfield, IL 62704",
         "one twenty three Main Street, Springfield, Illinois six two seven zero four"},
        {"9 Elm St, Omaha, NE 68102", "nine Elm Street, Omaha, Nebraska six eight one zero two"},
        {"55 Lake Dr, Apt 4", "fifty five Lake Drive, Apt 4"},
        {"123 Main Street", std::nullopt},
        {"123 Main St.", std::nullopt},
        {"Main St", std::nullopt},
        {"12a Main St", std::nullopt},
        {"123 Main St NW", std::nullopt},
        {"123 Main, St", std::nullopt},
        {"123 N", std::nullopt},
    });
}

TEST(WrittenWhitelist, AbbreviationsAndInitials) {
    expectWritten(whitelist::parse, {
        {"Dr.", "doctor"},
        {"Dr", "doctor"},
        {"dr.", std::nullopt},
        {"  e.g.  ", "for example"},
        {"401(k)", "four oh one k"},
        {"tv", "TV"},
        {"TV", std::nullopt},
        {"St.", "saint"},
        {"U.S.", "US"},
        {"U.S.A.", "USA"},
        {"J. R. R.", "JRR"},
        {"A.", std::nullopt},
        {"u.s.", std::nullopt},
        {"U.SA.", std::nullopt},
        {"US", std::nullopt},
    });
}

}  // namespace
}  // namespace textnorm::tn::en
