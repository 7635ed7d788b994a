/*
 * Writes the small dictionary and the rule file that the G2P tests load. writeDeflated pipes bytes
 * through a Python child process and stores what it prints; the fixture uses it for the lexicon
 * and writes the JSON as plain text. Many rows and members are there for one edge case of the
 * reader, so changing one can break a test far from it.
 */
#include "luxtts-g2p-fixture.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel::testing {

// The assertion leaves this function alone: after a failed compression no file is written, but the
// caller carries on.
void writeDeflated(const std::filesystem::path& file, std::string_view bytes, bool zlibWrapped) {
    // The wrapped form adds a header and checksum around the DEFLATE data. In the raw form flush()
    // must follow compress(), or the end of the stream would be lost.
    const std::string script = zlibWrapped ? "import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))"
                                           : "import sys, zlib; c = zlib.compressobj(wbits=-15); "
                                             "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script}, bytes);
    ASSERT_EQ(result.status, 0) << result.error;
    testsupport::writeFile(file, result.output);
}

// The last rows are the irregular ones: a headword given twice, a blank line, a row without a tab,
// an empty first form, a surplus ninth field and an empty field between two filled ones.
LuxTtsG2pFiles writeLuxTtsG2pFixture(const std::filesystem::path& folder) {
    // Columns: headword, mid, final, unstr, vowel, pause, start, rvar.
    const std::string_view lexicon =
        "form\tM\tF\tU\tV\tP\tS\tR\n"
        "plain\tplˈeɪn\n"
        "her\thə\t\tə\thəɹ\n"
        "at\tæt\t\tət\tæɾ\n"
        "it\tɪt\t\tɪʔ\tɪɾ\n"
        "cats\tkˈæts\t\t\t\tkˈætsʔ\n"
        "dogs\tdˈɑːɡz\n"
        "big\tbˈɪɡ\n"
        "and\tænd\n"
        "to\ttuː\ttˈuː\ttə\n"
        "record\tɹˈɛkɚd\n"
        "really\tɹˈiəli\n"
        "go\tɡˈoʊ\n"
        "i\tˈaɪ\n"
        "the\tðə\n"
        "had\thæd\n"
        "she\tʃˈiː\n"
        "records\tɹˈɛkɚdz\n"
        "site\tsˈaɪt\n"
        "com\tkˈɑːm\n"
        "wow\twˈaʊ\n"
        "now\tnˈaʊ\n"
        "well\twˈɛl\n"
        "known\tnˈoʊn\n"
        "x-ray\tˈɛksɹeɪ\n"
        "of\tʌv\n"
        "course\tkˈɔːɹs\n"
        "so\tsˈoʊ\n"
        "long\tlˈɔŋ\n"
        "nasa\tnˈæsə\n"
        "bus\tbˈʌs\n"
        "cat\tkˈæt\n"
        "dog\tdˈɑːɡ\n"
        "phone\tfˈoʊn\n"
        "don't\tdˈoʊnt\n"
        "Us\tˈʌs\n"
        "us\tʌs\n"
        "dup\tfirst\n"
        "\n"
        "dup\tsecond\n"
        "lonely\n"
        "empty\t\n"
        "nine\tm\tf\tu\tv\tp\ts\tr\textra\n"
        "only\tm\t\tu\n";
    // "odd one" has a number and a string where a form and an array belong, and "usa" is in both
    // "allcaps" and "abbrev". Just six letters have names, so spelling any other letter shows what
    // happens without one.
    const std::string_view aux = R"({
  "phrases": {
    "as well as": {"mid": "æzwˈɛləz"},
    "as well": {"mid": "æzwˈɛl"},
    "of course": {"final": "əvkˈɔːɹs"},
    "so long": {"start": "soʊlˈɔŋ", "flags": ["$atend", "x"]},
    "odd one": {"mid": 3, "flags": "$atend"}
  },
  "homographs": {"record": {"verb": "ɹɪkˈɔːɹd", "noun": "ɹˈɛkɔːd", "past": "ɹɪkˈɔːɹdɪd"}, "records": {"verb": "ɹɪkˈɔːɹdz"}},
  "flag_sets": {
    "verbf": ["to", "i"], "verbsf": ["she"], "verbextend": ["really"], "nounf": ["the"], "pastf": ["had"],
    "pause": ["and"], "brk": ["but"], "allcaps": ["nasa", "usa"], "abbrev": ["usa"], "other": ["ignored"]
  },
  "letters": {"a": "ˈeɪ", "b": "bˈiː", "n": "ˈɛn", "s": "ˈɛs", "u": "jˈuː", "x": "ˈɛks"},
  "comment": "other members are ignored"
})";
    LuxTtsG2pFiles files{folder / "luxtts_en_us_lexicon.tsv.zz", folder / "luxtts_en_us_g2p_aux.json"};
    writeDeflated(files.lexicon, lexicon);
    testsupport::writeFile(files.aux, aux);
    return files;
}

}  // namespace sonavel::testing
