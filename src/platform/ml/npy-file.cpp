/*
 * Loads .npy files into dense MultiArrays and saves arrays in the same format. Reading takes the
 * whole file into memory, finds the text header from the version and length fields, pulls three
 * dictionary values out of it by plain text search, and checks the shape against the bytes present
 * before any element is copied. Floating-point data keeps its type, while integers and booleans
 * become int32 or are refused when out of range. Writing packs the array densely first, then emits
 * a version 1 header and the elements as one block. Malformed content and failed file access are
 * reported as NpyError with the file's path.
 */
#include "platform/ml/npy-file.hpp"

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"

namespace platform {
namespace {

constexpr char magic[] = "\x93NUMPY";
// Leaves out the terminating zero that the literal adds to the array.
constexpr std::size_t magicLength = 6;

// The value of key in the header's dictionary, as written: "'<f4'", "False", "(2, 3)".
std::string headerField(const std::string& header, const std::string& key, const std::filesystem::path& file) {
    // The quotes are part of the search, so a key is not matched inside a longer one.
    const std::string quoted = "'" + key + "'";
    std::size_t at = header.find(quoted);
    if (at == std::string::npos) throw NpyError(fmt::format("{}: the header has no {}", file.string(), key));
    at = header.find(':', at + quoted.size());
    if (at == std::string::npos) throw NpyError(fmt::format("{}: the header's {} has no value", file.string(), key));
    ++at;
    while (at < header.size() && header[at] == ' ') ++at;
    std::size_t end = at;
    // A tuple has commas of its own, so it is read up to its closing parenthesis; stopping at a
    // comma would cut "(2, 3)" down to "(2".
    if (at < header.size() && header[at] == '(') {
        end = header.find(')', at);
        if (end == std::string::npos) throw NpyError(fmt::format("{}: the header's shape is not closed", file.string()));
        ++end;
    } else if (at < header.size() && header[at] == '\'') {
        end = header.find('\'', at + 1);
        if (end == std::string::npos) throw NpyError(fmt::format("{}: the header's {} is not closed", file.string(), key));
        ++end;
    } else {
        while (end < header.size() && header[end] != ',' && header[end] != '}') ++end;
    }
    return header.substr(at, end - at);
}

// Turns the text of a tuple into sizes. For "(2, 3)" stoull reads 2 and stops at the comma, the
// separators are skipped, 3 is read, and the closing parenthesis ends the loop.
MultiArray::Shape parseShape(const std::string& text, const std::filesystem::path& file) {
    MultiArray::Shape shape;
    std::size_t at = 1;  // past '('
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == ',')) ++at;
        if (at >= text.size() || text[at] == ')') break;
        std::size_t used = 0;
        unsigned long long size = 0;
        try {
            // stoull throws for text that is not a number and for one too large; both become an
            // NpyError that names the file.
            size = std::stoull(text.substr(at), &used);
        } catch (const std::exception&) {
            throw NpyError(fmt::format("{}: the shape {} is not a list of sizes", file.string(), text));
        }
        shape.push_back(static_cast<std::size_t>(size));
        at += used;
    }
    // A scalar is saved with the shape "()", but a MultiArray needs at least one dimension, so it
    // becomes an array of one element.
    if (shape.empty()) shape.push_back(1);
    return shape;
}

struct Element {
    char kind = 'f';  // f, i, u, b
    std::size_t bytes = 4;
};

// Takes the value with its quotes, as headerField returns it: "'<f4'" becomes kind f with 4 bytes.
Element parseDescr(const std::string& quoted, const std::filesystem::path& file) {
    const std::string descr = quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted;
    // '<' is little-endian, '|' means byte order does not apply and '=' is the native order, which
    // readNpy requires to be little-endian. Big-endian '>' falls through to the error.
    if (descr.size() >= 3 && (descr[0] == '<' || descr[0] == '|' || descr[0] == '=')) {
        const char kind = descr[1];
        const std::string width = descr.substr(2);
        // Unlisted widths become 0, which the test for known types then refuses for every kind.
        const std::size_t bytes = width == "1" ? 1 : width == "2" ? 2 : width == "4" ? 4 : width == "8" ? 8 : 0;
        const bool known = (kind == 'f' && bytes >= 2) || ((kind == 'i' || kind == 'u') && bytes) || (kind == 'b' && bytes == 1);
        if (known) return {kind, bytes};
    }
    throw NpyError(fmt::format("{}: the element type {} is not one of float16/32/64, bool or an integer in little-endian order", file.string(), descr));
}

std::int32_t integerAt(const char* p, const Element& element, const std::filesystem::path& file) {
    std::int64_t value = 0;
    // Single bytes are read as unsigned, so 200 stays 200 and does not turn negative.
    if (element.kind == 'b' || (element.kind == 'u' && element.bytes == 1)) {
        value = static_cast<unsigned char>(*p);
    } else if (element.kind == 'i') {
        switch (element.bytes) {
            case 1: value = static_cast<signed char>(*p); break;
            // Elements are copied out with memcpy because p may not be aligned for the type; the
            // assignment to value then extends the sign.
            case 2: { std::int16_t v; std::memcpy(&v, p, 2); value = v; break; }
            case 4: { std::int32_t v; std::memcpy(&v, p, 4); value = v; break; }
            default: std::memcpy(&value, p, 8); break;
        }
    } else {
        std::uint64_t v = 0;
        // Fills the low-order bytes of a zeroed integer, which yields the right value for 2, 4 or
        // 8 bytes because the machine is little-endian.
        std::memcpy(&v, p, element.bytes);
        // Compared while still unsigned: a value of 2^63 or more would turn negative in the cast
        // below and be reported wrongly.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) throw NpyError(fmt::format("{}: the value {} does not fit int32", file.string(), v));
        value = static_cast<std::int64_t>(v);
    }
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw NpyError(fmt::format("{}: the value {} does not fit int32", file.string(), value));
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::shared_ptr<MultiArray> readNpy(const std::filesystem::path& file) {
    // Element bytes are copied in and out without swapping, which matches the file's order only on
    // a little-endian machine.
    static_assert(std::endian::native == std::endian::little);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw NpyError(fmt::format("{}: cannot be read", file.string()));
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fixed part is ten bytes: six of magic, two of version and at least two of header length.
    // This check is what allows bytes 6 to 9 to be indexed below.
    if (bytes.size() < magicLength + 4 || bytes.compare(0, magicLength, magic, magicLength) != 0) throw NpyError(fmt::format("{}: not a .npy file", file.string()));
    const auto major = static_cast<unsigned char>(bytes[magicLength]);
    std::size_t headerLength = 0, headerStart = 0;
    if (major == 1) {
        // Version 1 stores the length in two bytes, low byte first: 0x76 0x00 is 118, which puts
        // the data at 10 + 118 = 128.
        headerLength = static_cast<unsigned char>(bytes[8]) | static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8;
        headerStart = 10;
    } else if (major == 2 || major == 3) {
        if (bytes.size() < 12) throw NpyError(fmt::format("{}: the header is cut short", file.string()));
        // Versions 2 and 3 use four bytes, low byte first, so the loop starts from the highest
        // one.
        for (int k = 3; k >= 0; --k) headerLength = headerLength << 8 | static_cast<unsigned char>(bytes[8 + static_cast<std::size_t>(k)]);
        headerStart = 12;
    } else {
        throw NpyError(fmt::format("{}: format version {} is not known", file.string(), major));
    }
    // The size checks above guarantee bytes.size() >= headerStart, so the subtraction cannot wrap
    // around.
    if (headerLength > bytes.size() - headerStart) throw NpyError(fmt::format("{}: the header is cut short", file.string()));
    const std::string header = bytes.substr(headerStart, headerLength);
    const Element element = parseDescr(headerField(header, "descr", file), file);
    if (headerField(header, "fortran_order", file) != "False") throw NpyError(fmt::format("{}: Fortran order is not supported (save a C-ordered array)", file.string()));
    const auto shape = parseShape(headerField(header, "shape", file), file);
    std::size_t count = 1;
    for (std::size_t size : shape) {
        // The division by 8, the widest element in bytes, leaves room for count * element.bytes
        // below. A size of 0 is exempt, since it cannot be divided by and makes the count 0.
        if (size && count > std::numeric_limits<std::size_t>::max() / size / 8) throw NpyError(fmt::format("{}: the shape is too large", file.string()));
        count *= size;
    }
    const std::size_t dataStart = headerStart + headerLength;
    // Bytes beyond the last element are accepted and ignored.
    if (bytes.size() - dataStart < count * element.bytes) throw NpyError(fmt::format("{}: holds fewer elements than its shape", file.string()));
    const char* data = bytes.data() + dataStart;
    if (element.kind == 'f') {
        const auto type = element.bytes == 2 ? MultiArrayDataType::float16 : element.bytes == 4 ? MultiArrayDataType::float32 : MultiArrayDataType::float64;
        // The dense layout matches the file, whose rows follow one another without padding; that
        // is what lets a single memcpy fill the array.
        auto array = MultiArray::make(shape, type, false, MultiArrayLayout::dense);
        std::memcpy(array->dataPointer(), data, count * element.bytes);
        return array;
    }
    auto array = MultiArray::make(shape, MultiArrayDataType::int32, false, MultiArrayLayout::dense);
    auto* out = static_cast<std::int32_t*>(array->dataPointer());
    // Integers go one by one because their width may differ from int32 and their range has to be
    // checked. A value that does not fit throws, and the partly filled array is released.
    for (std::size_t k = 0; k < count; ++k) out[k] = integerAt(data + k * element.bytes, element, file);
    return array;
}

void writeNpy(const std::filesystem::path& file, const MultiArray& array) {
    const char* descr = "<f4";
    switch (array.dataType()) {
        case MultiArrayDataType::float16: descr = "<f2"; break;
        case MultiArrayDataType::float32: descr = "<f4"; break;
        case MultiArrayDataType::float64: descr = "<f8"; break;
        case MultiArrayDataType::int32: descr = "<i4"; break;
    }
    std::string shape;
    for (std::size_t size : array.shape()) shape += fmt::format("{}, ", size);
    // Drops the last ", " except for a single dimension, where "(5, )" must keep its comma: Python
    // reads "(5)" as a number, not a tuple.
    if (array.shape().size() > 1) shape.resize(shape.size() - 2);
    std::string header = fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({}), }}", descr, shape);
    // The data starts at a multiple of 64 bytes; the header ends with a newline.
    const std::size_t total = (magicLength + 4 + header.size() + 1 + 63) / 64 * 64;
    // Pads with spaces before the newline. For float32 of shape [2, 3] the dictionary has 59
    // characters, so total is 128, 58 spaces are added and the header ends up 118 bytes long.
    header.append(total - magicLength - 4 - header.size() - 1, ' ');
    header += '\n';
    // The file has no strides, so padded or unusual layouts are packed first. Doing this before
    // the file is opened means a failed allocation does not truncate an existing file.
    auto dense = MultiArray::make(array.shape(), array.dataType(), false, MultiArrayLayout::dense);
    copyElements(array, *dense);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(magic, magicLength);
    const char version[2] = {1, 0};
    out.write(version, 2);
    // Low byte first, counting the padding and newline. Two bytes are all that version 1 offers,
    // so the header has to stay below 65536 bytes.
    const char length[2] = {static_cast<char>(header.size() & 0xff), static_cast<char>(header.size() >> 8)};
    out.write(length, 2);
    out << header;
    out.write(static_cast<const char*>(dense->dataPointer()), static_cast<std::streamsize>(dense->count() * elementSize(dense->dataType())));
    // Stream errors persist, so this one check also catches a failed open or an earlier failed
    // write.
    if (!out.flush()) throw NpyError(fmt::format("{}: cannot be written", file.string()));
}

}  // namespace platform
