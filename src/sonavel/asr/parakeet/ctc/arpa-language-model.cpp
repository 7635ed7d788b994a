/*
 * Loads an ARPA text file into two hash tables and scores a word after an optional previous word.
 * A reader hands out one validated, trimmed line at a time; the loader remembers the latest
 * section heading and files each numeric line under it. Base-10 values become natural logs on the
 * way in, so scoring needs only lookups and one addition. Open, read and encoding failures leave
 * load as an ARPAError, with no model returned.
 */
#include "sonavel/asr/parakeet/ctc/arpa-language-model.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/text/c-locale-float.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {
namespace {

// Lines of an open file, read in chunks so that a large model is never held whole.
class ARPALineReader {
public:
    static constexpr std::size_t chunkSize = 65536;

    // Takes ownership of the open descriptor, which the destructor closes on every way out of
    // load, a throw included. Copying is deleted because two readers would close the same
    // descriptor.
    ARPALineReader(std::filesystem::path path, int fileHandle) : path_(std::move(path)), fileHandle_(fileHandle) {}
    ~ARPALineReader() { ::close(fileHandle_); }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    // The next line trimmed of white space and line breaks, or none at the end.
    std::optional<std::string> readLine() {
        for (;;) {
            // Resuming at scanned_ keeps a line that spans several chunks from being searched from
            // its start after each read. Once a line is cut off the front, the remainder is
            // unsearched, so scanned_ returns to 0.
            std::size_t feed = buffer_.find('\n', scanned_);
            if (feed != std::string::npos) {
                std::string line = buffer_.substr(0, feed);
                buffer_.erase(0, feed + 1);
                scanned_ = 0;
                return decoded(line);
            }
            scanned_ = buffer_.size();
            // Tested only after the search fails, so buffered lines are handed out first. What
            // then remains is a last line without a line feed; a file that ends in one leaves
            // nothing and gives no extra line.
            if (eof_) break;
            char chunk[chunkSize];
            ssize_t count = ::read(fileHandle_, chunk, chunkSize);
            if (count < 0) {
                if (errno == EINTR) continue;
                throw ARPAError::readFailed(path_, errno);
            }
            if (count == 0) eof_ = true;
            else buffer_.append(chunk, static_cast<std::size_t>(count));
        }
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        // A moved-from string has an unspecified value; clearing it lets the next call report the
        // end.
        buffer_.clear();
        scanned_ = 0;
        return decoded(line);
    }

private:
    std::string decoded(const std::string& line) {
        // Counted before the check, so the first line is 1 and blank lines count too.
        ++lineNumber_;
        if (!platform::isValidUtf8(line)) throw ARPAError::invalidLine(path_, lineNumber_);
        return platform::trimmingWhitespaceAndNewlines(line);
    }

    std::filesystem::path path_;
    int fileHandle_;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
    bool eof_ = false;
    std::size_t lineNumber_ = 0;
};

// Empty fields are kept and at least one field is returned, so fields[0] exists for any line. The
// views point into the line, which must outlive them.
std::vector<std::string_view> tabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

float naturalBackoff(std::string_view field) {
    auto value = platform::parseCLocaleFloat(field);
    return value ? *value * ARPALanguageModel::log10ToNat : 0.0f;
}

}  // namespace

ARPAError::ARPAError(Case errorCase, std::filesystem::path path, std::size_t lineNumber, std::string description)
    : case_(errorCase), path_(std::move(path)), lineNumber_(lineNumber), description_(std::move(description)) {}

ARPAError ARPAError::cannotOpen(const std::filesystem::path& path) {
    return ARPAError(Case::cannotOpen, path, 0, "Cannot open ARPA file: " + path.string());
}

ARPAError ARPAError::invalidLine(const std::filesystem::path& path, std::size_t lineNumber) {
    return ARPAError(Case::invalidLine, path, lineNumber,
                     fmt::format("Invalid UTF-8 in ARPA file {} on line {}", path.string(), lineNumber));
}

ARPAError ARPAError::readFailed(const std::filesystem::path& path, int errorNumber) {
    return ARPAError(Case::readFailed, path, 0,
                     fmt::format("Cannot read ARPA file {}: {}", path.string(), platform::errorText(errorNumber)));
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& path) {
    int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) throw ARPAError::cannotOpen(path);
    ARPALineReader reader(path, handle);
    AppLogger logger("ARPALanguageModel");
    ARPALanguageModel model;
    std::string section;
    while (auto line = reader.readLine()) {
        if (line->empty() || line->starts_with("\\data\\")) continue;
        if (*line == "\\end\\") break;
        // Any other backslash line becomes the current section. Entries under "\3-grams:", for
        // example, are still parsed but match neither table below and are dropped.
        if (line->starts_with('\\')) {
            section = *line;
            continue;
        }
        if (line->starts_with("ngram ")) continue;
        auto fields = tabFields(*line);
        auto value = platform::parseCLocaleFloat(fields[0]);
        if (!value) {
            logger.warning("Skipping malformed ARPA line: " + *line);
            continue;
        }
        float logProb = *value * log10ToNat;
        // The fields -1.2, hello, -0.3 store about -2.763 and -0.691. Without the third field the
        // back-off is 0, a factor of 1. A repeated word replaces its earlier entry.
        if (section == "\\1-grams:" && fields.size() >= 2) {
            float backoff = fields.size() == 2 ? 0.0f : naturalBackoff(fields[2]);
            model.unigrams[std::string(fields[1])] = {logProb, backoff};
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            float backoff = fields.size() == 3 ? 0.0f : naturalBackoff(fields[3]);
            model.bigrams[std::string(fields[1])][std::string(fields[2])] = {logProb, backoff};
        }
    }
    return model;
}

float ARPALanguageModel::score(std::string_view word, const std::optional<std::string>& prev) const {
    const std::string key(word);
    float backoff = 0;
    // A known bigram returns at once and ignores the back-off. Otherwise a back-off of -0.69 for
    // prev and a unigram of -2.76 for word give -3.45; a prev without a unigram entry adds 0.
    if (prev) {
        if (auto outer = bigrams.find(*prev); outer != bigrams.end())
            if (auto inner = outer->second.find(key); inner != outer->second.end()) return inner->second.logProb;
        if (auto unigram = unigrams.find(*prev); unigram != unigrams.end()) backoff = unigram->second.backoff;
    }
    auto unigram = unigrams.find(key);
    return backoff + (unigram != unigrams.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace sonavel
