/*
 * Pins down the spoken form the normaliser gives a text, mostly through tables of inputs and
 * expected outputs. Most tables run the whole normaliser, where a pass over characters comes
 * before a pass over words, so an expected string can show the work of both; one small table runs
 * the word rewriter alone. The prompt preparation is checked for its text and its frame count. The
 * last two tests check the data the passes rest on: the letter folds, rebuilt here from Unicode
 * decompositions, and the list of top-level domains.
 */
#include "sonavel/tts/pocket-tts/phonon/phonon-text-normalizer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-char-tables.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-text-rewriter.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-top-level-domains.hpp"

namespace sonavel {
namespace {

struct Case {
    const char* input;
    const char* expected;
};

// Takes a plain function pointer, so a table can be run through either wrapper below. The trace
// names the input, because a failure would otherwise show just the two outputs.
void expectAll(const std::vector<Case>& cases, std::string (*run)(const std::string&)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(run(c.input), c.expected);
    }
}

std::string normalized(const std::string& text) { return PhononTextNormalizer::normalize(std::string_view(text)); }

// Skips the character pass. The rewriter works on code points, so the UTF-8 text is converted on
// the way in and back on the way out.
std::string rewritten(const std::string& text) {
    return platform::fromScalars(PhononTextRewriter::rewriteText(platform::toScalars(text)));
}

// The word rules run on these inputs too. A change there can break a row here, such as "(a+b)²",
// where the brackets turn into commas and the plus sign into a word.
TEST(PhononTextNormalizer, CharacterPass) {
    // Star runs count the empty stars as places: "★★☆½" is two and a half out of 2 + 1 + 1 = 4. A
    // half star ends its run, so in "★★★½☆" the last star is a rating of its own. Without an empty
    // star there is no "out of". A currency sign binds to the number after it first, which is why
    // "5 €5" gives "5 5 euros".
    expectAll({
        {"", ""},
        {" \t\n ", ""},
        {"It’s ‘fine’ — really…", "It's 'fine' really."},
        {"Hello , world", "Hello, world"},
        {"Yes!.", "Yes."},
        {"(see above).", ", see above."},
        // stars and half stars
        {"Rated ★★★☆☆", "Rated 3 out of 5 stars"},
        {"★★★", "3 stars"},
        {"★", "1 stars"},
        {"☆", "0 out of 1 stars"},
        {"★☆☆☆☆", "1 out of 5 stars"},
        {"★★★½", "3 point 5 stars"},
        {"★★☆½", "2 point 5 out of 4 stars"},
        {"★★★½☆", "3 point 5 stars 0 out of 1 stars"},
        // powers, subscripts, Greek and signs
        {"x² + y³ = r²", "x squared plus y cubed equals r squared"},
        {"10⁻³", "10 to the power of minus 3"},
        {"² items", "2 items"},
        {"(a+b)²", ", a plus b, squared"},
        {"H₂O", "H2O"},
        {"α β Ω ς", "alpha beta omega sigma"},
        {"5×3 ≠ 16", "5 times 3 is not equal to 16"},
        {"±2", "plus or minus 2"},
        {"a==b", "a equals equals b"},
        // degrees and the number sign
        {"It's 25°C outside", "It's 25 degrees Celsius outside"},
        {"1°F", "1 degree Fahrenheit"},
        {"21°", "21 degrees"},
        {"11°", "11 degrees"},
        {"20°c", "20 degrees c"},
        {"30°Cx", "30 degrees Cx"},
        {"N° 5", "Number 5"},
        {"n.º 12", "number 12"},
        {"Temp: 20°C", "Temp, 20 degrees Celsius"},
        {"10:30", "10:30"},
        {"f(x)", "f, x,"},
        {"a; b", "a, b"},
        // pictographs, stars, about
        {"I ❤️ NY", "I love NY"},
        {"😀 hi 🚀there", "hi there"},
        {"~5 km", "about 5 km"},
        {"a ~ b", "a ~ b"},
        {"*67", "star 67"},
        {"5*3", "5 3"},
        {"call *67 now", "call star 67 now"},
        {"• one → two", "one two"},
        // currency gluing and folding
        {"Ça coûte 5 €.", "Ça coûte 5 euros."},
        {"5 €5", "5 5 euros"},
        {"Smörgåsbord", "Smörgåsbord"},
        {"Ðorđe", "Ðorđe"},
        {"Chloë", "Chloë"},
        {"Ăn", "An"},
        {"Ìsola ÿes Șerban ṭ", "Isola yes Serban t"},
        {"Søren Łódź", "Søren Łódz"},
        // closing quotes
        {"He said \"go\"\"\"", "He said \"go"},
        {"'It's fine.'", "'It's fine."},
        {"rock 'n'", "rock 'n'"},
    }, normalized);
}

// The order of rows within a group carries no state, but neighbours inside one input matter: "1 2
// 3" is read as a digit run with commas, while "555 1234" is read as two numbers.
TEST(PhononTextNormalizer, WordPassThroughTheWholeNormaliser) {
    // Close pairs mark where a rule stops. "12-25-2024" is kept as a date, but "13-13-2024" has no
    // month 13 and falls to dashed digits, where groups of four are spelled out. 2099 stays whole
    // and 2100 becomes "2 thousand 100". Two decimals give cents, as in "$5.50", while "$5.5" is
    // read with "point". "notes.txt" stays whole because TXT is not a top-level domain, whereas
    // "readme.md" is spoken as an address; "it.Now" stays whole although NOW is in the list.
    expectAll({
        // abbreviations and elongations
        {"Jan.", "January"},
        {"Jan.,", "Jan,"},
        {"Sgt Pepper vs. Dr. Who", "Sergeant Pepper versus Dr. Who"},
        {"w/o JAN.", "without JAN."},
        {"Lt Col Smith", "Lieutenant Colonel Smith"},
        {"Lt Col.", "Lieutenant Colonel."},
        {"Lt. Col.", "Lieutenant Colonel"},
        {"Sooo nooo! Heyyy Ahhh, Whooaaa", "So no! Hey Ah, Whooa"},
        {"yesss good BOOO", "yesss good BOOO"},
        // dashed digits and dates
        {"555-123-4567", "555 123 4 5 6 7"},
        {"4111-1111-1111-1111", "4 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1"},
        {"user_name_01", "user_name_01"},
        {"12_34_5678", "12 underscore 34 underscore 5 6 7 8"},
        {"2024-01-15 12-25-2024 15-06-24", "2024-01-15 12-25-2024 15-06-24"},
        {"13-13-2024", "13 13 2 0 2 4"},
        {"12_25_2024", "12 underscore 25 underscore 2 0 2 4"},
        {"5-4", "5-4"},
        // slashes and signs
        {"and/or he/she.", "and or he she."},
        {"km/h mi/hr A/B", "km/h mi/hr A/B"},
        {"A+B x++ @handle +", "A plus B x plus plus at handle plus"},
        // numbers
        {"42", "42"},
        {"999", "999"},
        {"1000", "1 thousand"},
        {"1999", "1999"},
        {"2000", "2000"},
        {"2099", "2099"},
        {"2100", "2 thousand 100"},
        {"12,000 1,234,567", "12 thousand 1 million 234 thousand 567"},
        {"1000000000000", "1000000000000"},
        {"3.14 0.5 -42", "3 point 14 0 point 5 minus 42"},
        {".5", ".5"},
        {"-42 .5", "minus 42 point 5"},  // the full stop takes the space before it
        {"5.", "5."},
        {"1,000.", "1 thousand."},
        {"007 1st 50%", "zero zero seven 1st 50%"},
        {"10-20 100-250 20-10 3-5", "10 to 20 100 to 250 20-10 3-5"},
        {"1990-95 2010-2020 05-10", "1990 to 95 2010 to 2020 05-10"},
        {"5-year 1,000-page", "5-year 1 thousand-page"},
        // money
        {"$5 $1 €1 ¥100 50¢ 1¢", "5 dollars 1 dollar 1 euro 100 yen 50 cents 1 cent"},
        {"5€.", "5 euros."},
        {"$5.50 $1.05 $2.01", "5 dollars and 50 cents 1 dollar and 5 cents 2 dollars and 1 cent"},
        {"$0.99 $5.00 $1,234.56", "99 cents 5 dollars 1 thousand 234 dollars and 56 cents"},
        {"$5.5 £12,34.50", "5 point 5 dollars 1 thousand 234 point 50 pounds"},
        {"-$5 $5k. €2.5bn $3M", "minus 5 dollars 5 thousand dollars. 2 point 5 billion euros 3 million dollars"},
        {"$5 million", "5 million dollars"},
        {"$1.2 billion.", "1 point 2 billion dollars."},
        {"$10 Million", "10 dollars Million"},
        {"Cost: $5.", "Cost, 5 dollars."},
        // digit runs and card endings
        {"+1 415 555 0100", "plus one, four one five, five five five, zero one zero zero"},
        {"020 7946 0018", "zero two zero, seven nine four six, zero zero one eight"},
        {"0800 123", "zero eight zero zero, one two three"},
        {"1 2 3", "one, two, three"},
        {"A1 B2 C3", "A one, B two, C three"},
        {"555 1234", "555 1 thousand 234"},
        {"1999 2000", "1999 2000"},
        {"+44 20 7946 0958.", "plus four four, two zero, seven nine four six, zero nine five eight."},
        {"Card ending in -4242.", "Card ending in four two four two."},
        {"ending in 4242", "ending in 4 thousand 242"},
        // web and e-mail addresses
        {"https://www.example.com/docs", "H-T-T-P-S colon slash slash W-W-W dot example dot com slash docs"},
        {"http://my-site.io/docs2", "H-T-T-P colon slash slash M-Y dash site dot I-O slash docs 2"},
        {"HTTPS://example.com", "HTTPS://example.com"},
        {"example.com.", "example dot com."},
        {"page.to go.to readme.md archive.zip notes.txt",
         "page dot T-O G-O dot T-O readme dot M-D archive dot zip notes.txt"},
        {"it.Now www.Example.Com hello.WORLD", "it.Now W-W-W dot Example dot Com hello dot WORLD"},
        {"web2day.com", "web 2 day dot com"},
        {"example.com:8080 example.com?q=1", "example.com:8080 example.com?q equals 1"},
        {"e.g. 3.14", "e.g. 3 point 14"},
        {"john.doe@example.co.uk.", "john dot doe at example dot co dot U-K."},
        {"first.last+tag@sub-domain.example.com", "first dot last plus tag at sub dash domain dot example dot com"},
        {"jo_2@my.io", "jo underscore 2 at my dot I-O"},
        {"me@localhost", "me at localhost"},
    }, normalized);
}

// With the character pass in front, "Jan.," loses its full stop and comes out as "Jan,". Here the
// word pass still sees the stop and expands the month.
TEST(PhononTextRewriter, WordsTheCharacterPassWouldChange) {
    expectAll({
        {"Jan.,", "January,"},
        {"", ""},
        {"+1", "plus 1"},
        {"x+", "x plus"},
    }, rewritten);
}

TEST(PhononTextNormalizer, PrepareTextPrompt) {
    struct PromptCase {
        const char* input;
        const char* text;
        int framesAfterEos;
    };
    // The frame count depends on the number of words: up to four give 3, five or more give 1, so
    // "Line one line two." is still short. A full stop is added after a closing letter but not
    // after "What?". Capitalising can lengthen the text, as "ß" becomes "SS".
    const std::vector<PromptCase> cases{
        {"  hello world ", "Hello world.", 3},
        {"one two three four five six", "One two three four five six.", 1},
        {"one two three four five", "One two three four five.", 1},
        {"What?", "What?", 3},
        {"ßtraße", "SStraße.", 3},
        {"", "", 3},
        {"  \n ", "", 3},
        {"line one\r\nline  two", "Line one line two.", 3},
        {"3 apples", "3 apples.", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto prompt = PhononTextNormalizer::prepareTextPrompt(c.input);
        EXPECT_EQ(prompt.text, c.text);
        EXPECT_EQ(prompt.framesAfterEos, c.framesAfterEos);
    }
}

// The committed pairs against ICU's own canonical decompositions of the two blocks.
TEST(PhononCharTables, FoldsAreTheDecompositionsToOneAsciiLetter) {
    // Accented letters that do decompose but must stay as they are, so that "Chloë" and "Ça coûte"
    // keep their accents. "Ì" and "ÿ" are not among them and do fold.
    const std::u32string kept = platform::toScalars("ÀÁÂÃÄÅÇÈÉÊËÍÎÏÑÓÔÕÖÙÚÛÜàáâãäåçèéêëíîïñóôõöùúûü");
    // Filled in code point order, which the comparison with foldPairs depends on.
    std::vector<std::pair<char32_t, char32_t>> rebuilt;
    for (const auto& [first, last] : {std::pair<char32_t, char32_t>{0xC0, 0x24F}, {0x1E00, 0x1EFF}}) {
        for (char32_t c = first; c <= last; ++c) {
            if (kept.find(c) != std::u32string::npos) continue;
            // NFD splits a letter into its base and its marks: "ș" becomes "s" and a comma below,
            // "ấ" becomes "a" and two marks.
            const std::u32string parts = platform::toScalars(platform::normalizedNfd(platform::fromScalars(std::u32string(1, c))));
            // Drops letters that do not decompose, such as "ø" and "ł", and those whose base is
            // not an ASCII letter, such as "ǽ", which rests on "æ".
            if (parts.size() < 2 || parts[0] > 0x7F || !platform::isLetter(parts[0])) continue;
            bool marksOnly = true;
            // Each part after the base has to be a mark, since folding keeps the base alone and
            // would lose anything else.
            for (std::size_t i = 1; i < parts.size(); ++i) marksOnly = marksOnly && platform::isMark(parts[i]);
            if (marksOnly) rebuilt.emplace_back(c, parts[0]);
        }
    }
    // A fixed count, so that a table and a rebuild that shrank together would still be noticed.
    EXPECT_EQ(rebuilt.size(), 442u);
    EXPECT_EQ(PhononCharTables::foldPairs(), rebuilt);
    const auto& folds = PhononCharTables::folds();
    // The first three are on the kept list; the other four have no canonical decomposition.
    for (const char* absent : {"é", "ñ", "ü", "ø", "ß", "ł", "æ"}) EXPECT_FALSE(folds.contains(platform::toScalars(absent)[0])) << absent;
    EXPECT_EQ(folds.at(U'Ì'), U'I');
    EXPECT_EQ(folds.at(U'ÿ'), U'y');
    EXPECT_EQ(folds.at(U'ș'), U's');
}

TEST(PhononTopLevelDomains, SnapshotMembers) {
    const auto& snapshot = PhononTopLevelDomains::snapshot();
    EXPECT_EQ(snapshot.size(), 1490u);
    EXPECT_EQ(PhononTopLevelDomains::all().size(), snapshot.size());
    std::size_t countryCodes = 0, internationalised = 0;
    for (const auto name : snapshot) {
        // A comparison adds 0 or 1. Two-letter names are counted as country codes, and the "XN--"
        // prefix marks names in Punycode.
        countryCodes += name.size() == 2;
        internationalised += name.starts_with("XN--");
    }
    EXPECT_EQ(countryCodes, 248u);
    EXPECT_EQ(internationalised, 161u);
    // The lookup ignores case, as "com", "Now" and "xn--p1ai" show. MD and ZIP are real domains,
    // so file names with those endings are read as addresses.
    for (const char* name : {"AAA", "COM", "DE", "IO", "MD", "NET", "NOW", "ORG", "UK", "WORLD", "ZIP", "ZW", "XN--P1AI",
                             "XN--J6W193G", "IT", "IS", "NO", "TO", "ME", "DOCS", "com", "Now", "xn--p1ai"})
        EXPECT_TRUE(PhononTopLevelDomains::contains(platform::toScalars(name))) << name;
    // The Unicode spelling "рф" is not found although its Punycode form "XN--P1AI" is, so a caller
    // has to look up the encoded form. "C0M" has a zero in it.
    for (const char* name : {"TXT", "PDF", "JPG", "", "рф", "C0M"})
        EXPECT_FALSE(PhononTopLevelDomains::contains(platform::toScalars(name))) << name;
}

}  // namespace
}  // namespace sonavel
