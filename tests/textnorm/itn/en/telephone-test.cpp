/*
 * Checks the recogniser for spoken digit strings: telephone numbers, dotted numbers, social
 * security numbers and codes of letters and digits. All of these go through the same parse, so a
 * change made for one form can alter what another one takes. The digit-run reader is also tested
 * by itself, and a separate test covers text whose byte length changes when it is lower-cased.
 */
#include "textnorm/itn/en/telephone.hpp"

#include "platform/unicode/unicode.hpp"
#include "reader-cases.hpp"

namespace textnorm::itn::en::telephone {
namespace {

using textnorm::testing::expectWritten;

// The number of digits picks the grouping: seven give 3-4, ten give 3-3-4, and eleven put one
// digit in front of that. After "plus" the first two digits are split off as a prefix and the rest
// is grouped by its own length, so 44 and 2079460958 become "+44 207-946-0958". Fewer than three
// digits are refused, with or without "plus".
TEST(SpokenTelephone, TelephoneNumbersGroupedByLength) {
    expectWritten(parse, {
        {"nine one one", "911"},
        {"five five five one two three four", "555-1234"},
        {"call me at five five five one two three four", "555-1234"},
        {"five five five one two three four five six seven", "555-123-4567"},
        {"one eight zero zero five five five zero one nine nine", "1 800-555-0199"},
        {"one two three four five six seven eight nine zero one two", "123 4567 8 9012"},
        {"one two three four five six seven eight nine zero one two three", "123 4567 89 0123"},
        {"one two three four five", "123-45"},
        {"one two three four five six seven eight", "123-45678"},
        {"plus four four two zero seven nine four six zero nine five eight", "+44 207-946-0958"},
        {"plus one five five five one two three four", "+15 551-234"},
        {"plus forty four two zero seven", "+44 207"},
        {"plus one two three", "+12 3"},
        {"one two", std::nullopt},
        {"plus one two", std::nullopt},
        {"one eight hundred five five five", std::nullopt},
        {"five five five, one two three four", std::nullopt},
        {"one point two", std::nullopt},
        {"the rtx forty ninety", "130"},
        {"hello there", std::nullopt},
    });
}

// "double" and "triple" repeat the digits of the next number word, so "double five triple seven"
// is 55 then 777, and "double twenty" is 2020. They need a number after them, or the whole text is
// refused.
TEST(SpokenTelephone, DigitRunReading) {
    expectWritten(parse_digit_sequence_with_double, {
        {"double five triple seven", "55777"},
        {"double twenty", "2020"},
        {"triple x", std::nullopt},
        {"five hundred", "5100"},
        {"twenty one", "21"},
        {"fifteen hundred", "1500"},
        {"call five five five", "555"},
        {"double", std::nullopt},
    });
}

// The words between two dots are read as one part, so "one ninety two" gives 192. A part that is
// not a number refuses the text, even when another part is one.
TEST(SpokenTelephone, DottedNumbers) {
    expectWritten(parse, {
        {"one nine two dot one six eight dot one dot one", "192.168.1.1"},
        {"one ninety two dot one sixty eight dot zero dot one", "192.168.0.1"},
        {"example dot com", std::nullopt},
        {"one dot com", std::nullopt},
    });
}

// "is" is added when it was not spoken and is not doubled when it was. Eight digits are too few
// and the text is refused.
TEST(SpokenTelephone, SocialSecurityNumbers) {
    expectWritten(parse, {
        {"ssn one two three four five six seven eight nine", "ssn is 123-45-6789"},
        {"SSN is one two three four five six seven eight nine", "SSN is 123-45-6789"},
        {"my SSN one two three four five six seven eight nine zero", "my SSN is 123-45-6789"},
        {"ssn one two three four five six seven eight", std::nullopt},
    });
}

// Lower-casing changes the byte length of the text in front of "ssn" ("\u212A" is three
// bytes, its lower case "k" one; "İ" two bytes, its lower case three): the SSN word is still
// the letters as written, and the result is valid UTF-8.
TEST(SpokenTelephone, SsnWordAfterTextWhoseLowerCaseChangesLength) {
    // The leading space separates the digits from the "SSN" put in front of them.
    const char* digits = " one two three four five six seven eight nine";
    // The prefixes shrink by 8 bytes, grow by 6, and shrink by 3 with both kinds mixed. An offset
    // found in the lower-cased text and used on the original would therefore miss the word in
    // either direction.
    for (std::string prefix : {"\u212A\u212A\u212A\u212A", "İİİİİİ", "İ\u212Aé\u212A"}) {
        SCOPED_TRACE(prefix);
        std::optional<std::string> written = parse(prefix + " SSN" + digits);
        // Reading an empty optional is undefined, so the test has to stop here if nothing was
        // written.
        ASSERT_TRUE(written);
        // A cut in the middle of a multi-byte character would leave invalid UTF-8.
        EXPECT_TRUE(platform::isValidUtf8(*written));
        EXPECT_TRUE(written->ends_with(" SSN is 123-45-6789")) << *written;
    }
    // Here the word touches the text in front, and the result gains a space between them. The
    // std::string is needed because two C strings cannot be joined with +.
    std::optional<std::string> glued = parse("İİİSsn" + std::string(digits));
    ASSERT_TRUE(glued);
    EXPECT_TRUE(platform::isValidUtf8(*glued));
    EXPECT_TRUE(glued->ends_with(" Ssn is 123-45-6789")) << *glued;
}

// Number words are joined as digits, not added: "forty ninety" is 4090. Some letter groups, such
// as "r t x", come out in capitals with a space before the number, while "a b c" stays in lower
// case.
TEST(SpokenTelephone, LetterAndNumberCodes) {
    expectWritten(parse, {
        {"r t x forty ninety", "RTX 4090"},
        {"g t x ten eighty", "GTX 1080"},
        {"u s b three", "USB 3"},
        {"a b c one two three", "abc 123"},
        {"one two three a b c", "123abc"},
        {"model x five", "model x5"},
        {"r t x twenty eighty", "RTX 2080"},
        {"a m d thirty two", "AMD 32"},
    });
}

}  // namespace
}  // namespace textnorm::itn::en::telephone
