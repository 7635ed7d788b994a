// Abbreviations said in full ("Dr." is "doctor", "z.B." "zum Beispiel"), some only before a
// number ("No. 5"), and English initials joined into one word ("U.S.A." is "USA").

#include "classifier-builder.hpp"

namespace grammars {

void Builder::addAbbreviations(State in, State out) {
    auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    for (const Abbreviation& a : lang_.abbreviations) {
        // "Dr." over "Dr" and a full stop.
        float cost = classCost - (a.written.ends_with('.') ? leavesFullStop : 0);
        std::string name = "tokens { name: \"" + a.spoken + "\" } ";
        State from = ascii(a.written.front()) ? in : anyIn_;
        if (!a.beforeNumber) {
            fst_.transduce(from, ascii(a.written.back()) ? out : otherOut_, a.written, name, cost);
            continue;
        }
        State read = fresh();
        fst_.transduce(from, read, a.written, name + "tokens { cardinal { ", cost);
        State number = fresh();
        fst_.epsilon(read, number);
        readSpaces(fst_, read, number);
        State fields = fresh();
        numberFields(number, fields, Kind::whole, false);
        fst_.write(fields, out, "} } ");
    }
    if (lang_.code != "en") return;
    // Two capitals or more, each followed by a full stop (the last one's may be missing),
    // spaces allowed after a full stop: "U.S.A.", "J. R. R.".
    State open = fst_.write(in, "tokens { name: \"", classCost);
    State letter = fresh(), point = fresh(), more = fresh(), done = fresh();
    for (State from : {open, point})
        for (int c = 'A'; c <= 'Z'; ++c) fst_.arc(from, from == open ? letter : more, c, c);
    fst_.read(letter, point, ".");
    State pointAfterMore = fresh();
    fst_.read(more, pointAfterMore, ".");
    fst_.epsilon(pointAfterMore, point);
    State spaced = fresh();
    readSpaces(fst_, point, spaced);
    for (int c = 'A'; c <= 'Z'; ++c) fst_.arc(spaced, more, c, c);
    fst_.epsilon(pointAfterMore, done);
    fst_.epsilon(more, done, leavesFullStop);
    fst_.write(done, out, "\" } ");
}

}  // namespace grammars
