/*
 * Turns a transducer written as text into a loaded grammar: the OpenFst command-line tools compile
 * it and sort its arcs, zlib packs the file, and load_gz reads the packed bytes. pathText writes
 * the arcs of such a text, and the caller adds the lines for final states.
 */
#include "fst-fixtures.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

namespace textnorm::testing {

std::string compiledFst(const testsupport::TemporaryFolder& folder, const std::string& text) {
    testsupport::writeFile(folder / "g.txt", text);
    auto compiled = testsupport::runCommand({"fstcompile", (folder / "g.txt").string(), (folder / "g.unsorted").string()});
    EXPECT_EQ(compiled.status, 0) << compiled.error;
    auto sorted = testsupport::runCommand(
        {"fstarcsort", "--sort_type=ilabel", (folder / "g.unsorted").string(), (folder / "g.fst").string()});
    EXPECT_EQ(sorted.status, 0) << sorted.error;
    return testsupport::readFile(folder / "g.fst");
}

std::string gzipped(const std::string& bytes) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

fst::Grammar grammarFromText(const testsupport::TemporaryFolder& folder, const std::string& text) {
    std::string member = gzipped(compiledFst(folder, text));
    return fst::load_gz(reinterpret_cast<const unsigned char*>(member.data()), member.size());
}

// Writes one arc per byte pair, the shorter text padded with label 0, epsilon. Only inner states
// are taken from nextState: reading "a" and writing "one" from 0 to 1 with nextState 100 goes 0,
// 100, 101, 1 and leaves 102. The whole weight sits on the first arc.
std::string pathText(int& nextState, int start, int end, const std::string& from, const std::string& to, float weight) {
    std::ostringstream out;
    std::size_t steps = std::max(from.size(), to.size());
    int state = start;
    for (std::size_t i = 0; i < steps; ++i) {
        int next = i + 1 == steps ? end : nextState++;
        int input = i < from.size() ? static_cast<unsigned char>(from[i]) : 0;
        int output = i < to.size() ? static_cast<unsigned char>(to[i]) : 0;
        out << state << ' ' << next << ' ' << input << ' ' << output << ' ' << (i == 0 ? weight : 0.0f) << '\n';
        state = next;
    }
    return out.str();
}

}  // namespace textnorm::testing
