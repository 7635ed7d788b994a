#pragma once
// A loaded grammar of the written-to-spoken normaliser: a weighted transducer over the bytes
// of UTF-8 text (tropical weights, label 0 is epsilon), read from a gzipped OpenFst file.
// Loaded grammars are only read and may be shared by any number of threads. The library's
// types stay inside transducer.cpp.

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace textnorm::fst {

class Transducer;

// The grammar engine, a module opened on the first call below that needs it, is missing,
// cannot be loaded or is of another build than the program: "the normaliser's grammar engine
// could not be loaded: " and the module's path and reason. Thrown to every caller until a call
// opens it; nothing is loaded meanwhile.
class EngineUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TransducerDeleter {
    void operator()(const Transducer* transducer) const;
};
using Grammar = std::unique_ptr<const Transducer, TransducerDeleter>;

// Inflates a gzip stream and parses the OpenFst binary inside it ("vector", "standard",
// version 2 or later). A grammar that cannot be read is a damaged build: the process stops
// with "bundled grammar is valid gzip" or "bundled grammar is valid OpenFST binary" and the cause.
// Throws EngineUnavailable when the engine cannot be opened; the functions below, which take a
// grammar it loaded, then never run.
Grammar load_gz(const unsigned char* bytes, std::size_t size);

std::size_t stateCount(const Transducer& transducer);

namespace engine {

// The output of the grammar's best path for the text, or none when it accepts no path or
// the path writes nothing. Invalid UTF-8 on the output side becomes U+FFFD.
std::optional<std::string> apply(const Transducer& grammar, std::string_view text);

// The two halves of apply, open to the benchmark that sets our search against OpenFst's
// ShortestPath (its peer reads the lattice through lattice.hpp): the text composed with the
// grammar, trimmed and epsilon-free (none where apply gives none before searching), and the
// search over it.
class Lattice;
struct LatticeDeleter {
    void operator()(const Lattice* lattice) const;
};
using LatticePointer = std::unique_ptr<const Lattice, LatticeDeleter>;
LatticePointer lattice(const Transducer& grammar, std::string_view text);
std::optional<std::string> bestPath(const Lattice& lattice);

// What a path's output bytes say, as bestPath reads them: invalid UTF-8 becomes U+FFFD, and
// a path that writes nothing is no result.
std::optional<std::string> pathText(const std::string& bytes);

}  // namespace engine

}  // namespace textnorm::fst
