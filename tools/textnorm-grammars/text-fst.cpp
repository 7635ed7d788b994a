/*
 * Holds a byte transducer as a flat list of arcs, with states that are no more than numbers from a
 * counter. The string helpers all come down to transduce, which appends a chain of arcs between
 * two states. Once a grammar is built, readFirst can reorder chosen states so that reading comes
 * before writing; it replaces the arc list, leaving behind states that nothing enters. Saving
 * changes nothing in memory: it works out which states lie on a complete path and prints those
 * alone, so such leftovers cost nothing in the output.
 */
#include "text-fst.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <tuple>

namespace grammars {

TextFst::TextFst() = default;

// The start is state 0 and exists from construction, so the first call returns 1.
State TextFst::add() { return states_++; }

void TextFst::arc(State from, State to, int input, int output, float weight) {
    arcs_.push_back({from, to, input, output, weight});
}

void TextFst::final(State state, float weight) { finals_.emplace_back(state, weight); }

State TextFst::write(State from, std::string_view bytes, float weight) {
    State end = add();
    write(from, end, bytes, weight);
    return end;
}

void TextFst::write(State from, State to, std::string_view bytes, float weight) { transduce(from, to, "", bytes, weight); }

State TextFst::read(State from, std::string_view bytes) {
    State end = add();
    read(from, end, bytes);
    return end;
}

void TextFst::read(State from, State to, std::string_view bytes) { transduce(from, to, bytes, "", 0); }

State TextFst::copy(State from, std::string_view bytes) {
    State end = add();
    transduce(from, end, bytes, bytes, 0);
    return end;
}

// The shorter side is padded with label 0: reading "a" and writing "xyz" gives the arcs a:x, 0:y,
// 0:z through two new states. The weight sits on the first arc alone, so the chain is paid for
// once whatever its length.
void TextFst::transduce(State from, State to, std::string_view in, std::string_view out, float weight) {
    std::size_t steps = std::max(in.size(), out.size());
    // With both strings empty the loop would add no arc and leave the two states unconnected.
    if (steps == 0) {
        epsilon(from, to, weight);
        return;
    }
    State state = from;
    for (std::size_t i = 0; i < steps; ++i) {
        State next = i + 1 == steps ? to : add();
        // Bytes of UTF-8 above 127 would turn negative through a signed char; the cast keeps
        // labels within 0 to 255.
        int input = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
        int output = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
        arc(state, next, input, output, i == 0 ? weight : 0);
        state = next;
    }
}

// For each state, collects the paths of non-reading arcs up to a reading arc, drops the state's
// own non-reading arcs and lays the paths anew. A path that writes "ab" and then reads 5 as 5
// becomes 5:a, 0:b, 0:5 and a last epsilon to where the reading arc led. Throws std::logic_error
// where writes loop or lead to an ending that cannot be dropped.
void TextFst::readFirst(const std::vector<State>& states) {
    std::vector<std::vector<std::size_t>> leaving(static_cast<std::size_t>(states_));
    for (std::size_t i = 0; i < arcs_.size(); ++i) leaving[static_cast<std::size_t>(arcs_[i].from)].push_back(i);
    std::vector<bool> removed(arcs_.size(), false);
    auto addArc = [&](const Arc& a) {
        // States added during the rewrite have no row in the index yet.
        if (static_cast<std::size_t>(a.to) >= leaving.size() || static_cast<std::size_t>(a.from) >= leaving.size())
            leaving.resize(static_cast<std::size_t>(states_));
        // The arc's position is taken before it is appended. The index and the removed flags must
        // grow along with the arcs, since states later in the list walk over them.
        leaving[static_cast<std::size_t>(a.from)].push_back(arcs_.size());
        arcs_.push_back(a);
        removed.push_back(false);
    };
    std::map<State, float> finalWeights;
    for (const auto& [finalState, finalWeight] : finals_) finalWeights[finalState] = finalWeight;
    for (State state : states) {
        // Each path of writes from the state up to its first read: the bytes written, its
        // cost, and the arc that reads.
        struct Path {
            std::string written;
            float weight;
            std::size_t reading;
        };
        std::vector<Path> paths;
        auto ownFinal = finalWeights.find(state);
        // Marks only the states on the current path, cleared on the way back, so two branches may
        // meet in one state while a true loop throws instead of recursing forever.
        std::vector<bool> onPath(static_cast<std::size_t>(states_), false);
        std::function<void(State, std::string&, float)> walk = [&](State at, std::string& written, float weight) {
            if (onPath[static_cast<std::size_t>(at)]) throw std::logic_error("a loop of writes that read nothing");
            onPath[static_cast<std::size_t>(at)] = true;
            // Ending after writes alone cannot be moved past a read; it may be dropped where
            // the state itself ends at no greater cost.
            auto atFinal = finalWeights.find(at);
            if (atFinal != finalWeights.end() && at != state &&
                !(ownFinal != finalWeights.end() && ownFinal->second <= weight + atFinal->second))
                throw std::logic_error("a final state reached by writes alone");
            for (std::size_t i : leaving[static_cast<std::size_t>(at)]) {
                if (removed[i]) continue;
                const Arc a = arcs_[i];
                if (a.input != 0) {
                    // Arcs that read straight from the state itself are already in the wanted form
                    // and stay as they are.
                    if (at != state) paths.push_back({written, weight, i});
                    continue;
                }
                if (a.output != 0) written.push_back(static_cast<char>(a.output));
                walk(a.to, written, weight + a.weight);
                if (a.output != 0) written.pop_back();
            }
            onPath[static_cast<std::size_t>(at)] = false;
        };
        std::string written;
        walk(state, written, 0);
        // Only this state's own arcs go, and only after the walk, which skips removed ones. The
        // states further along keep theirs, because other arcs may still enter them.
        for (std::size_t i : leaving[static_cast<std::size_t>(state)])
            if (arcs_[i].input == 0) removed[i] = true;
        // The new writes form a tree per byte read, keyed by the bytes written so far.
        std::map<std::pair<int, std::string>, State> tree;
        for (const Path& path : paths) {
            const Arc reading = arcs_[path.reading];
            std::string out = path.written;
            // The reading arc's own output comes after the bytes written before it, so the whole
            // output keeps its order.
            if (reading.output != 0) out.push_back(static_cast<char>(reading.output));
            State at = state;
            for (std::size_t n = 1; n <= out.size(); ++n) {
                auto [node, added] = tree.try_emplace({reading.input, out.substr(0, n)}, 0);
                if (added) {
                    node->second = add();
                    // Only the first arc of a branch reads. Arcs in the tree cost nothing because
                    // several paths may share them: "ab" and "ac" after the same byte share the
                    // arc that writes "a".
                    addArc({at, node->second, n == 1 ? reading.input : 0, static_cast<unsigned char>(out[n - 1]), 0});
                }
                at = node->second;
            }
            if (out.empty()) {
                addArc({state, reading.to, reading.input, 0, path.weight + reading.weight});
            } else {
                // The path's whole cost goes on an arc of its own, since the node reached may also
                // be the prefix of a longer output.
                addArc({at, reading.to, 0, 0, path.weight + reading.weight});
            }
        }
    }
    // Removed arcs are dropped only now: the index and the collected paths refer to arcs by
    // position.
    std::vector<Arc> kept;
    for (std::size_t i = 0; i < arcs_.size(); ++i)
        if (!removed[i]) kept.push_back(arcs_[i]);
    arcs_ = std::move(kept);
}

// Keeps the states found both by a search forward from the start and by one backward from the
// final states.
void TextFst::save(const std::string& path) const {
    auto size = static_cast<std::size_t>(states_);
    std::vector<std::vector<std::size_t>> leaving(size), entering(size);
    for (std::size_t i = 0; i < arcs_.size(); ++i) {
        leaving[static_cast<std::size_t>(arcs_[i].from)].push_back(i);
        entering[static_cast<std::size_t>(arcs_[i].to)].push_back(i);
    }
    // The list passed in is a copy and serves as the stack. States are marked when pushed, so each
    // is expanded once and loops come to an end.
    auto search = [&](std::vector<State> from, const std::vector<std::vector<std::size_t>>& links, bool forward) {
        std::vector<bool> seen(size, false);
        for (State s : from) seen[static_cast<std::size_t>(s)] = true;
        while (!from.empty()) {
            State s = from.back();
            from.pop_back();
            for (std::size_t i : links[static_cast<std::size_t>(s)]) {
                State next = forward ? arcs_[i].to : arcs_[i].from;
                if (!seen[static_cast<std::size_t>(next)]) {
                    seen[static_cast<std::size_t>(next)] = true;
                    from.push_back(next);
                }
            }
        }
        return seen;
    };
    std::vector<State> finalStates;
    for (const auto& entry : finals_) finalStates.push_back(entry.first);
    std::vector<bool> reachable = search({start()}, leaving, true);
    std::vector<bool> ending = search(finalStates, entering, false);
    // Kept states are numbered afresh, the start first: fstcompile takes the source state of
    // the first line as the start state.
    std::vector<int> number(size, -1);
    int count = 0;
    // The start has index 0, so when kept it is numbered 0 and its lines come first. When no final
    // state can be reached, nothing is numbered and the file comes out empty.
    for (std::size_t s = 0; s < size; ++s)
        if (reachable[s] && ending[s]) number[s] = count++;
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    for (std::size_t s = 0; s < size; ++s) {
        if (number[s] < 0) continue;
        for (std::size_t i : leaving[s]) {
            const Arc& a = arcs_[i];
            if (number[static_cast<std::size_t>(a.to)] < 0) continue;
            std::fprintf(file, "%d %d %d %d %g\n", number[s], number[static_cast<std::size_t>(a.to)], a.input, a.output, a.weight);
        }
    }
    for (const auto& [state, weight] : finals_)
        if (number[static_cast<std::size_t>(state)] >= 0) std::fprintf(file, "%d %g\n", number[static_cast<std::size_t>(state)], weight);
    // Buffered output may be written only at closing, so a full disk can first show here.
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace grammars
