#pragma once
// The grammar engine, the one part of the normaliser that needs OpenFst: transducer.cpp,
// built as a module of its own (lib/quillbay/libtextnorm-fst.so beside the program's bin
// folder) and opened the first time a grammar is loaded, so that a program that never
// normalises text does not load OpenFst at its start. The module and the program are built
// together; what crosses between them is this table, and only when the module's build stamp
// is the program's own.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "textnorm/fst/transducer.hpp"

namespace textnorm::fst {

struct TransducerEngine {
    const Transducer* (*load_gz)(const unsigned char* bytes, std::size_t size);
    void (*deleteTransducer)(const Transducer* transducer);
    std::size_t (*stateCount)(const Transducer& transducer);
    const engine::Lattice* (*lattice)(const Transducer& grammar, std::string_view text);
    void (*deleteLattice)(const engine::Lattice* lattice);
    // The best path's output bytes as they are; none where no final state is reached.
    std::optional<std::string> (*bestPathBytes)(const engine::Lattice& lattice);
};

// The module's exported function, and its build stamp: "<version> <revision>" as the build's
// version values give them, read before the function is called.
inline constexpr const char* transducerEngineEntry = "textnorm_fst_engine";
inline constexpr const char* transducerEngineBuild = "textnorm_fst_build";

// The stamp that a module must carry to be opened by this program.
std::string transducerEngineStamp();

// The module that the program beside it opens: <folder of the executable>/../lib/quillbay/,
// the executable read from the link /proc/self/exe. Throws EngineUnavailable when that link
// cannot be read: a path relative to the working folder would load whatever lies there.
std::filesystem::path transducerEngineModule(const std::filesystem::path& executableLink = "/proc/self/exe");

// Opens the module at that path, checks its stamp and reads its table; throws
// EngineUnavailable naming the path and the reason when it cannot, or when the module is of
// another build (then nothing in it is called).
const TransducerEngine& openTransducerEngine(const std::filesystem::path& module);

}  // namespace textnorm::fst

extern "C" const textnorm::fst::TransducerEngine* textnorm_fst_engine();
extern "C" const char textnorm_fst_build[];
