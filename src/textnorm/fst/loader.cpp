/*
 * Turns a bundled gzip-compressed grammar into a transducer in memory. The bytes are decompressed
 * completely, then read front to back as an OpenFst binary: header, symbol tables, states with
 * their arcs. Parsing reports trouble by throwing ParseError, which load_gz turns into an abort
 * with a message, so a caller never sees a half-built grammar.
 */
#include "textnorm/fst/openfst.hpp"
#include "textnorm/fst/transducer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace textnorm::fst {
namespace {

[[noreturn]] void stop(const char* expectation, const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", expectation, cause.c_str());
    std::abort();
}

// Stays inside this file: load_gz catches it and ends the program with its text.
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Feeds zlib in pieces of at most 32 KiB and collects what comes out. An input of 70000 bytes goes
// in as 32768, 32768 and 4464. The loop ends with the first gzip member; a stream that breaks off
// or is corrupt ends the program.
std::vector<char> inflated(const unsigned char* bytes, std::size_t size) {
    z_stream stream{};
    // 16 + MAX_WBITS: a gzip member, header and trailer checked by zlib.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) stop("bundled grammar is valid gzip", "inflateInit2 failed");
    constexpr std::size_t bufferSize = 32 * 1024;
    std::vector<char> out;
    std::vector<unsigned char> buffer(bufferSize);
    std::size_t offset = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        // Refilled only when used up: zlib stops early when the output block is full, and
        // overwriting the buffer then would lose the input it has not read.
        if (stream.avail_in == 0) {
            if (offset == size) {
                inflateEnd(&stream);
                stop("bundled grammar is valid gzip", "unexpected end of the stream");
            }
            std::size_t chunk = std::min(bufferSize, size - offset);
            std::memcpy(buffer.data(), bytes + offset, chunk);
            offset += chunk;
            stream.next_in = buffer.data();
            stream.avail_in = static_cast<uInt>(chunk);
        }
        unsigned char block[bufferSize];
        stream.next_out = block;
        stream.avail_out = bufferSize;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            std::string cause = stream.msg != nullptr ? stream.msg : "inflate failed";
            inflateEnd(&stream);
            stop("bundled grammar is valid gzip", cause);
        }
        // next_out points just past the last byte written, so only the filled part of the block is
        // appended.
        out.insert(out.end(), reinterpret_cast<char*>(block), reinterpret_cast<char*>(stream.next_out));
    }
    inflateEnd(&stream);
    return out;
}

// Reads the decompressed bytes in place.
class MemoryBuffer : public std::streambuf {
public:
    // Holds bare pointers into the vector, which must outlive the buffer and must not be resized
    // meanwhile. Seeking is not provided, so the stream can only be read forwards.
    explicit MemoryBuffer(std::vector<char>& bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }
};

// Copies the bytes as they lie, in the machine's own byte order, so T must be a plain number type.
// The second argument only names the place in the error message.
template <typename T>
T read(std::istream& in, const char* what) {
    T value;
    if (!in.read(reinterpret_cast<char*>(&value), sizeof value)) throw ParseError(std::string("truncated at ") + what);
    return value;
}

// Bits 0x1 and 0x2 each announce a symbol table to read past; 0x4 is accepted without further
// action.
constexpr std::uint32_t knownFlags = 0x1 | 0x2 | 0x4;

Grammar parsed(std::vector<char>& bytes) {
    MemoryBuffer buffer(bytes);
    std::istream in(&buffer);
    ::fst::FstHeader header;
    if (!header.Read(in, "bundled grammar")) throw ParseError("bad header or magic number");
    if (header.FstType() != "vector") throw ParseError("FST type is \"" + header.FstType() + "\", not \"vector\"");
    if (header.ArcType() != "standard") throw ParseError("arc type is \"" + header.ArcType() + "\", not \"standard\"");
    if (header.Version() < 2) throw ParseError("version " + std::to_string(header.Version()) + " is below 2");
    if ((header.GetFlags() & ~knownFlags) != 0) throw ParseError("undefined flag bits");
    // Symbol tables are read past and never consulted.
    for (std::uint32_t flag : {0x1u, 0x2u}) {
        if ((header.GetFlags() & flag) == 0) continue;
        std::unique_ptr<::fst::SymbolTable> table(::fst::SymbolTable::Read(in, ::fst::SymbolTableReadOptions()));
        if (!table) throw ParseError("bad symbol table");
    }
    Grammar grammar(new Transducer());
    // The pointer is to const, but the object was created non-const just above, so it may be
    // filled through the cast.
    auto& fst = const_cast<Transducer&>(*grammar).fst;
    std::int64_t states = header.NumStates();
    if (states < 0) throw ParseError("negative state count");
    // Counts from the file reserve no more than this before the data is there.
    fst.ReserveStates(static_cast<std::int64_t>(std::min<std::int64_t>(states, 2048)));
    constexpr float infinity = std::numeric_limits<float>::infinity();
    for (std::int64_t s = 0; s < states; ++s) {
        // States are numbered from 0 as they are added, so the number equals the position in the
        // file and the targets of arcs need no translation.
        auto state = fst.AddState();
        float finalWeight = read<float>(in, "a final weight");
        if (!(std::abs(finalWeight - infinity) <= 1.0f / 1024)) fst.SetFinal(state, ::fst::TropicalWeight(finalWeight));
        auto arcs = read<std::int64_t>(in, "an arc count");
        if (arcs < 0) throw ParseError("negative arc count");
        fst.ReserveArcs(state, static_cast<std::size_t>(std::min<std::int64_t>(arcs, 4096)));
        for (std::int64_t a = 0; a < arcs; ++a) {
            // Four separate statements fix the order of reading; as arguments of one call they
            // could be evaluated in any order.
            auto input = read<std::int32_t>(in, "an arc");
            auto output = read<std::int32_t>(in, "an arc");
            auto weight = read<float>(in, "an arc");
            auto next = read<std::int32_t>(in, "an arc");
            // Checked against the announced count, not the states added so far: with 3 states,
            // state 0 may already point to 2, but not to 3.
            if (next < 0 || next >= states) throw ParseError("arc to a state that does not exist");
            fst.AddArc(state, ::fst::StdArc(input, output, ::fst::TropicalWeight(weight), next));
        }
    }
    std::int64_t start = header.Start();
    if (start >= states) throw ParseError("start state out of range");
    // A negative start means that the transducer has none, and it is left unset.
    if (start >= 0) fst.SetStart(static_cast<int>(start));
    // Comes last because adding states and arcs changes the property bits. The stored ones spare
    // OpenFst from working out facts such as the sorting of arcs again.
    fst.SetProperties(header.Properties(), ::fst::kCopyProperties);
    return grammar;
}

}  // namespace

void TransducerDeleter::operator()(const Transducer* transducer) const { delete transducer; }

std::size_t stateCount(const Transducer& transducer) { return static_cast<std::size_t>(transducer.fst.NumStates()); }

Grammar load_gz(const unsigned char* bytes, std::size_t size) {
    // Must live until parsing ends, since the stream reads from it directly; the finished grammar
    // holds its own copy of the data.
    std::vector<char> decompressed = inflated(bytes, size);
    try {
        return parsed(decompressed);
    } catch (const ParseError& error) {
        stop("bundled grammar is valid OpenFST binary", error.what());
    }
}

}  // namespace textnorm::fst
