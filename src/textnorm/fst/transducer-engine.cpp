// The program's side of the grammar engine: transducer.hpp's functions, each a call into the
// module, which is opened on the first.
#include "textnorm/fst/transducer-engine.hpp"

#include <cstring>

#include "platform/host/program-files.hpp"
#include "platform/host/shared-libraries.hpp"
#include "platform/unicode/unicode.hpp"
#include "version/build-version.hpp"

namespace textnorm::fst {

namespace fs = std::filesystem;

namespace {

constexpr const char* engineWhat = "the normaliser's grammar engine";

[[noreturn]] void unavailable(const std::string& reason) {
    throw EngineUnavailable(std::string(engineWhat) + " could not be loaded: " + reason);
}

}  // namespace

std::string transducerEngineStamp() { return version::buildStamp(); }

fs::path transducerEngineModule(const fs::path& executableLink) {
    try {
        return platform::programLibraryFile("libtextnorm-fst.so", executableLink);
    } catch (const std::runtime_error& error) {
        unavailable(error.what());
    }
}

const TransducerEngine& openTransducerEngine(const fs::path& module) {
    const std::string path = module.string();
    const char* const names[]{path.c_str()};
    try {
        const platform::SharedLibraries library(engineWhat, names);
        const TransducerEngine* (*entry)() = nullptr;
        library.resolve(entry, transducerEngineEntry);
        const char* stamp = nullptr;
        try {
            library.resolve(stamp, transducerEngineBuild);
        } catch (const std::runtime_error&) {
            unavailable(path + " carries no build stamp");
        }
        // Another build's table may be laid out otherwise: its functions are never called.
        const std::string expected = transducerEngineStamp();
        if (std::strcmp(stamp, expected.c_str()) != 0)
            unavailable(path + " is of build \"" + std::string(stamp) + "\", the program of build \"" + expected + "\"");
        return *entry();
    } catch (const EngineUnavailable&) {
        throw;
    } catch (const std::runtime_error& error) {
        // The loader's reason names the path, a missing function does not.
        const std::string reason = error.what();
        throw EngineUnavailable(reason.find(path) == std::string::npos ? reason + " (" + path + ")" : reason);
    }
}

namespace {

// Opened once, from whichever thread loads the first grammar; a failure is thrown to that
// caller and tried again by the next.
const TransducerEngine& engineTable() {
    static const TransducerEngine& engine = openTransducerEngine(transducerEngineModule());
    return engine;
}

}  // namespace

void TransducerDeleter::operator()(const Transducer* transducer) const { engineTable().deleteTransducer(transducer); }

std::size_t stateCount(const Transducer& transducer) { return engineTable().stateCount(transducer); }

Grammar load_gz(const unsigned char* bytes, std::size_t size) { return Grammar(engineTable().load_gz(bytes, size)); }

namespace engine {

std::optional<std::string> pathText(const std::string& bytes) {
    if (bytes.empty()) return std::nullopt;
    return platform::fromScalars(platform::toScalars(bytes));
}

void LatticeDeleter::operator()(const Lattice* lattice) const { engineTable().deleteLattice(lattice); }

LatticePointer lattice(const Transducer& grammar, std::string_view text) {
    return LatticePointer(engineTable().lattice(grammar, text));
}

std::optional<std::string> bestPath(const Lattice& lattice) {
    std::optional<std::string> bytes = engineTable().bestPathBytes(lattice);
    if (!bytes) return std::nullopt;
    return pathText(*bytes);
}

std::optional<std::string> apply(const Transducer& grammar, std::string_view text) {
    LatticePointer composed = lattice(grammar, text);
    if (!composed) return std::nullopt;
    return bestPath(*composed);
}

}  // namespace engine

}  // namespace textnorm::fst
