/*
 * Runs OpenFst's ShortestPath on a lattice, then walks the path found from its start state,
 * gathering output labels as bytes that become the text.
 */
#include "openfst-shortest-path.hpp"

#include <fst/shortest-path.h>

#include "textnorm/fst/lattice.hpp"

namespace benchpeer {

std::optional<std::string> openFstShortestPath(const textnorm::fst::engine::Lattice& lattice) {
    ::fst::StdVectorFst path;
    ::fst::ShortestPath(lattice.fst, &path);
    if (path.Properties(::fst::kError, false) || path.Start() == ::fst::kNoStateId) return std::nullopt;
    std::string bytes;
    for (::fst::StdArc::StateId state = path.Start(); path.NumArcs(state) > 0;) {
        ::fst::ArcIterator<::fst::StdVectorFst> arcs(path, state);
        // Label 0 is OpenFst's epsilon and adds nothing; other labels are single bytes.
        if (arcs.Value().olabel != 0) bytes += static_cast<char>(static_cast<unsigned char>(arcs.Value().olabel));
        state = arcs.Value().nextstate;
    }
    return textnorm::fst::engine::pathText(bytes);
}

}  // namespace benchpeer
