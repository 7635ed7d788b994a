// Elementwise ops: binary arithmetic with numpy broadcasting, comparisons and logic, the
// unary functions, cast, the activations, softmax and select. Floating values are fp32
// whatever their declared type; integers int32; bools one byte.

#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "platform/ml/float16.hpp"
#include "platform/ml/mil/elementwise-tail.hpp"
#include "platform/ml/mil/kernel-support.hpp"
#include "platform/ml/mil/softmax-row.hpp"

namespace platform::mil {
namespace {

using namespace kernels;
using ArrayMap = Eigen::Map<Eigen::ArrayXf>;
using ConstArrayMap = Eigen::Map<const Eigen::ArrayXf>;

// ---- binary

enum class Binary { add, sub, mul, div, pow, maximum, minimum, floorDiv, mod };
// Template arguments of runCompare, so that the operator is chosen at compile time and not for
// each element.
enum class Compare { equal, notEqual, greater, greaterEqual, less, lessEqual };
// Template arguments of runLogic; exclusive is the xor.
enum class Logic { conjunction, disjunction, exclusive };

// A run of n elements: a and b step by sa and sb (0 or 1).
template <Binary op>
void floatRun(const float* a, int sa, const float* b, int sb, float* out, std::size_t n) {
    // Each instance keeps a single branch, so the loops below carry no test of op. The integer
    // counterpart is integerApply.
    auto apply = [](float x, float y) -> float {
        if constexpr (op == Binary::add) return x + y;
        if constexpr (op == Binary::sub) return x - y;
        if constexpr (op == Binary::mul) return x * y;
        if constexpr (op == Binary::div) return x / y;
        if constexpr (op == Binary::pow) return std::pow(x, y);
        // NaN on either side gives NaN: a NaN x is returned at once, and with a NaN y the
        // comparison is false and y is returned. minimum works the same way.
        if constexpr (op == Binary::maximum) return (std::isnan(x) || x > y) ? x : y;
        if constexpr (op == Binary::minimum) return (std::isnan(x) || x < y) ? x : y;
        if constexpr (op == Binary::floorDiv) return std::floor(x / y);
        if constexpr (op == Binary::mod) {
            // numpy's: the result has the sign of y.
            if (y == 0) return std::numeric_limits<float>::quiet_NaN();
            // fmod takes the sign of x, so a remainder of the other sign than y is moved by one y:
            // for -7 and 3 it is -1 and becomes 2, for 7 and -3 it is 1 and becomes -2.
            float r = std::fmod(x, y);
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            // A zero remainder takes the sign of y too, so -6 mod 3 is +0 although fmod gives -0.
            return r == 0 ? std::copysign(0.0f, y) : r;
        }
    };
    if (sa == 1 && sb == 1) {
        // These four are written as Eigen array expressions, which are vectorized; the return
        // keeps them from the scalar loop below, which serves the other operations.
        if constexpr (op == Binary::add || op == Binary::sub || op == Binary::mul || op == Binary::div) {
            ConstArrayMap x(a, static_cast<Eigen::Index>(n)), y(b, static_cast<Eigen::Index>(n));
            ArrayMap o(out, static_cast<Eigen::Index>(n));
            if constexpr (op == Binary::add) o = x + y;
            if constexpr (op == Binary::sub) o = x - y;
            if constexpr (op == Binary::mul) o = x * y;
            if constexpr (op == Binary::div) o = x / y;
            return;
        }
        for (std::size_t i = 0; i < n; ++i) out[i] = apply(a[i], b[i]);
    } else if (sa == 1) {
        // A step of 0 means one element stands for the whole run, so it is read once before the
        // loop.
        const float y = b[0];
        for (std::size_t i = 0; i < n; ++i) out[i] = apply(a[i], y);
    } else if (sb == 1) {
        const float x = a[0];
        for (std::size_t i = 0; i < n; ++i) out[i] = apply(x, b[i]);
    } else {
        // Both operands are single elements, so the function is computed once and its value
        // repeated.
        const float v = apply(a[0], b[0]);
        std::fill_n(out, n, v);
    }
}

template <Binary op>
std::int32_t integerApply(RunContext& context, std::int64_t x, std::int64_t y) {
    // The operands arrive widened to 64 bits so that a quotient can exceed int32 before it is
    // clamped: -2147483648 / -1 is 2147483648 and becomes 2147483647.
    auto saturate = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    };
    // Sum, difference and product wrap modulo 2^32. They go through unsigned because overflow in
    // signed arithmetic is undefined: 2147483647 + 1 gives -2147483648.
    if constexpr (op == Binary::add) return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(y));
    if constexpr (op == Binary::sub) return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(y));
    if constexpr (op == Binary::mul) return static_cast<std::int32_t>(static_cast<std::uint32_t>(x) * static_cast<std::uint32_t>(y));
    if constexpr (op == Binary::maximum) return static_cast<std::int32_t>(std::max(x, y));
    if constexpr (op == Binary::minimum) return static_cast<std::int32_t>(std::min(x, y));
    if constexpr (op == Binary::pow) {
        // Only 1 and -1 have an integer value at a negative power, and for -1 it depends on
        // whether the exponent is odd. Any other base, 0 included, fails the node.
        if (y < 0) {
            if (x == 1) return 1;
            if (x == -1) return y % 2 ? -1 : 1;
            context.fail("an integer raised to a negative power");
        }
        // Power by repeated squaring, one step for each bit of y. For 3 to the 5th the set bits of
        // 5 multiply in 3 and then 81, giving 243. A y of 0 skips the loop and gives 1, for x = 0
        // as well.
        std::int64_t result = 1, base = x;
        for (std::int64_t e = y; e > 0; e >>= 1) {
            // Only the low 32 bits are kept after each product, which gives the same wrapped
            // result as multiplying x out in int32 and keeps the next product within 64 bits.
            if (e & 1) result = static_cast<std::int64_t>(static_cast<std::uint64_t>(result) * static_cast<std::uint64_t>(base)) & 0xffffffff;
            base = static_cast<std::int64_t>(static_cast<std::uint64_t>(base) * static_cast<std::uint64_t>(base)) & 0xffffffff;
        }
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(result));
    }
    // Placed after the operations that do not divide, so it covers div, floorDiv and mod alone.
    if (y == 0) context.fail("an integer division by zero");
    if constexpr (op == Binary::div) return saturate(x / y);  // true division, truncated toward zero
    // C++ division rounds toward zero, so the quotient is lowered by one when there is a remainder
    // and the signs differ. For -7 and 2, x / y is -3 and the quotient -4; mod is then -7 + 8 = 1.
    const std::int64_t quotient = x / y - ((x % y != 0 && ((x < 0) != (y < 0))) ? 1 : 0);
    if constexpr (op == Binary::floorDiv) return saturate(quotient);
    // No clamping is needed: the remainder is smaller in size than y.
    return static_cast<std::int32_t>(x - quotient * y);  // mod, with the sign of y
}

// Calls run(a, sa, b, sb, out, n) over every run of a broadcast binary loop.
template <class A, class B, class Out, class Run>
void broadcastBinary(RunContext& context, const Tensor& x, const Tensor& y, Tensor& out, Run run) {
    // The loop splits the output into outer runs of inner elements. Within a run each operand
    // moves by its innerStep, and offset gives where the run starts in that operand.
    const BroadcastLoop loop(out.dims, {&x.dims, &y.dims});
    const auto* a = static_cast<const A*>(x.data);
    const auto* b = static_cast<const B*>(y.data);
    auto* o = static_cast<Out*>(out.data);
    // Made once before the parallel part and shared by the tasks, each of which applies it to its
    // own piece.
    const TailRun tail(context, out);
    // Few long runs (two same-shaped tensors make one) are cut into pieces for the pool.
    const std::size_t piece = loop.outer >= 4 * context.pool().threadCount() ? loop.inner : std::min(loop.inner, parallelThreshold);
    // Rounded up, so a shorter last piece is counted. An empty run gives 0 pieces and thus no
    // tasks, which keeps both this division and the one by pieces below from dividing by zero.
    const std::size_t pieces = loop.inner == 0 ? 0 : (loop.inner + piece - 1) / piece;
    parallelRange(context, loop.outer * pieces, piece, [&](std::size_t begin, std::size_t end) {
        for (std::size_t task = begin; task < end; ++task) {
            // With runs of 10 cut into pieces of 4 there are 3 pieces to a run. Task 5 is then
            // piece 2 of run 1: first is 8, n is 2 and at is 18.
            const std::size_t r = task / pieces, first = task % pieces * piece, n = std::min(piece, loop.inner - first);
            const std::size_t at = r * loop.inner + first;
            // Multiplying first by the step leaves a broadcast operand on its single element,
            // whichever piece of the run this is.
            run(a + loop.offset(0, r) + first * static_cast<std::size_t>(loop.innerStep[0]), loop.innerStep[0], b + loop.offset(1, r) + first * static_cast<std::size_t>(loop.innerStep[1]), loop.innerStep[1],
                o + at, n);
            // The tail follows at once on the piece just written. It is given the position in the
            // output as well as the pointer, because the pointer alone does not tell which
            // elements these are. Only float outputs take one.
            if constexpr (std::is_same_v<Out, float>) tail.apply(o + at, at, n);
        }
    });
}

template <Binary op>
void runBinary(RunContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& y = context.input("y");
    Tensor& out = context.output(0);
    // The output's storage speaks for the operands too, since inferBinary demands one storage for
    // both and gives the result the type of one of them.
    if (out.storage() == Storage::f32) {
        broadcastBinary<float, float, float>(context, x, y, out, floatRun<op>);
        return;
    }
    broadcastBinary<std::int32_t, std::int32_t, std::int32_t>(
        context, x, y, out, [&](const std::int32_t* a, int sa, const std::int32_t* b, int sb, std::int32_t* o, std::size_t n) {
            // The step is 0 or 1, so i * step is either always the first element or element i.
            for (std::size_t i = 0; i < n; ++i) o[i] = integerApply<op>(context, a[i * static_cast<std::size_t>(sa)], b[i * static_cast<std::size_t>(sb)]);
        });
}

std::vector<ValueType> inferBinary(InferContext& context) {
    requireFloatingOrInt(context, "x");
    requireFloatingOrInt(context, "y");
    const auto a = context.type("x"), b = context.type("y");
    // Storages are compared, not declared types, so fp16 with fp32 passes: both are held as fp32.
    if (storageOf(a.dataType) != storageOf(b.dataType)) {
        throw OpError(fmt::format("x is {} and y {}: they must be of one type", milTypeName(a.dataType), milTypeName(b.dataType)));
    }
    // A constant operand may be of the other floating type; the result has the computed one's.
    const MilDataType type = context.value("x") && !context.value("y") ? b.dataType : a.dataType;
    return {ValueType::tensor(type, broadcastDims(a.dims, b.dims, &context))};
}

template <Compare op>
void runCompare(RunContext& context) {
    const Tensor& x = context.input("x");
    const Tensor& y = context.input("y");
    Tensor& out = context.output(0);
    // Floats compare as IEEE 754 has it: with a NaN on either side notEqual is true and the other
    // five are false.
    auto compare = [](auto p, auto q) {
        if constexpr (op == Compare::equal) return p == q;
        if constexpr (op == Compare::notEqual) return p != q;
        if constexpr (op == Compare::greater) return p > q;
        if constexpr (op == Compare::greaterEqual) return p >= q;
        if constexpr (op == Compare::less) return p < q;
        if constexpr (op == Compare::lessEqual) return p <= q;
    };
    // The tag carries only its type, which picks the element type of both operands; its value is
    // not used.
    auto each = [&](auto tag) {
        using T = decltype(tag);
        broadcastBinary<T, T, std::uint8_t>(context, x, y, out, [&](const T* a, int sa, const T* b, int sb, std::uint8_t* o, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) o[i] = compare(a[i * static_cast<std::size_t>(sa)], b[i * static_cast<std::size_t>(sb)]);
        });
    };
    // The inputs' storage is switched on, not the output's, because the output is bool whatever is
    // compared. What is neither float nor integer is compared as bytes.
    switch (x.storage()) {
        case Storage::f32: each(float{}); break;
        case Storage::i32: each(std::int32_t{}); break;
        default: each(std::uint8_t{}); break;
    }
}

template <Logic op>
void runLogic(RunContext& context) {
    broadcastBinary<std::uint8_t, std::uint8_t, std::uint8_t>(
        context, context.input("x"), context.input("y"), context.output(0),
        [](const std::uint8_t* a, int sa, const std::uint8_t* b, int sb, std::uint8_t* o, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                // The bytes are turned into bools first, so that any nonzero byte counts as true.
                // Compared as bytes, 1 and 2 would differ and xor would be true.
                const bool p = a[i * static_cast<std::size_t>(sa)], q = b[i * static_cast<std::size_t>(sb)];
                if constexpr (op == Logic::conjunction) o[i] = p && q;
                if constexpr (op == Logic::disjunction) o[i] = p || q;
                if constexpr (op == Logic::exclusive) o[i] = p != q;
            }
        });
}

// ---- unary

// Applies f to every element of x (fp32) into the output, in parallel chunks.
template <class F>
void mapFloats(RunContext& context, F f) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    const float* in = x.f32();
    float* o = out.f32();
    const TailRun tail(context, out);
    // Chunks are cut by element without regard to shape, so f must not depend on where an element
    // lies.
    parallelRange(context, x.count(), 8, [&](std::size_t begin, std::size_t end) {
        ConstArrayMap a(in + begin, static_cast<Eigen::Index>(end - begin));
        ArrayMap b(o + begin, static_cast<Eigen::Index>(end - begin));
        f(a, b);
        // The tail works on what f wrote, so it has to come after f. begin tells it where in the
        // output the chunk starts.
        tail.apply(o + begin, begin, end - begin);
    });
}

// One of the functions a fused tail applies too, so that both give the same values.
void mapUnary(RunContext& context, const UnaryStep& step) {
    // applyUnary gets plain pointers and a length, one call for each chunk.
    mapFloats(context, [&](const ConstArrayMap& a, ArrayMap& b) { applyUnary(step, a.data(), b.data(), static_cast<std::size_t>(a.size())); });
}

// Element by element, for what Eigen has no vector form of.
template <class F>
void eachFloat(RunContext& context, F f) {
    mapFloats(context, [&](const ConstArrayMap& a, ArrayMap& b) {
        // Each output element depends on the same input element alone, which lets the two maps lie
        // over one buffer.
        for (Eigen::Index i = 0; i < a.size(); ++i) b[i] = f(a[i]);
    });
}

std::vector<ValueType> inferFloatingUnary(InferContext& context) {
    // Integer x is refused here, since the kernels registered with this inference read x through
    // f32() without looking at its storage.
    requireFloating(context, "x");
    return sameAs(context);
}

std::vector<ValueType> inferNumericUnary(InferContext& context) {
    // For kernels that branch on the storage of x and have a path for int32 as well.
    requireFloatingOrInt(context, "x");
    return sameAs(context);
}

// log(1 + e^x) without overflow.
float softplus(float v) { return v > 0 ? v + std::log1p(std::exp(-v)) : std::log1p(std::exp(v)); }

// A scalar parameter (alpha, beta, epsilon) as a float.
float scalar(const RunContext& context, std::string_view parameter) {
    const Tensor& t = context.input(parameter);
    // Only the number of elements counts, so a tensor of shape {1} serves as well as one of rank
    // 0.
    if (t.count() != 1) context.fail(fmt::format("{} must be a scalar", parameter));
    // Storage other than f32 is read as int32 and converted, so an integer alpha works for a float
    // x.
    return t.storage() == Storage::f32 ? t.f32()[0] : static_cast<float>(t.i32()[0]);
}

// run is a plain function pointer, so the lambdas given here cannot capture anything; parameters
// such as epsilon are read from the context at each run. Ops added here are marked takesTail, so
// the float path of run has to go through mapFloats, which applies the tail. A loop of its own
// would lose it.
void addUnary(OpRegistry& registry, const std::string& name, void (*run)(RunContext&), bool integers = false,
              std::vector<ParamSpec> extra = {}) {
    std::vector<ParamSpec> parameters{value("x")};
    // x comes first and any extra parameters follow in the order given.
    parameters.insert(parameters.end(), extra.begin(), extra.end());
    registry.add({.name = name,
                  .parameters = std::move(parameters),
                  .infer = integers ? inferNumericUnary : inferFloatingUnary,
                  .run = run,
                  .inPlace = true,
                  .takesTail = true});
}

// Integer x: the same function on int32.
template <class F, class G>
void floatOrInt(RunContext& context, F onFloats, G onIntegers) {
    // The float path ends in mapFloats with its chunks and tail. The integer path below is a plain
    // loop without a tail, just as broadcastBinary applies one to float outputs alone.
    if (context.input("x").storage() == Storage::f32) {
        eachFloat(context, onFloats);
        return;
    }
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    for (std::size_t i = 0; i < x.count(); ++i) out.i32()[i] = onIntegers(x.i32()[i]);
}

void registerUnary(OpRegistry& registry) {
    // The integer branch negates in unsigned arithmetic because -v is undefined for the lowest
    // int32; that value comes back unchanged, as its magnitude does not fit.
    addUnary(registry, "abs", [](RunContext& c) { floatOrInt(c, [](float v) { return std::fabs(v); }, [](std::int32_t v) { return v < 0 ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v)) : v; }); }, true);
    // Outside the domain of the function the result is NaN, as for acos of 2; no error is raised.
    addUnary(registry, "acos", [](RunContext& c) { eachFloat(c, [](float v) { return std::acos(v); }); });
    addUnary(registry, "asin", [](RunContext& c) { eachFloat(c, [](float v) { return std::asin(v); }); });
    addUnary(registry, "atan", [](RunContext& c) { eachFloat(c, [](float v) { return std::atan(v); }); });
    addUnary(registry, "atanh", [](RunContext& c) { eachFloat(c, [](float v) { return std::atanh(v); }); });
    addUnary(registry, "ceil", [](RunContext& c) { mapFloats(c, [](const auto& a, auto& b) { b = a.ceil(); }); });
    addUnary(registry, "floor", [](RunContext& c) { mapFloats(c, [](const auto& a, auto& b) { b = a.floor(); }); });
    // nearbyint follows the current rounding mode, which by default takes 2.5 to 2 and 3.5 to 4.
    // std::round would go away from zero and give 3 and 4.
    addUnary(registry, "round", [](RunContext& c) { eachFloat(c, [](float v) { return std::nearbyint(v); }); });  // ties to even
    addUnary(registry, "cos", [](RunContext& c) { mapFloats(c, [](const auto& a, auto& b) { b = a.cos(); }); });
    addUnary(registry, "sin", [](RunContext& c) { mapFloats(c, [](const auto& a, auto& b) { b = a.sin(); }); });
    addUnary(registry, "tan", [](RunContext& c) { eachFloat(c, [](float v) { return std::tan(v); }); });
    addUnary(registry, "cosh", [](RunContext& c) { eachFloat(c, [](float v) { return std::cosh(v); }); });
    addUnary(registry, "sinh", [](RunContext& c) { eachFloat(c, [](float v) { return std::sinh(v); }); });
    addUnary(registry, "tanh", [](RunContext& c) { mapUnary(c, {UnaryFunction::tanh}); });
    addUnary(registry, "erf", [](RunContext& c) { eachFloat(c, [](float v) { return std::erf(v); }); });
    addUnary(registry, "exp", [](RunContext& c) { mapUnary(c, {UnaryFunction::exp}); });
    addUnary(registry, "exp2", [](RunContext& c) {
        floatOrInt(c, [](float v) { return std::exp2(v); }, [&c](std::int32_t v) -> std::int32_t {
            if (v < 0) return 0;  // numpy's int exp2 truncates
            // 2 to the 30th, 1073741824, is the largest power of two an int32 holds, and a shift
            // by 31 or more would not give the power.
            if (v > 30) c.fail("2 to a power beyond the int32 range");
            return std::int32_t{1} << v;
        });
    }, true);
    addUnary(registry, "sign", [](RunContext& c) {
        // NaN is passed on explicitly: both comparisons are false for it, so the difference would
        // make it 0.
        floatOrInt(c, [](float v) { return std::isnan(v) ? v : static_cast<float>((v > 0) - (v < 0)); }, [](std::int32_t v) { return (v > 0) - (v < 0); });
    }, true);
    addUnary(registry, "sqrt", [](RunContext& c) { mapUnary(c, {UnaryFunction::sqrt}); });
    addUnary(registry, "square", [](RunContext& c) {
        // The integer case is split off by hand and not through floatOrInt, so that floats can go
        // to mapUnary and match a fused square.
        if (c.input("x").storage() == Storage::f32) {
            mapUnary(c, {UnaryFunction::square});
            return;
        }
        const Tensor& x = c.input("x");
        for (std::size_t i = 0; i < x.count(); ++i) {
            // The product wraps like that of mul: 65536 squared is 2^32 and gives 0.
            c.output(0).i32()[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(x.i32()[i]) * static_cast<std::uint32_t>(x.i32()[i]));
        }
    }, true);
    addUnary(registry, "rsqrt", [](RunContext& c) {
        // Epsilon travels inside the step, so applyUnary has all it needs.
        mapUnary(c, {UnaryFunction::rsqrt, scalar(c, "epsilon")});
    }, false, {optionalConstant("epsilon", "fp32(1e-12)")});
    addUnary(registry, "inverse", [](RunContext& c) {
        const float epsilon = scalar(c, "epsilon");
        // Epsilon is added to x before the reciprocal, so with the default an x of 0 gives about
        // 10000 and not infinity.
        mapFloats(c, [epsilon](const auto& a, auto& b) { b = (a + epsilon).inverse(); });
    }, false, {optionalConstant("epsilon", "fp32(1e-4)")});
    addUnary(registry, "log", [](RunContext& c) {
        const float epsilon = scalar(c, "epsilon");
        mapFloats(c, [epsilon](const auto& a, auto& b) {
            // The vector form flushes subnormal sums (the default epsilon is one) to the
            // smallest normal float; a run holding one takes the exact scalar form.
            if (((a + epsilon) < std::numeric_limits<float>::min() && (a + epsilon) > 0.0f).any()) {
                for (Eigen::Index i = 0; i < a.size(); ++i) b[i] = std::log(a[i] + epsilon);
            } else {
                b = (a + epsilon).log();
            }
        });
    }, false, {optionalConstant("epsilon", "fp32(1e-45)")});
    registry.add({.name = "clip",
                  .parameters = {value("x"), value("alpha"), value("beta")},
                  .infer = [](InferContext& context) {
                      requireFloating(context, "x");
                      const auto alpha = context.number("alpha"), beta = context.number("beta");
                      // The bounds can be compared only if both are known at inference. Computed
                      // bounds, and programs before revision 17, pass without this test.
                      if (context.revision() >= 17 && alpha && beta && *alpha >= *beta) throw OpError("alpha must be below beta");
                      return sameAs(context);
                  },
                  .run = [](RunContext& c) {
                      mapUnary(c, {UnaryFunction::clip, scalar(c, "alpha"), scalar(c, "beta")});
                  },
                  .inPlace = true,
                  .takesTail = true});
    registry.add({.name = "threshold",
                  .parameters = {value("x"), value("alpha")},
                  .infer = inferNumericUnary,
                  .run = [](RunContext& c) {
                      const float alpha = scalar(c, "alpha");
                      floatOrInt(c, [alpha](float v) { return std::isnan(v) ? v : std::max(v, alpha); },
                                 [alpha](std::int32_t v) { return std::max(v, static_cast<std::int32_t>(alpha)); });
                  },
                  .inPlace = true,
                  .takesTail = true});
}

// ---- cast

std::optional<MilDataType> castTarget(const std::string& name, int revision) {
    // The names accepted at any revision; the narrower integers below are accepted from revision
    // 17 on.
    static const std::pair<const char*, MilDataType> early[] = {
        {"int32", MilDataType::int32}, {"fp16", MilDataType::fp16}, {"fp32", MilDataType::fp32}, {"bool", MilDataType::boolean}};
    static const std::pair<const char*, MilDataType> late[] = {
        {"int8", MilDataType::int8}, {"uint8", MilDataType::uint8}, {"int16", MilDataType::int16}, {"uint16", MilDataType::uint16}};
    for (const auto& [text, type] : early) {
        if (name == text) return type;
    }
    if (revision >= 17) {
        for (const auto& [text, type] : late) {
            if (name == text) return type;
        }
    }
    // An empty result leaves the error to the caller, whose message quotes the name.
    return std::nullopt;
}

// Whether casts to fp16 round the fp32 value they pass on, for comparing with hardware that
// computes in half precision. Off: the value passes unchanged, as on the CPU of the other
// platform.
bool roundingCasts() {
    // The environment is read on the first call only, so a later change of the variable has no
    // effect on a running process. Nothing but the exact text 1 turns rounding on.
    static const bool rounding = [] {
        const char* text = std::getenv("QUILLBAY_ML_ROUND_FP16_CASTS");
        return text && std::string_view(text) == "1";
    }();
    return rounding;
}

void registerCast(OpRegistry& registry) {
    registry.add({.name = "cast",
                  .parameters = {value("x"), constant("dtype")},
                  .infer = [](InferContext& context) {
                      const auto name = context.constantText("dtype");
                      const auto target = castTarget(name, context.revision());
                      if (!target) throw OpError(fmt::format("cannot cast to \"{}\"", name));
                      return std::vector{ValueType::tensor(*target, context.dims("x"))};
                  },
                  .run = [](RunContext& context) {
                      const Tensor& x = context.input("x");
                      Tensor& out = context.output(0);
                      const std::size_t n = x.count();
                      const MilDataType target = out.type;
                      // The range of an integer target, for saturation.
                      double low = std::numeric_limits<std::int32_t>::min(), high = std::numeric_limits<std::int32_t>::max();
                      // The comma joins both assignments into the one statement the if governs.
                      // For targets not listed the int32 limits above stay in force.
                      if (target == MilDataType::int8) low = -128, high = 127;
                      if (target == MilDataType::uint8) low = 0, high = 255;
                      if (target == MilDataType::int16) low = -32768, high = 32767;
                      if (target == MilDataType::uint16) low = 0, high = 65535;
                      // Values are taken as double because 2147483647 has no exact float, while
                      // double holds both int32 limits exactly.
                      auto fromNumber = [&](double v) -> std::int32_t {
                          // NaN is caught first: clamp would let it through, and converting it to
                          // an integer is undefined.
                          if (std::isnan(v)) return 0;
                          // The fraction is cut toward zero and the result held to the range, so
                          // for uint8 300.7 gives 255 and -1.5 gives 0.
                          return static_cast<std::int32_t>(std::clamp(std::trunc(v), low, high));
                      };
                      // Integers narrow by keeping the low bits where floats saturate: 300 becomes
                      // 44 as uint8, and 200 becomes -56 as int8. The result is still stored as an
                      // int32.
                      auto wrap = [&](std::int32_t v) -> std::int32_t {
                          switch (target) {
                              case MilDataType::int8: return static_cast<std::int8_t>(v);
                              case MilDataType::uint8: return static_cast<std::uint8_t>(v);
                              case MilDataType::int16: return static_cast<std::int16_t>(v);
                              case MilDataType::uint16: return static_cast<std::uint16_t>(v);
                              default: return v;
                          }
                      };
                      // Storages are looked up once: a cast of a whole fp16 cache runs every step of a decoder.
                      const Storage from = x.storage();
                      // The output's storage picks the loop and the input's storage the conversion
                      // within it.
                      switch (out.storage()) {
                          case Storage::f32: {
                              float* to = out.f32();
                              if (from == Storage::f32) {
                                  std::copy_n(x.f32(), n, to);
                              } else if (from == Storage::i32) {
                                  std::transform(x.i32(), x.i32() + n, to, [](std::int32_t v) { return static_cast<float>(v); });
                              } else {
                                  std::transform(x.u8(), x.u8() + n, to, [](std::uint8_t v) { return static_cast<float>(v); });
                              }
                              // Rounding goes to half precision and back, so the output stays fp32
                              // in memory but holds only values fp16 can represent: 0.1 becomes
                              // about 0.0999756.
                              if (target == MilDataType::fp16 && roundingCasts()) {
                                  for (std::size_t i = 0; i < n; ++i) to[i] = floatFromFloat16(float16FromFloat(to[i]));
                              }
                              break;
                          }
                          case Storage::i32:
                              for (std::size_t i = 0; i < n; ++i) {
                                  // Floats saturate, integers wrap, and bools are taken over as
                                  // their byte.
                                  out.i32()[i] = from == Storage::f32 ? fromNumber(x.f32()[i]) : from == Storage::i32 ? wrap(x.i32()[i]) : x.u8()[i];
                              }
                              break;
                          case Storage::u8:
                              for (std::size_t i = 0; i < n; ++i) {
                                  // A cast to bool tests for nonzero and does not truncate first,
                                  // so 0.5 gives true, and so does NaN.
                                  out.u8()[i] = from == Storage::f32 ? x.f32()[i] != 0 : from == Storage::i32 ? x.i32()[i] != 0 : x.u8()[i];
                              }
                              break;
                          case Storage::text: break;
                      }
                  }});
}

// ---- activations

// Per-channel parameters (prelu, softplus_parametric): a vector along axis 1.
const float* channelVector(RunContext& context, std::string_view parameter, std::int64_t channels) {
    const Tensor& t = context.input(parameter);
    // Only the number of values is checked, not the shape, so a parameter of shape {channels, 1,
    // 1} is accepted too.
    if (t.count() != static_cast<std::size_t>(channels)) context.fail(fmt::format("{} must hold one value per channel ({})", parameter, channels));
    // The pointer leads into the parameter's own tensor; nothing is copied, and the kernels below
    // use it only during the run.
    return t.f32();
}

template <class F>
void perChannel(RunContext& context, F f) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    // Axis 1 exists because inferChannelActivation refuses ranks below 3.
    const auto channels = static_cast<std::size_t>(x.dims[1]);
    // The number of consecutive elements that belong to one channel.
    std::size_t inner = 1;
    for (int d = 2; d < x.dims.rank; ++d) inner *= static_cast<std::size_t>(x.dims[d]);
    // For dims {2, 3, 4}, inner is 4, and element 17 gives 17 / 4 = 4 and 4 % 3 = 1: channel 1 of
    // the second batch entry. If a size is 0 there are no elements, so neither division is
    // reached.
    for (std::size_t i = 0; i < x.count(); ++i) out.f32()[i] = f(x.f32()[i], i / inner % channels);
}

std::vector<ValueType> inferChannelActivation(InferContext& context) {
    requireFloating(context, "x");
    if (context.rank("x") < 3) throw OpError("x must have a rank of at least 3");
    return sameAs(context);
}

void registerActivations(OpRegistry& registry) {
    // These four go through mapUnary and not through a formula of their own, so that they agree
    // with the same step in a fused tail.
    addUnary(registry, "relu", [](RunContext& c) { mapUnary(c, {UnaryFunction::relu}); });
    addUnary(registry, "relu6", [](RunContext& c) { mapUnary(c, {UnaryFunction::relu6}); });
    addUnary(registry, "sigmoid", [](RunContext& c) { mapUnary(c, {UnaryFunction::sigmoid}); });
    addUnary(registry, "silu", [](RunContext& c) { mapUnary(c, {UnaryFunction::silu}); });
    addUnary(registry, "softsign", [](RunContext& c) { mapFloats(c, [](const auto& a, auto& b) { b = a / (1.0f + a.abs()); }); });
    // softplus gives exp no positive argument: for 100 it computes 100 + log1p(e^-100), which is
    // 100, where e^100 would overflow a float.
    addUnary(registry, "softplus", [](RunContext& c) { eachFloat(c, softplus); });
    addUnary(registry, "gelu", [](RunContext& c) {
        // The mode picks one of three steps at each run. An unknown mode is reported here, because
        // inferFloatingUnary looks at x alone.
        const auto mode = c.constantText("mode");
        if (mode == "EXACT") {
            mapUnary(c, {UnaryFunction::geluExact});
        } else if (mode == "TANH_APPROXIMATION") {
            mapUnary(c, {UnaryFunction::geluTanh});
        } else if (mode == "SIGMOID_APPROXIMATION") {
            mapUnary(c, {UnaryFunction::geluSigmoid});
        } else {
            throw OpError(fmt::format("the gelu mode \"{}\" is not known", mode));
        }
    }, false, {optionalConstant("mode", "string(\"EXACT\")")});
    // alpha and beta are declared as values and not as constants, so the program may compute them.
    // That is why the kernels fetch them with scalar() at run time.
    auto withAlpha = [&](const char* name, void (*run)(RunContext&)) { addUnary(registry, name, run, false, {value("alpha")}); };
    auto withAlphaBeta = [&](const char* name, void (*run)(RunContext&)) { addUnary(registry, name, run, false, {value("alpha"), value("beta")}); };
    withAlpha("leaky_relu", [](RunContext& c) {
        mapUnary(c, {UnaryFunction::leakyRelu, scalar(c, "alpha")});
    });
    withAlpha("elu", [](RunContext& c) {
        // Fetched once, before the parallel part, and captured by value.
        const float alpha = scalar(c, "alpha");
        // expm1 keeps its precision near 0, where e^v - 1 would lose most digits to cancellation.
        eachFloat(c, [alpha](float v) { return v > 0 ? v : alpha * std::expm1(v); });
    });
    withAlpha("thresholded_relu", [](RunContext& c) {
        const float alpha = scalar(c, "alpha");
        // An x equal to alpha passes unchanged; anything below becomes 0, not alpha.
        eachFloat(c, [alpha](float v) { return v >= alpha ? v : 0.0f; });
    });
    withAlphaBeta("sigmoid_hard", [](RunContext& c) {
        const float alpha = scalar(c, "alpha"), beta = scalar(c, "beta");
        // The line is cut off to [0, 1]: with alpha 0.2 and beta 0.5 an x of 3 gives 1.1 and so 1,
        // and an x of -3 gives -0.1 and so 0.
        mapFloats(c, [alpha, beta](const auto& a, auto& b) { b = (alpha * a + beta).max(0.0f).min(1.0f); });
    });
    withAlphaBeta("scaled_tanh", [](RunContext& c) {
        const float alpha = scalar(c, "alpha"), beta = scalar(c, "beta");
        // beta scales the argument and alpha the result, so the output lies between -alpha and
        // alpha for a positive alpha.
        mapFloats(c, [alpha, beta](const auto& a, auto& b) { b = alpha * (beta * a).tanh(); });
    });
    withAlphaBeta("linear_activation", [](RunContext& c) {
        const float alpha = scalar(c, "alpha"), beta = scalar(c, "beta");
        mapFloats(c, [alpha, beta](const auto& a, auto& b) { b = alpha * a + beta; });
    });
    withAlphaBeta("clamped_relu", [](RunContext& c) {
        const float alpha = scalar(c, "alpha"), beta = scalar(c, "beta");
        // beta bounds both branches from above. With alpha 0.1 and beta 6, 8 gives 6 and -2 gives
        // -0.2.
        eachFloat(c, [alpha, beta](float v) { return std::min(beta, v >= 0 ? v : alpha * v); });
    });
    // Added without takesTail, since perChannel writes the output itself and applies no tail.
    registry.add({.name = "prelu",
                  .parameters = {value("x"), value("alpha")},
                  .infer = inferChannelActivation,
                  .run = [](RunContext& c) {
                      const float* alpha = channelVector(c, "alpha", c.input("x").dims[1]);
                      // The slope alpha applies to negative x only; k is the channel that
                      // perChannel worked out.
                      perChannel(c, [alpha](float v, std::size_t k) { return v >= 0 ? v : alpha[k] * v; });
                  },
                  .inPlace = true});
    registry.add({.name = "softplus_parametric",
                  .parameters = {value("x"), value("alpha"), value("beta")},
                  .infer = inferChannelActivation,
                  .run = [](RunContext& c) {
                      const float* alpha = channelVector(c, "alpha", c.input("x").dims[1]);
                      const float* beta = channelVector(c, "beta", c.input("x").dims[1]);
                      // beta scales the argument and alpha the result, each with the value of the
                      // element's own channel.
                      perChannel(c, [alpha, beta](float v, std::size_t k) { return alpha[k] * softplus(beta[k] * v); });
                  },
                  .inPlace = true});
    registry.add({.name = "softmax",
                  .parameters = {value("x"), optionalConstant("axis", "int32(-1)")},
                  .infer = [](InferContext& context) {
                      requireFloating(context, "x");
                      // As in other inferences here, the call is made for its check and the axis
                      // is worked out again at the run.
                      context.axis(context.constantInteger("axis"), context.rank("x"));
                      return sameAs(context);
                  },
                  .run = [](RunContext& c) {
                      const Tensor& x = c.input("x");
                      Tensor& out = c.output(0);
                      const int axis = c.axis(c.constantInteger("axis"), x.dims.rank);
                      // A scalar is taken as a single row of one element.
                      const auto size = static_cast<std::size_t>(x.dims.rank ? x.dims[axis] : 1);
                      std::size_t inner = 1;
                      for (int d = axis + 1; d < x.dims.rank; ++d) inner *= static_cast<std::size_t>(x.dims[d]);
                      // An axis of size 0 leaves no rows, which also avoids the division by zero.
                      const std::size_t rows = size ? x.count() / size : 0;
                      parallelRange(c, rows, size * 4, [&](std::size_t begin, std::size_t end) {
                          for (std::size_t r = begin; r < end; ++r) {
                              // Where row r starts; its elements lie inner apart. For dims {2, 3,
                              // 4} and axis 1, size is 3 and inner 4, so row 5 starts at 5 / 4 * 4
                              // * 3 + 1 = 13, the element (1, 0, 1).
                              const std::size_t base = r / inner * inner * size + r % inner;
                              const float* in = x.f32() + base;
                              float* o = out.f32() + base;
                              // On the last axis the row is contiguous and softmaxRow can take it
                              // whole; the strided loops below serve the other axes.
                              if (inner == 1) {
                                  softmaxRow(in, o, size);
                                  continue;
                              }
                              // The largest element is found in a full pass before anything is
                              // written, because the output may lie over x.
                              float top = -std::numeric_limits<float>::infinity();
                              for (std::size_t k = 0; k < size; ++k) top = std::max(top, in[k * inner]);
                              float total = 0;
                              // Subtracting the largest element leaves the quotients unchanged and
                              // keeps every exponent of finite input at 0 or below, so exp does
                              // not overflow. 1000 and 1001 become e^-1 and 1, total about 1.368,
                              // and end as 0.269 and 0.731.
                              for (std::size_t k = 0; k < size; ++k) total += (o[k * inner] = std::exp(in[k * inner] - top));
                              // For finite input the total is at least 1, as the largest element
                              // contributes exp(0).
                              for (std::size_t k = 0; k < size; ++k) o[k * inner] /= total;
                          }
                      });
                  },
                  .inPlace = true});
}

// ---- select

void registerSelect(OpRegistry& registry) {
    registry.add({.name = "select",
                  .parameters = {value("cond"), value("a"), value("b")},
                  .infer = [](InferContext& context) {
                      const auto a = context.type("a"), b = context.type("b");
                      if (storageOf(a.dataType) != storageOf(b.dataType)) throw OpError("a and b must be of one type");
                      // All three shapes broadcast together, so the condition may widen the result
                      // as well as a and b.
                      const Dims dims = broadcastDims(broadcastDims(context.dims("cond"), a.dims, &context), b.dims, &context);
                      // The declared type is that of a, even where b is the other floating type.
                      return std::vector{ValueType::tensor(a.dataType, dims)};
                  },
                  .run = [](RunContext& c) {
                      const Tensor& cond = c.input("cond");
                      const Tensor& a = c.input("a");
                      const Tensor& b = c.input("b");
                      Tensor& out = c.output(0);
                      const BroadcastLoop loop(out.dims, {&cond.dims, &a.dims, &b.dims});
                      // Elements are moved as bytes of this width, so one loop serves the
                      // different storages.
                      const std::size_t width = storageBytes(out.storage());
                      // The condition may be stored as bools or as numbers.
                      auto truth = [&](std::size_t k) {
                          switch (cond.storage()) {
                              // Any nonzero number chooses a, NaN included.
                              case Storage::f32: return cond.f32()[k] != 0;
                              case Storage::i32: return cond.i32()[k] != 0;
                              default: return cond.u8()[k] != 0;
                          }
                      };
                      const auto* pa = static_cast<const std::byte*>(a.data);
                      const auto* pb = static_cast<const std::byte*>(b.data);
                      auto* po = static_cast<std::byte*>(out.data);
                      parallelRange(c, loop.outer, loop.inner, [&](std::size_t begin, std::size_t end) {
                          for (std::size_t r = begin; r < end; ++r) {
                              // Offsets count elements, not bytes, because the condition may have
                              // another width than a and b; the factor width comes in only where
                              // bytes are addressed.
                              const std::size_t oc = loop.offset(0, r), oa = loop.offset(1, r), ob = loop.offset(2, r);
                              for (std::size_t i = 0; i < loop.inner; ++i) {
                                  const bool chosen = truth(oc + i * static_cast<std::size_t>(loop.innerStep[0]));
                                  // Both inputs are already computed, and just one is read here
                                  // for each element, so a NaN in the other does not reach the
                                  // result. An operand with step 0 gives the same element along
                                  // the whole run.
                                  const std::byte* from = chosen ? pa + (oa + i * static_cast<std::size_t>(loop.innerStep[1])) * width
                                                                 : pb + (ob + i * static_cast<std::size_t>(loop.innerStep[2])) * width;
                                  std::memcpy(po + (r * loop.inner + i) * width, from, width);
                              }
                          }
                      });
                  }});
}

void registerBinary(OpRegistry& registry) {
    auto binary = [&](const char* name, void (*run)(RunContext&)) {
        // takesTail holds for these ops because they run through broadcastBinary, which applies
        // the tail to float outputs.
        registry.add({.name = name, .parameters = {value("x"), value("y")}, .infer = inferBinary, .run = run, .inPlace = true, .takesTail = true});
    };
    binary("add", runBinary<Binary::add>);
    binary("sub", runBinary<Binary::sub>);
    binary("mul", runBinary<Binary::mul>);
    // On int32 operands this is the truncating division of integerApply, so -7 and 2 give -3,
    // where floor_div gives -4.
    binary("real_div", runBinary<Binary::div>);
    binary("pow", runBinary<Binary::pow>);
    binary("maximum", runBinary<Binary::maximum>);
    binary("minimum", runBinary<Binary::minimum>);
    binary("floor_div", runBinary<Binary::floorDiv>);
    binary("mod", runBinary<Binary::mod>);
    auto comparison = [&](const char* name, void (*run)(RunContext&)) {
        // Without inPlace, unlike the arithmetic above: the result has one byte to an element
        // while float and int32 operands have four. The output is bool, so there is no tail
        // either.
        registry.add({.name = name,
                      .parameters = {value("x"), value("y")},
                      .infer = [](InferContext& context) {
                          // As in inferBinary it is the storage that must agree, so fp16 may be
                          // compared with fp32.
                          if (storageOf(context.type("x").dataType) != storageOf(context.type("y").dataType)) throw OpError("x and y must be of one type");
                          return std::vector{ValueType::tensor(MilDataType::boolean, broadcastDims(context.dims("x"), context.dims("y"), &context))};
                      },
                      .run = run});
    };
    comparison("equal", runCompare<Compare::equal>);
    comparison("not_equal", runCompare<Compare::notEqual>);
    comparison("greater", runCompare<Compare::greater>);
    comparison("greater_equal", runCompare<Compare::greaterEqual>);
    comparison("less", runCompare<Compare::less>);
    comparison("less_equal", runCompare<Compare::lessEqual>);
    auto logical = [&](const char* name, void (*run)(RunContext&)) {
        registry.add({.name = name,
                      .parameters = {value("x"), value("y")},
                      .infer = [](InferContext& context) {
                          // The declared type itself must be bool, since runLogic reads both
                          // operands as bytes without looking at their storage.
                          if (context.type("x").dataType != MilDataType::boolean || context.type("y").dataType != MilDataType::boolean) {
                              throw OpError("x and y must be bool");
                          }
                          return std::vector{ValueType::tensor(MilDataType::boolean, broadcastDims(context.dims("x"), context.dims("y"), &context))};
                      },
                      .run = run,
                      .inPlace = true});
    };
    logical("logical_and", runLogic<Logic::conjunction>);
    logical("logical_or", runLogic<Logic::disjunction>);
    logical("logical_xor", runLogic<Logic::exclusive>);
    registry.add({.name = "logical_not",
                  .parameters = {value("x")},
                  .infer = [](InferContext& context) {
                      if (context.type("x").dataType != MilDataType::boolean) throw OpError("x must be bool");
                      return sameAs(context);
                  },
                  .run = [](RunContext& c) {
                      const Tensor& x = c.input("x");
                      // The ! makes any nonzero byte 0 and a zero byte 1, so the output holds only
                      // 0 and 1.
                      for (std::size_t i = 0; i < x.count(); ++i) c.output(0).u8()[i] = !x.u8()[i];
                  },
                  .inPlace = true});
}

}  // namespace

// An op is known to the registry only through one of these five calls, so a new elementwise op has
// to be added in the group that fits it.
void registerElementwiseOps(OpRegistry& registry) {
    registerBinary(registry);
    registerUnary(registry);
    registerCast(registry);
    registerActivations(registry);
    registerSelect(registry);
}

}  // namespace platform::mil
