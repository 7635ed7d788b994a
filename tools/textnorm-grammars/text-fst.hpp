#pragma once
// A weighted transducer over the bytes of UTF-8 text, built state by state and saved in
// OpenFst's text form for fstcompile. Label 0 is epsilon; weights are costs.

#include <string>
#include <string_view>
#include <vector>

namespace grammars {

using State = int;

class TextFst {
public:
    TextFst();
    State start() const { return 0; }
    State add();
    void arc(State from, State to, int input, int output, float weight = 0);
    void epsilon(State from, State to, float weight = 0) { arc(from, to, 0, 0, weight); }
    void final(State state, float weight = 0);

    // Chains that read nothing and write the bytes, read the bytes and write nothing, or read
    // and write them; each returns the state at its end (or ends in `to`).
    State write(State from, std::string_view bytes, float weight = 0);
    void write(State from, State to, std::string_view bytes, float weight = 0);
    State read(State from, std::string_view bytes);
    void read(State from, State to, std::string_view bytes);
    State copy(State from, std::string_view bytes);
    // Reads `in` and writes `out`, byte against byte as far as both go.
    void transduce(State from, State to, std::string_view in, std::string_view out, float weight = 0);

    // Rewrites the paths from each state that write before they read so that they read
    // their first byte first: a composition then follows only the readings that byte allows,
    // in place of every reading the state opens. The rewritten writes share their prefixes.
    // The states are taken in turn, each seeing the ones before it rewritten.
    void readFirst(const std::vector<State>& states);

    std::size_t arcCount() const { return arcs_.size(); }
    // Saves the states on some path from the start to a final state.
    void save(const std::string& path) const;

private:
    struct Arc {
        State from;
        State to;
        int input;
        int output;
        float weight;
    };
    int states_ = 1;
    std::vector<Arc> arcs_;
    std::vector<std::pair<State, float>> finals_;
};

}  // namespace grammars
