// A number and a unit after it ("3 km", "-5 °C", "2,5 kg"): the unit's word agrees with the
// number, and its number reads in the unit's gender.

#include "classifier-builder.hpp"

#include <map>

namespace grammars {

void Builder::addMeasures(State in, State out, State beforePunctuation) {
    // The number's field names the reader, which depends on the unit after it, as do words
    // said before the number: one branch per gender and leading words.
    std::map<std::pair<bool, std::string>, std::vector<const Unit*>> branches;
    for (const Unit& unit : lang_.units) branches[{unit.feminine, unit.before}].push_back(&unit);
    for (const auto& [key, units] : branches) {
        const auto& [feminine, before] = key;
        State open = fst_.write(in, "tokens { measure { ", classCost);
        if (!before.empty()) open = fst_.write(open, quoted("units", before));
        // Where the number ends, by the form of the unit it asks for; English four-digit
        // numbers ending in 0 before "s" are decades ("1990 s"), not seconds.
        State singular = fresh(), plural = fresh(), millions = fresh(), decadeLike = fresh();
        State unsigned_ = fresh();
        fst_.epsilon(open, unsigned_);
        readAny(open, unsigned_, minusSigns(), quoted("negative", lang_.minus));
        std::string wholeField = !lang_.genderedNumbers ? "integer" : feminine ? "integer_feminine" : "integer_masculine";
        bool countsTwo = !lang_.twoBeforeUnits.empty();
        auto wholeEnd = [&](const ScanEnd& e) -> State {
            // The single digit 2 (its last digit 2, not after a 1) reads 两 before a unit.
            if (countsTwo && e.digits == 1 && e.lastClass == 2) return -1;
            if (e.one || (e.zero && lang_.singularBelowTwo)) return singular;
            if (e.roundMillions()) return millions;
            if (lang_.yearsAlone && e.digits == 4 && e.trailingZeros >= 1) return decadeLike;
            return plural;
        };
        for (State close : wholeNumber(unsigned_, wholeField, wholeEnd, {.trackZeros = true, .trackSuffix = countsTwo}))
            delayed_.push_back(close);
        if (countsTwo) fst_.transduce(unsigned_, plural, "2", quoted("words", lang_.twoBeforeUnits));
        // English reads a measure's whole part as a cardinal, with "and".
        decimalFields(unsigned_, lang_.code == "en" ? "integer" : "integer_part",
                      [&](bool belowTwo) { return belowTwo && lang_.singularBelowTwo ? singular : plural; }, true);
        // The unit, after a space or none; a one-letter unit after a space where words are
        // written apart ("3 m", not "3m").
        for (auto [number, form] : {std::pair{singular, 0}, {plural, 1}, {millions, 2}, {decadeLike, 1}}) {
            State spaced = fresh();
            readSpaces(fst_, number, spaced);
            for (const Unit* unit : units) {
                if (number == decadeLike && unit->symbol == "s") continue;
                const std::string& word = form == 0 ? unit->singular : form == 2 && !unit->ofMillions.empty() ? unit->ofMillions : unit->plural;
                State end = fresh();
                bool asciiEnd = static_cast<unsigned char>(unit->symbol.back()) < 0x80;
                fst_.write(end, unit->beforePunctuation ? beforePunctuation : asciiEnd ? out : otherOut_, quoted("units", word) + "} } ");
                bool needsSpace = lang_.spaced && unit->symbol.size() == 1 && isAsciiLetter(static_cast<unsigned char>(unit->symbol[0]));
                if (!needsSpace) fst_.read(number, end, unit->symbol);
                fst_.read(spaced, end, unit->symbol);
            }
        }
    }
}

}  // namespace grammars
