/*
 * Turns a text into the output of its cheapest path through a grammar. The text becomes a chain
 * with one arc per byte, which is composed with the grammar, trimmed and freed of epsilon arcs;
 * one shortest-path pass over the result then picks a path and reads its output labels back as
 * bytes. The search indexes its tables by the start state, so apply returns early when composition
 * or epsilon removal leaves none. An empty optional means that no output was found.
 */
#include "textnorm/fst/openfst.hpp"
#include "textnorm/fst/transducer.hpp"

#include "platform/unicode/unicode.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace textnorm::fst::engine {
namespace {

using ::fst::StdArc;
using ::fst::StdVectorFst;
using StateId = StdArc::StateId;

// Builds n + 1 states for n bytes; the empty text gives a single state that is both start and
// final. Reading through unsigned char keeps bytes above 127 positive: "é" in UTF-8 gives the
// labels 195 and 169.
StdVectorFst acceptor(std::string_view text) {
    StdVectorFst fst;
    StateId previous = fst.AddState();
    fst.SetStart(previous);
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
    // The flag is false for a state still to be entered and true for one whose successors have
    // been explored. The explicit stack keeps a long text from deepening the call stack.
    std::vector<std::pair<StateId, bool>> stack = {{fst.Start(), false}};
    while (!stack.empty()) {
        auto [state, done] = stack.back();
        stack.pop_back();
        if (done) {
            finished.push_back(state);
            continue;
        }
        // A state may be pushed several times before it is entered; the later copies are dropped
        // here.
        if (visited[static_cast<std::size_t>(state)]) continue;
        visited[static_cast<std::size_t>(state)] = true;
        stack.emplace_back(state, true);
        for (::fst::ArcIterator<StdVectorFst> arcs(fst, state); !arcs.Done(); arcs.Next())
            if (!visited[static_cast<std::size_t>(arcs.Value().nextstate)]) stack.emplace_back(arcs.Value().nextstate, false);
    }
    // Without cycles this is a topological order: for the arcs 0-1, 0-2, 1-3 and 2-3 the states
    // finish as 3, 2, 1, 0 and are processed as 0, 1, 2, 3.
    std::reverse(finished.begin(), finished.end());
    return finished;
}

struct BackPointer {
    bool present = false;
    StateId previous = 0;
    int label = 0;
};

}  // namespace

std::optional<std::string> bestPathOutput(const StdVectorFst& fst) {
    const auto states = static_cast<std::size_t>(fst.NumStates());
    constexpr float infinity = std::numeric_limits<float>::infinity();
    std::vector<float> distance(states, infinity);
    std::vector<BackPointer> back(states);
    distance[static_cast<std::size_t>(fst.Start())] = 0;
    // In topological order a state's distance is settled before its own arcs are followed, so one
    // pass is enough.
    for (StateId state : processingOrder(fst)) {
        float here = distance[static_cast<std::size_t>(state)];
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
        // Of equal totals the lowest state number wins.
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
        // Label 0 is epsilon and writes nothing; epsilon removal keeps such an arc when its input
        // label is not 0.
        if (pointer.label != 0) bytes += static_cast<char>(static_cast<unsigned char>(pointer.label));
        state = pointer.previous;
    }
    // The walk ran from end to start, so "é" was gathered as 169, 195; the bytes must be turned
    // round before they are decoded.
    std::reverse(bytes.begin(), bytes.end());
    if (bytes.empty()) return std::nullopt;
    return platform::fromScalars(platform::toScalars(bytes));
}

std::optional<std::string> apply(const Transducer& grammar, std::string_view text) {
    StdVectorFst input = acceptor(text);
    StdVectorFst composed;
    ::fst::Compose(input, grammar.fst, &composed);
    if (composed.Properties(::fst::kError, false)) return std::nullopt;
    ::fst::Connect(&composed);
    if (composed.Properties(::fst::kError, false)) return std::nullopt;
    // Nothing left after trimming means that no path of the grammar accepts the whole text.
    if (composed.NumStates() == 0 || composed.Start() == ::fst::kNoStateId) return std::nullopt;
    ::fst::RmEpsilon(&composed);
    if (composed.Properties(::fst::kError, false)) return std::nullopt;
    if (composed.NumStates() == 0 || composed.Start() == ::fst::kNoStateId) return std::nullopt;
    return bestPathOutput(composed);
}

}  // namespace textnorm::fst::engine
