// Writes the normaliser's built-in grammars, their gzip members and the source that embeds
// them. Three modes, run by the build:
//   grammar-writer text <folder>              OpenFst text form of the sixteen grammars
//   grammar-writer gzip <in> <out> <name>     one gzip member carrying <name>, time 0
//   grammar-writer embed <out.cpp> <gz>...    a source that embeds the members
//
// Scope of the grammars: whole numbers of one to four ASCII digits (no leading zero) read in
// the language's words (ICU's spell-out rules; English without hyphens), every other word
// and the marks . , ! ? ; : passed on as `name` tokens, identity post-processing for en, hi.

#include <unicode/rbnf.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace {

class TextFst {
public:
    int addState() { return states_++; }
    void arc(int from, int to, int input, int output, double weight = 0) {
        lines_ << from << ' ' << to << ' ' << input << ' ' << output;
        if (weight != 0) lines_ << ' ' << weight;
        lines_ << '\n';
    }
    void final(int state) { finals_ << state << '\n'; }
    // Reads nothing and writes the bytes; returns the state at its end.
    int write(int from, const std::string& bytes, double weight = 0) {
        for (unsigned char byte : bytes) {
            int to = addState();
            arc(from, to, 0, byte, weight);
            weight = 0;
            from = to;
        }
        return from;
    }
    // Reads the bytes and writes nothing.
    int read(int from, const std::string& bytes) {
        for (unsigned char byte : bytes) {
            int to = addState();
            arc(from, to, byte, 0);
            from = to;
        }
        return from;
    }
    void save(const std::string& path) const {
        std::ofstream out(path);
        out << lines_.str() << finals_.str();
    }

private:
    int states_ = 0;
    std::ostringstream lines_;
    std::ostringstream finals_;
};

bool isSpace(int b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
bool isMark(int b) { return b == '.' || b == ',' || b == '!' || b == '?' || b == ';' || b == ':'; }
bool isNameByte(int b) { return !isSpace(b) && !isMark(b); }

constexpr int lastLabel = 244;  // bytes of valid UTF-8

std::string spelledOut(const icu::RuleBasedNumberFormat& format, const char* locale, int n) {
    icu::UnicodeString words;
    format.format(static_cast<int32_t>(n), words);
    // Soft hyphens mark where German compounds may break; they are not spoken.
    words.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x00AD)), icu::UnicodeString());
    std::string out;
    words.toUTF8String(out);
    if (std::string(locale) == "en")
        for (char& c : out)
            if (c == '-') c = ' ';
    return out;
}

// Start state S (between tokens) and A (after a token: only white space, a mark or the end).
TextFst classifier() {
    TextFst fst;
    int between = fst.addState();
    int after = fst.addState();
    fst.final(between);
    fst.final(after);
    for (int b = 1; b <= lastLabel; ++b) {
        if (isSpace(b)) {
            fst.arc(between, between, b, 0);
            fst.arc(after, between, b, 0);
        }
    }
    // A mark is a token of its own, also right after a word.
    for (int from : {between, after}) {
        for (int b = 1; b <= lastLabel; ++b) {
            if (!isMark(b)) continue;
            int read = fst.addState();
            fst.arc(from, read, b, 0);
            int end = fst.write(read, std::string("tokens { name: \"") + static_cast<char>(b) + "\" } ");
            fst.arc(end, between, 0, 0);
        }
    }
    // A word: any run of other bytes, costing one more than a number.
    int nameOpen = fst.write(between, "tokens { name: \"", 1);
    int name = fst.addState();
    for (int b = 1; b <= lastLabel; ++b)
        if (isNameByte(b)) {
            fst.arc(nameOpen, name, b, b);
            fst.arc(name, name, b, b);
        }
    fst.arc(fst.write(name, "\" } "), after, 0, 0);
    // A number: one to four digits without a leading zero, or a lone zero.
    int numberOpen = fst.write(between, "tokens { cardinal { integer: \"");
    int numberClose = fst.addState();
    fst.arc(fst.write(numberClose, "\" } } "), after, 0, 0);
    int zero = fst.addState();
    fst.arc(numberOpen, zero, '0', '0');
    fst.arc(zero, numberClose, 0, 0);
    int previous = numberOpen;
    for (int digits = 1; digits <= 4; ++digits) {
        int next = fst.addState();
        for (int d = digits == 1 ? '1' : '0'; d <= '9'; ++d) fst.arc(previous, next, d, d);
        fst.arc(next, numberClose, 0, 0);
        previous = next;
    }
    return fst;
}

// Reads the serialisation of one block as the driver writes it, writes its spoken form.
TextFst verbaliser(const char* locale) {
    TextFst fst;
    int start = fst.addState();
    int done = fst.addState();
    fst.final(done);
    int name = fst.read(start, " tokens { name: \"");
    int value = fst.addState();
    for (int b = 1; b <= lastLabel; ++b) {
        fst.arc(name, value, b, b);
        fst.arc(value, value, b, b);
    }
    fst.arc(fst.read(value, "\"  } "), done, 0, 0);

    int number = fst.read(start, " tokens {  cardinal { integer: \"");
    int close = fst.addState();
    fst.arc(fst.read(close, "\"  }  } "), done, 0, 0);
    UErrorCode status = U_ZERO_ERROR;
    icu::RuleBasedNumberFormat format(icu::URBNF_SPELLOUT, icu::Locale(locale), status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("no spell-out rules for ") + locale);
    // A trie over the digits; each complete number writes its words before the close.
    std::map<std::string, int> nodes = {{"", number}};
    for (int n = 0; n <= 9999; ++n) {
        std::string digits = std::to_string(n);
        int node = number;
        for (std::size_t i = 1; i <= digits.size(); ++i) {
            std::string prefix = digits.substr(0, i);
            auto found = nodes.find(prefix);
            if (found == nodes.end()) {
                int next = fst.addState();
                fst.arc(node, next, static_cast<unsigned char>(digits[i - 1]), 0);
                found = nodes.emplace(prefix, next).first;
            }
            node = found->second;
        }
        fst.arc(fst.write(node, spelledOut(format, locale, n)), close, 0, 0);
    }
    return fst;
}

TextFst identity() {
    TextFst fst;
    int state = fst.addState();
    fst.final(state);
    for (int b = 1; b <= lastLabel; ++b) fst.arc(state, state, b, b);
    return fst;
}

int writeText(const std::string& folder) {
    for (const char* language : {"de", "en", "es", "fr", "hi", "ja", "zh"}) {
        std::string base = folder + "/" + language;
        classifier().save(base + "_classify.txt");
        verbaliser(language).save(base + "_verbalize.txt");
        if (std::string(language) == "en" || std::string(language) == "hi") identity().save(base + "_postprocess.txt");
    }
    return 0;
}

int writeGzip(const std::string& in, const std::string& out, const std::string& name) {
    std::ifstream input(in, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 1;
    gz_header header{};
    std::vector<Bytef> fileName(name.begin(), name.end());
    fileName.push_back(0);
    header.name = fileName.data();
    header.time = 0;  // the same bytes on every build
    header.os = 3;
    deflateSetHeader(&stream, &header);
    std::string compressed(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) return 1;
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    std::ofstream(out, std::ios::binary) << compressed;
    return 0;
}

// The members are assembled in with .incbin; their size and CRC go into the source too, so
// that a compiler cache sees new grammars as a new source.
int writeEmbedding(const std::string& out, const std::vector<std::string>& members) {
    std::ofstream source(out);
    source << "// Generated by tools/textnorm-grammars/grammar-writer.cpp: do not edit.\n"
           << "#include \"textnorm/fst/built-in-grammars.hpp\"\n\nnamespace textnorm::fst {\n";
    std::ostringstream table;
    for (const std::string& path : members) {
        std::ifstream input(path, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
        std::string file = path.substr(path.find_last_of('/') + 1);
        std::string symbol = "textnorm_grammar_" + file.substr(0, file.find('.'));
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        source << "// " << file << ": " << data.size() << " bytes, crc32 " << crc << "\n"
               << "asm(\".section .rodata\\n.balign 16\\n\" \".global " << symbol << "\\n" << symbol << ":\\n"
               << ".incbin \\\"" << path << "\\\"\\n.previous\\n\");\n"
               << "extern \"C\" const unsigned char " << symbol << "[];\n";
        table << "    {\"" << file.substr(0, file.find('.')) << "\", " << symbol << ", " << data.size() << "},\n";
    }
    source << "\nconst std::vector<BuiltInGrammar>& builtInGrammars() {\n"
           << "    static const std::vector<BuiltInGrammar> grammars = {\n"
           << table.str() << "    };\n    return grammars;\n}\n\n}  // namespace textnorm::fst\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 2 && args[0] == "text") return writeText(args[1]);
        if (args.size() == 4 && args[0] == "gzip") return writeGzip(args[1], args[2], args[3]);
        if (args.size() >= 2 && args[0] == "embed")
            return writeEmbedding(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    } catch (const std::exception& error) {
        std::cerr << "grammar-writer: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: grammar-writer text <folder> | gzip <in> <out> <name> | embed <out.cpp> <gz>...\n";
    return 2;
}
