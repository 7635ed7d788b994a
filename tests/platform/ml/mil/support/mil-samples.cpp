/*
 * Builds two tables of samples: bundle descriptions assembled field by field, and program texts
 * kept as raw strings. The descriptions come back as a new vector on every call, in the order
 * written, while the programs live in one map that is built on the first call and shared from then
 * on. Two small helpers, describing and array, keep the nested aggregates short enough to read as
 * tables. Nothing here parses or writes a bundle, so a sample is only as consistent as its own
 * literals: names, shapes and types that belong together have to be kept in step by hand.
 */
#include "platform/ml/mil/support/mil-samples.hpp"

namespace miltest {
namespace {

using platform::FeatureDescriptions;
using platform::ModelDescription;
using platform::MultiArrayConstraint;
using platform::SizeRange;
using platform::StateDescription;
using platform::mil::BundleDescription;
using Type = platform::MultiArrayDataType;

// The states default to empty, so a stateless sample passes only inputs and outputs. The arguments
// are taken by value and moved on, which lets callers write them as braced lists. Metadata is not
// a parameter: the samples that have some assign creatorDefinedMetadata on the result.
ModelDescription describing(FeatureDescriptions inputs, FeatureDescriptions outputs, StateDescription states = {}) {
    return {.inputs = std::move(inputs), .outputs = std::move(outputs), .states = std::move(states)};
}

}  // namespace

// Outside the unnamed namespace because the header offers it to other tests too. Only the
// constraint and the optional flag are set; whatever else the description holds keeps its default.
platform::FeatureDescription array(MultiArrayConstraint constraint, bool optional) {
    return {.multiArrayConstraint = std::move(constraint), .isOptional = optional};
}

// Each sample is built in a block of its own, so local names can repeat without clashing, and is
// copied into the vector at the end of the block. The labels are string literals, so the bare
// pointers stay valid after the vector is returned.
std::vector<std::pair<const char*, BundleDescription>> sampleDescriptions() {
    std::vector<std::pair<const char*, BundleDescription>> cases;
    {
        BundleDescription fixed{.formatVersion = 7};
        // The input leaves the element type to the default of fixed(), while the output names
        // float16, so both ways of giving a type occur in one sample.
        fixed.topLevel = describing({{"mel", array(MultiArrayConstraint::fixed({1, 80, 3000}))}},
                                    {{"logits", array(MultiArrayConstraint::fixed({1, 750, 1025}, Type::float16))}});
        cases.push_back({"fixed", fixed});
    }
    {
        BundleDescription flexible{.formatVersion = 8};
        // The three shapes differ in the last dimension alone: 100, 200 or 400.
        auto enumerated = MultiArrayConstraint::enumerated({{1, 80, 100}, {1, 80, 200}, {1, 80, 400}});
        // The first dimension runs from 1 to 4. The second sets only a lower bound of 16 and
        // leaves upperBound at its default, which is the open end the label speaks of. The shape
        // assigned next has to satisfy both: 2 lies within 1 to 4, and 64 is at least 16.
        auto ranged = MultiArrayConstraint::ranged({{.lowerBound = 1, .upperBound = 4}, {.lowerBound = 16}}, Type::int32);
        ranged.shape = {2, 64};  // a default shape inside the ranges
        flexible.topLevel = describing({{"audio", array(enumerated)}, {"tokens", array(ranged)}},
                                       {{"out", array(MultiArrayConstraint::fixed({1}, Type::float64))}});
        cases.push_back({"enumerated and ranged with an unbounded upper end", flexible});
    }
    {
        BundleDescription optional{.formatVersion = 9};
        // Only x is required; the other two pass true for optional, one with the default element
        // type and one as int32.
        optional.topLevel = describing({{"x", array(MultiArrayConstraint::fixed({1, 4}))},
                                        {"temperature", array(MultiArrayConstraint::fixed({1}), true)},
                                        {"step", array(MultiArrayConstraint::fixed({1}, Type::int32), true)}},
                                       {{"y", array(MultiArrayConstraint::fixed({1, 4}))}});
        // The keys must repeat the names of the optional inputs above. The values cover a fraction
        // for the float input and a negative whole number for the int32 one; x is required and so
        // has no entry.
        optional.topLevelDefaults = {{"temperature", 0.5}, {"step", -3}};
        cases.push_back({"optional inputs with defaults", optional});
    }
    {
        // The one sample that fills in the descriptive texts, each with a different value, so that
        // a reader that swaps two fields is noticed.
        BundleDescription stateful{.formatVersion = 9, .shortDescription = "a cache", .version = "1.2",
                                   .author = "tests", .license = "none"};
        stateful.topLevel = describing({{"x", array(MultiArrayConstraint::fixed({1, 4}, Type::float16))}},
                                       {{"y", array(MultiArrayConstraint::fixed({1, 4}, Type::float16))}},
                                       {{"cache", {.shape = {1, 2, 8, 64}, .dataType = Type::float16}}});
        // One value is itself JSON with quotes inside, and one key contains dots, so neither may
        // be split or unescaped on the way through.
        stateful.topLevel.creatorDefinedMetadata = {{"config", "{\"chunk\": 8}"}, {"com.example.version", "3"}};
        cases.push_back({"fp16 state and maker's metadata", stateful});
    }
    {
        // The default has to match a name in the functions list below. It is the second entry
        // there, so taking the first function instead of the named one gives a different answer.
        BundleDescription twoFunctions{.formatVersion = 9, .defaultFunction = "generate"};
        std::map<std::string, std::string, std::less<>> metadata{{"vocabulary", "32"}};
        // Passed by copy to both descriptions, so the two functions declare the same state under
        // the same name, shape and type.
        StateDescription cache{{"kv", {.shape = {2, 8}, .dataType = Type::float16}}};
        // This function takes 8 tokens and gives 8 rows of 32 logits; the next takes 1 token and
        // gives 1 row. The 32 agrees with the vocabulary entry in the metadata.
        auto prefill = describing({{"tokens", array(MultiArrayConstraint::fixed({1, 8}, Type::int32))}},
                                  {{"logits", array(MultiArrayConstraint::fixed({1, 8, 32}))}}, cache);
        auto generate = describing({{"token", array(MultiArrayConstraint::fixed({1, 1}, Type::int32))}},
                                   {{"logits", array(MultiArrayConstraint::fixed({1, 1, 32}))}}, cache);
        // Must come before the functions list is filled, since that copies both descriptions as
        // they stand. The top level receives the metadata only; its inputs, outputs and states
        // stay empty in this sample.
        prefill.creatorDefinedMetadata = generate.creatorDefinedMetadata = twoFunctions.topLevel.creatorDefinedMetadata = metadata;
        twoFunctions.functions = {{.name = "prefill", .description = prefill}, {.name = "generate", .description = generate}};
        cases.push_back({"two functions with a default", twoFunctions});
    }
    return cases;
}


// The static map is initialised once, even with several threads calling, and the reference stays
// good until the program exits. Iteration follows the sorted labels, not the order below, and of
// two entries with the same label only one would be kept.
const std::map<std::string, std::string>& samplePrograms() {
    // Raw strings, so the escapes in the quoted op name reach the reader as backslashes. The 1.0
    // programs spell a scalar as tensor<string, []>("c"), the 1.3 ones as string("w"). Types have
    // to fit the ops: a 7 wide kernel with stride 2 over 8 positions gives (8 - 7) / 2 + 1 = 1,
    // hence [1, 64, 1, 1]. The while loop counts from 0 while below 10, so it ends with i = 10 and
    // v = 1024 * v0. The integer constants sit at the limits of their types, such as -128 and 127.
    static const std::map<std::string, std::string> programs{
        {"blob constant",
         R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-component-MIL", "3500.14.1"}, {"coremltools-version", "8.1"}})]
{
    func main<ios18>(tensor<fp32, [1, 3, 8, 8]> x) {
            tensor<fp16, [64, 3, 7, 7]> w = const()[name = string("w"), val = tensor<fp16, [64, 3, 7, 7]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
            string pad_type = const()[name = string("pad_type"), val = string("valid")];
            tensor<int32, [2]> strides = const()[name = string("strides"), val = tensor<int32, [2]>([2, 2])];
            tensor<fp16, [1, 3, 8, 8]> x16 = cast(dtype = string("fp16"), x = x)[name = string("cast_0")];
            tensor<fp16, [1, 64, 1, 1]> y = conv(dilations = tensor<int32, [2]>([1, 1]), groups = int32(1), pad = tensor<int32, [4]>([0, 0, 0, 0]), pad_type = pad_type, strides = strides, weight = w, x = x16)[name = string("conv_0")];
    } -> (y);
}
)"},
        {"constexpr with attribute parameters",
         R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [4]> x) {
            tensor<fp32, [4]> c = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), name = tensor<string, []>("c"), quantized_data = tensor<int8, [4]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64))), scale = tensor<fp32, []>(0x1p-1), zero_point = tensor<int8, []>(-1)];
            tensor<fp32, [4]> y = add(x = x, y = c)[name = tensor<string, []>("y")];
            tensor<bool, [4]> positive = greater(x = y, y = tensor<fp32, []>(0x0p+0))[name = tensor<string, []>("positive")];
    } -> (y, positive);
}
)"},
        {"stateful function",
         R"(program(1.3)
{
    func main<ios18>(state<tensor<fp16, [1, 4]>> state_0, tensor<fp16, [1, 4]> x) {
        tensor<fp16, [1, 4]> old = read_state(input = state_0)[name = string("old")];
        tensor<fp16, [1, 4]> next = add(x = old, y = x)[name = string("next")];
        write_state(data = next, input = state_0)[name = string("write")];
        tensor<fp16, [1, 4]> y = read_state(input = state_0)[name = string("y")];
    } -> (y);
}
)"},
        {"flexible shapes and two functions",
         R"(program(1.3)
{
    func main<ios18>(tensor<fp32, [?]> input) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"input", [4]}}), ("RangeDims", {{"input", [[0, 4]]}})))] {
        tensor<fp32, [?]> output = relu(x = input)[name = string("output")];
    } -> (output);
    func other<ios18>(tensor<fp32, [2, seq]> x, tensor<fp32, [2, 3]> y) {
        tensor<fp32, [1, seq]> a, tensor<fp32, [1, seq]> b = split(axis = int32(0), num_splits = int32(2), x = x)[name = string("split")];
        tensor<fp32, [3, seq]> joined = concat(axis = int32(0), interleave = bool(false), values = (a, b, tensor<fp32, [1, 1]>([[0x1.8p+1]])))[name = string("concat")];
        tensor<fp32, [2, 3]> table = const()[name = string("table"), val = tensor<fp32, [2, 3]>([[0x1p-1, -0x1.99999ap-4, 3], [1e-5, -0x0p+0, 2.0]])];
        tensor<fp32, [3]> special = const()[name = string("special"), val = tensor<fp32, [3]>([inf, -inf, nan])];
        tensor<fp32, [2, 3]> z = add(x = y, y = table)[name = string("escaped \"name\" \\ with\ttab")];
    } -> (z, joined);
}
)"},
        {"control flow blocks",
         R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [4]> v0, state<tensor<fp32, [4]>> s, tensor<bool, []> p) {
        tensor<int32, []> i0 = const()[name = tensor<string, []>("i0"), val = tensor<int32, []>(0)];
        list<tensor<fp32, [4]>, ?> ls = make_list(dtype = tensor<string, []>("fp32"), elem_shape = (tensor<int32, []>(4)), init_length = tensor<int32, []>(1))[name = tensor<string, []>("ls")];
        tensor<int32, []> i, tensor<fp32, [4]> v = while_loop(loop_vars = (i0, v0))[name = tensor<string, []>("loop")] (tensor<int32, []> li, tensor<fp32, [4]> lv) {
            tensor<bool, []> keep = less(x = li, y = tensor<int32, []>(10))[name = tensor<string, []>("keep")];
        } -> (keep) (tensor<int32, []> bi, tensor<fp32, [4]> bv) {
            tensor<int32, []> next_i = add(x = bi, y = tensor<int32, []>(1))[name = tensor<string, []>("next_i")];
            tensor<fp32, [4]> next_v = mul(x = bv, y = tensor<fp32, []>(0x1p+1))[name = tensor<string, []>("next_v")];
        } -> (next_i, next_v);
        tensor<fp32, [4]> w = read_state(input = s)[name = tensor<string, []>("w")];
        tensor<fp32, [4]> chosen = cond(pred = p)[name = tensor<string, []>("cond")] () {
            tensor<fp32, [4]> t = identity(x = v)[name = tensor<string, []>("t")];
        } -> (t) () {
            tensor<fp32, [4]> f = identity(x = w)[name = tensor<string, []>("f")];
        } -> (f);
        write_state(data = chosen, input = s)[name = tensor<string, []>("write")];
    } -> (chosen, i);
}
)"},
        {"every element type",
         R"(program(1.3)
{
    func main<ios18>() {
        tensor<bool, [2]> b = const()[name = string("b"), val = tensor<bool, [2]>([true, false])];
        tensor<int8, [2]> i8 = const()[name = string("i8"), val = tensor<int8, [2]>([-128, 127])];
        tensor<uint8, [2]> u8 = const()[name = string("u8"), val = tensor<uint8, [2]>([0, 255])];
        tensor<int16, [1]> i16 = const()[name = string("i16"), val = tensor<int16, [1]>([-32768])];
        tensor<uint16, [1]> u16 = const()[name = string("u16"), val = tensor<uint16, [1]>([65535])];
        tensor<int64, [1]> i64 = const()[name = string("i64"), val = tensor<int64, [1]>([-9223372036854775808])];
        tensor<uint64, [1]> u64 = const()[name = string("u64"), val = tensor<uint64, [1]>([18446744073709551615])];
        tensor<uint4, [2]> u4 = const()[name = string("u4"), val = tensor<uint4, [2]>([0, 15])];
        tensor<int4, [2]> i4 = const()[name = string("i4"), val = tensor<int4, [2]>([-8, 7])];
        tensor<fp64, []> f64 = const()[name = string("f64"), val = fp64(0x1.8p+1)];
        tensor<bf16, [1]> bf = const()[name = string("bf"), val = tensor<bf16, [1]>([0x1p+0])];
        tensor<string, [2]> names = const()[name = string("names"), val = tensor<string, [2]>(["a", "b"])];
        tensor<int32, [0]> empty = const()[name = string("empty"), val = tensor<int32, [0]>([])];
    } -> (b);
}
)"},
    };
    return programs;
}

}  // namespace miltest
