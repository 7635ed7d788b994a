// The grammars' loader and the engine that applies them: the library's only file that
// includes OpenFst, built as the module the program opens (transducer-engine.hpp). C++17,
// since OpenFst's headers do not compile as C++20.
#include "textnorm/fst/lattice.hpp"
#include "textnorm/fst/transducer-engine.hpp"

#include <fst/compose.h>
#include <fst/connect.h>
#include <fst/rmepsilon.h>
#include <fst/symbol-table.h>
#include <fst/vector-fst.h>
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
#include <utility>
#include <vector>

namespace textnorm::fst {

// The program's side knows this type only by pointer and reference and hands it back through the
// table; objects are created and deleted in this module.
class Transducer {
public:
    ::fst::StdVectorFst fst;
};

namespace {

// Ends the process instead of throwing, so a damaged bundled grammar never reaches the caller as
// an error to handle.
[[noreturn]] void stop(const char* expectation, const std::string& cause) {
    std::fprintf(stderr, "%s: %s\n", expectation, cause.c_str());
    std::abort();
}

// Thrown while parsing and caught in loadGz; it does not leave the module.
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns the whole decompressed content. Each turn of the loop refills the input if it is used
// up, then lets zlib fill one output block, so neither side needs the final size in advance.
// Returning at all means that zlib reached the end of the member and found its checksum right.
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
        // Input can be left over when the output block fills up first; it must be used before the
        // buffer is overwritten.
        if (stream.avail_in == 0) {
            // The end of the member has not been seen and no bytes remain, so the data is cut
            // short.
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
            // zlib may fail without setting a message, hence the fallback text.
            std::string cause = stream.msg != nullptr ? stream.msg : "inflate failed";
            inflateEnd(&stream);
            stop("bundled grammar is valid gzip", cause);
        }
        out.insert(out.end(), reinterpret_cast<char*>(block), reinterpret_cast<char*>(stream.next_out));
    }
    inflateEnd(&stream);
    return out;
}

// Reads the decompressed bytes in place.
class MemoryBuffer : public std::streambuf {
public:
    // The get area is the vector itself, without a copy: the vector must stay alive and unchanged
    // in size while the stream is in use. setg takes non-const pointers, which is why the vector
    // is not const.
    explicit MemoryBuffer(std::vector<char>& bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }
};

// Reads one fixed-size number in the machine's byte order. A short read throws, so the
// uninitialised value is never returned.
template <typename T>
T read(std::istream& in, const char* what) {
    T value;
    if (!in.read(reinterpret_cast<char*>(&value), sizeof value)) throw ParseError(std::string("truncated at ") + what);
    return value;
}

constexpr std::uint32_t knownFlags = 0x1 | 0x2 | 0x4;

// Checks the header before anything is built, then adds states and arcs in file order. Everything
// it holds is owned by local objects, so a ParseError at any depth frees the partly filled grammar
// on its way to loadGz.
std::unique_ptr<Transducer> parsed(std::vector<char>& bytes) {
    MemoryBuffer buffer(bytes);
    std::istream in(&buffer);
    ::fst::FstHeader header;
    if (!header.Read(in, "bundled grammar")) throw ParseError("bad header or magic number");
    if (header.FstType() != "vector") throw ParseError("FST type is \"" + header.FstType() + "\", not \"vector\"");
    if (header.ArcType() != "standard") throw ParseError("arc type is \"" + header.ArcType() + "\", not \"standard\"");
    if (header.Version() < 2) throw ParseError("version " + std::to_string(header.Version()) + " is below 2");
    // An unknown bit might announce data that this parser would not know to read past, so the file
    // is refused.
    if ((header.GetFlags() & ~knownFlags) != 0) throw ParseError("undefined flag bits");
    // Symbol tables are read past and never consulted.
    for (std::uint32_t flag : {0x1u, 0x2u}) {
        if ((header.GetFlags() & flag) == 0) continue;
        std::unique_ptr<::fst::SymbolTable> table(::fst::SymbolTable::Read(in, ::fst::SymbolTableReadOptions()));
        if (!table) throw ParseError("bad symbol table");
    }
    auto grammar = std::make_unique<Transducer>();
    auto& fst = grammar->fst;
    std::int64_t states = header.NumStates();
    if (states < 0) throw ParseError("negative state count");
    // Counts from the file reserve no more than this before the data is there.
    fst.ReserveStates(static_cast<std::int64_t>(std::min<std::int64_t>(states, 2048)));
    constexpr float infinity = std::numeric_limits<float>::infinity();
    for (std::int64_t s = 0; s < states; ++s) {
        // The new state's number equals s, which lets the arcs use the file's state numbers
        // directly.
        auto state = fst.AddState();
        float finalWeight = read<float>(in, "a final weight");
        if (!(std::abs(finalWeight - infinity) <= 1.0f / 1024)) fst.SetFinal(state, ::fst::TropicalWeight(finalWeight));
        auto arcs = read<std::int64_t>(in, "an arc count");
        if (arcs < 0) throw ParseError("negative arc count");
        // Only a hint for memory: an announced count of a billion arcs reserves 4096, and the
        // missing data then throws at the first short read.
        fst.ReserveArcs(state, static_cast<std::size_t>(std::min<std::int64_t>(arcs, 4096)));
        for (std::int64_t a = 0; a < arcs; ++a) {
            // An arc is 16 bytes: input label, output label, weight, target. Separate statements
            // keep that order, which the arguments of a single call would not guarantee.
            auto input = read<std::int32_t>(in, "an arc");
            auto output = read<std::int32_t>(in, "an arc");
            auto weight = read<float>(in, "an arc");
            auto next = read<std::int32_t>(in, "an arc");
            // Targets may lie ahead of the states added so far, so the limit is the announced
            // count; every state up to it exists once the loop is done.
            if (next < 0 || next >= states) throw ParseError("arc to a state that does not exist");
            fst.AddArc(state, ::fst::StdArc(input, output, ::fst::TropicalWeight(weight), next));
        }
    }
    std::int64_t start = header.Start();
    if (start >= states) throw ParseError("start state out of range");
    // Below zero stands for no start state. Composing with such a grammar gives no start either,
    // so composedLattice returns null for it.
    if (start >= 0) fst.SetStart(static_cast<int>(start));
    // Each change to the transducer updates its property bits, so the stored ones are put in after
    // the last change.
    fst.SetProperties(header.Properties(), ::fst::kCopyProperties);
    return grammar;
}

// Ownership passes to the caller as a raw pointer, which has to come back through
// deleteTransducer. The decompressed bytes are freed on return; the transducer does not refer to
// them.
const Transducer* loadGz(const unsigned char* bytes, std::size_t size) {
    std::vector<char> decompressed = inflated(bytes, size);
    try {
        return parsed(decompressed).release();
    } catch (const ParseError& error) {
        stop("bundled grammar is valid OpenFST binary", error.what());
    }
}

// The table offers this so that the object is freed by the module that allocated it, where its
// type is complete.
void deleteTransducer(const Transducer* transducer) { delete transducer; }

std::size_t stateCountOf(const Transducer& transducer) { return static_cast<std::size_t>(transducer.fst.NumStates()); }

}  // namespace

namespace engine {
namespace {

using ::fst::StdArc;
using ::fst::StdVectorFst;
using StateId = StdArc::StateId;

// Makes a straight line of states, one arc per byte, each with the same label on both sides and no
// cost. "hi" gives the states 0, 1, 2 with arcs labelled 104 and 105, and only state 2 is final,
// so a grammar has to take in the whole text.
StdVectorFst acceptor(std::string_view text) {
    StdVectorFst fst;
    StateId previous = fst.AddState();
    fst.SetStart(previous);
    // As plain char, bytes above 127 could become negative labels.
    for (unsigned char byte : text) {
        StateId next = fst.AddState();
        fst.AddArc(previous, StdArc(byte, byte, StdArc::Weight::One(), next));
        previous = next;
    }
    fst.SetFinal(previous, StdArc::Weight::One());
    return fst;
}

// Reversed finishing order of a depth-first search from the start, successors pushed in
// arc order (so the one on a state's last arc is explored first).
std::vector<StateId> processingOrder(const StdVectorFst& fst) {
    std::vector<bool> visited(static_cast<std::size_t>(fst.NumStates()), false);
    std::vector<StateId> finished;
    std::vector<std::pair<StateId, bool>> stack = {{fst.Start(), false}};
    while (!stack.empty()) {
        auto [state, done] = stack.back();
        stack.pop_back();
        if (done) {
            finished.push_back(state);
            continue;
        }
        if (visited[static_cast<std::size_t>(state)]) continue;
        visited[static_cast<std::size_t>(state)] = true;
        // Lies beneath the successors pushed next, so it comes up again only when they have been
        // dealt with; that moment is the state's finish.
        stack.emplace_back(state, true);
        for (::fst::ArcIterator<StdVectorFst> arcs(fst, state); !arcs.Done(); arcs.Next())
            if (!visited[static_cast<std::size_t>(arcs.Value().nextstate)]) stack.emplace_back(arcs.Value().nextstate, false);
    }
    // On a graph without cycles every state now stands before the targets of its arcs, as the
    // single pass in bestPathOutput needs.
    std::reverse(finished.begin(), finished.end());
    return finished;
}

// How the best way into a state arrives: from which state and with which output label. It stays
// absent for the start unless an arc back into it costs less than nothing, and for states not
// reached.
struct BackPointer {
    bool present = false;
    StateId previous = 0;
    int label = 0;
};

// Shortest path in one pass, then a walk back along the pointers. Take the arcs 0-1 with cost 2
// and output a, 0-2 with cost 1 and b, 2-1 with cost 0.5 and c, state 1 being final at no cost.
// The order is 0, 2, 1; state 1 first gets 2 by way of a, then 1.5 through state 2. The walk
// gathers "cb", which is turned round to "bc".
std::optional<std::string> bestPathOutput(const StdVectorFst& fst) {
    const auto states = static_cast<std::size_t>(fst.NumStates());
    constexpr float infinity = std::numeric_limits<float>::infinity();
    std::vector<float> distance(states, infinity);
    std::vector<BackPointer> back(states);
    distance[static_cast<std::size_t>(fst.Start())] = 0;
    for (StateId state : processingOrder(fst)) {
        float here = distance[static_cast<std::size_t>(state)];
        // Epsilon removal runs without trimming, so states the start cannot reach may remain;
        // their distance is still infinite and their arcs lead nowhere useful.
        if (!(here < infinity)) continue;
        for (::fst::ArcIterator<StdVectorFst> arcs(fst, state); !arcs.Done(); arcs.Next()) {
            const StdArc& arc = arcs.Value();
            float candidate = here + arc.weight.Value();
            auto target = static_cast<std::size_t>(arc.nextstate);
            // Strictly smaller only: the first of equal ways in stays.
            if (candidate < distance[target]) {
                distance[target] = candidate;
                back[target] = {true, state, arc.olabel};
            }
        }
    }
    std::optional<StateId> end;
    float best = infinity;
    for (StateId state = 0; state < static_cast<StateId>(states); ++state) {
        float finalWeight = fst.Final(state).Value();
        if (!(finalWeight < infinity)) continue;
        float total = distance[static_cast<std::size_t>(state)] + finalWeight;
        // An unreached final state has an infinite total and is never chosen. Between equal totals
        // the lower state number stays.
        if (total < best) {
            best = total;
            end = state;
        }
    }
    if (!end) return std::nullopt;
    std::string bytes;
    StateId state = *end;
    // A cycle of negative cost could loop the back-pointers; no path has more steps than states.
    for (std::size_t steps = 0; back[static_cast<std::size_t>(state)].present; ++steps) {
        if (steps == states) return std::nullopt;
        const BackPointer& pointer = back[static_cast<std::size_t>(state)];
        // An arc may read input and write nothing; its output label is then 0, OpenFst's epsilon,
        // and adds no byte.
        if (pointer.label != 0) bytes += static_cast<char>(static_cast<unsigned char>(pointer.label));
        state = pointer.previous;
    }
    std::reverse(bytes.begin(), bytes.end());
    // Raw bytes, possibly none: an empty string is still a value here, and the program's side
    // turns it into no result and does the Unicode conversion.
    return bytes;
}

// Builds what bestPathBytes searches: every way the grammar can read the text, with its costs and
// outputs. Null means that the grammar does not accept the text or that OpenFst reported an error;
// the unique_ptr frees the lattice on those returns.
const Lattice* composedLattice(const Transducer& grammar, std::string_view text) {
    StdVectorFst input = acceptor(text);
    auto result = std::make_unique<Lattice>();
    StdVectorFst& composed = result->fst;
    // Trimmed once, below; the epsilon removal leaves nothing to trim that the search minds.
    // Two vector FSTs have no look-ahead matchers, so Compose's automatic filter always comes
    // to the sorted matchers and the sequence filter: those alone are compiled, not every
    // filter and look-ahead composition Compose could choose.
    ::fst::CacheOptions cache;
    // The assignment below visits the states of the lazy composition once to copy them, so keeping
    // finished states in its cache would only cost memory.
    cache.gc_limit = 0;
    composed = ::fst::ComposeFst<StdArc>(input, grammar.fst, ::fst::ComposeFstOptions<StdArc>(cache));
    if (composed.Properties(::fst::kError, false)) return nullptr;
    ::fst::Connect(&composed);
    if (composed.Properties(::fst::kError, false)) return nullptr;
    // Trimming removes every state that is not on a path from start to a final state, so a text
    // the grammar rejects leaves nothing.
    if (composed.NumStates() == 0 || composed.Start() == ::fst::kNoStateId) return nullptr;
    ::fst::RmEpsilon(&composed, false);
    if (composed.Properties(::fst::kError, false)) return nullptr;
    // The search uses the start state as an index, so a lattice without one must not get past this
    // point.
    if (composed.NumStates() == 0 || composed.Start() == ::fst::kNoStateId) return nullptr;
    // The caller now owns the lattice and returns it through deleteLattice.
    return result.release();
}

void deleteLattice(const Lattice* lattice) { delete lattice; }

std::optional<std::string> bestPathBytes(const Lattice& lattice) { return bestPathOutput(lattice.fst); }

}  // namespace
}  // namespace engine

}  // namespace textnorm::fst

// C linkage keeps the exported name exactly as the program looks it up in transducerEngineEntry,
// and default visibility exports it even when the module hides its other symbols.
extern "C" __attribute__((visibility("default"))) const textnorm::fst::TransducerEngine* textnorm_fst_engine() {
    using namespace textnorm::fst;
    // The entries are matched by position to the members of TransducerEngine, so both lists must
    // change together. Being static, the table stays valid after the call for as long as the
    // module is loaded.
    static const TransducerEngine table{loadGz, deleteTransducer, stateCountOf, engine::composedLattice, engine::deleteLattice,
                                        engine::bestPathBytes};
    return &table;
}
