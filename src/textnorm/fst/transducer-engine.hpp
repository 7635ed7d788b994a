#pragma once
// The grammar engine, the one part of the normaliser that needs OpenFst: transducer.cpp,
// built as a module of its own (lib/quillbay/libtextnorm-fst.so beside the program's bin
// folder) and opened the first time a grammar is loaded, so that a program that never
// normalises text does not load OpenFst at its start. The module and the program are built
// together; what crosses between them is this table.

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

// The module's one exported function.
inline constexpr const char* transducerEngineEntry = "textnorm_fst_engine";

// The module that the program beside it opens: <folder of /proc/self/exe>/../lib/quillbay/.
std::filesystem::path transducerEngineModule();

// Opens the module at that path and reads its table; throws std::runtime_error naming the
// path and the loader's reason when it cannot.
const TransducerEngine& openTransducerEngine(const std::filesystem::path& module);

}  // namespace textnorm::fst

extern "C" const textnorm::fst::TransducerEngine* textnorm_fst_engine();
