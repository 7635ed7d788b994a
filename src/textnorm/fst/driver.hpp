#pragma once
// The tagged-output driver of the grammar-based normaliser: the classification grammar tags
// the text, each token block is verbalised (its fields tried in every order until the
// verbalisation grammar accepts one), the blocks are joined, post-processed, and the
// spacing around punctuation is matched to the input.

#include "textnorm/fst/transducer.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace textnorm::fst::driver {

struct Field;
using FieldList = std::vector<Field>;

struct PreserveOrder {
    bool operator==(const PreserveOrder&) const = default;
};

// A string value, a nested field list or the preserve-order marker.
struct Val {
    std::variant<std::string, FieldList, PreserveOrder> value;
    bool operator==(const Val&) const;
};

struct Field {
    std::string name;
    Val value;
    bool operator==(const Field&) const = default;
};

// A cursor over tagged text, read as Unicode scalars.
class TagParser {
public:
    explicit TagParser(std::string_view text);
    // Fields from the current place; stops, never fails, where the syntax ends.
    FieldList fields();

private:
    std::string stringValue();
    void skipWhiteSpace();
    bool atEnd() const { return position_ >= text_.size(); }
    std::u32string text_;
    std::size_t position_ = 0;
};

// Every ordering of the fields, in lexicographic order of their positions.
std::vector<FieldList> perms(const FieldList& fields);

// The serialisations of a field list in the order they are offered to the verbaliser.
std::vector<std::string> permute(const FieldList& fields);

// The text with the spacing around each ASCII punctuation mark matched to the input.
std::string post_process_punct(std::string_view input, std::string_view text);

// post: none for the languages without post-processing.
std::string normalize(const Transducer& classify, const Transducer& verbalize, const Transducer* post,
                      std::string_view text, std::string_view separator);

}  // namespace textnorm::fst::driver
