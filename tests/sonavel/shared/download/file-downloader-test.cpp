// One file from the loopback hub into its partial file: resume, restart, retries, stalls
// and the refusals that keep a damaged file out of the cache.

#include "sonavel/shared/download/file-downloader.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hub-fixture.hpp"
#include "platform/digest/digest.hpp"
#include "platform/errors/domain-error.hpp"
#include "sonavel/shared/download/download-types.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::patterned;
using testsupport::readFile;
using testsupport::writeFile;

constexpr Repo repo = Repo::vad;

// Each test starts with a 20000-byte model.bin on the hub, scripts the faults it needs, and then
// looks at the partial file, the validator beside it, the requests the hub saw and the waits
// between attempts.
class FileDownloaderTest : public testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        serve(repo, "model.bin", content);
    }

    std::string url() const { return hub->hubURL() + "/" + remotePath(repo) + "/resolve/main/model.bin"; }
    // A script on this path disturbs the transfer of the bytes themselves, while one on the hub's
    // resolve path answers before any redirect.
    std::string cdnPath() const { return "/cdn/" + remotePath(repo) + "/main/model.bin"; }

    // The listed size is read at each call, so a test changes expectedSize before fetching. The 1
    // after maxAttempts is the first back-off in seconds, which doubles with each further attempt.
    fs::path fetch(int maxAttempts = 4, DownloadConfig config = {}, std::optional<std::string> sha256 = std::nullopt) {
        return FileDownloader::download(HFClient::hubRequest(url(), 30), {"model.bin", expectedSize, sha256}, partial,
                                        {}, maxAttempts, 1, config, context());
    }

    // The answers of the cdn, which serves the bytes after the hub's redirect.
    std::vector<testsupport::HubRequest> cdnRequests() {
        std::vector<testsupport::HubRequest> found;
        for (auto& request : hub->requests()) {
            if (request.origin == "cdn") found.push_back(std::move(request));
        }
        return found;
    }

    const std::string content = patterned(20000);
    // Not const, unlike the content: it stands for what the listing claims, which a test may set
    // apart from what the server holds. It is -1 where the listing gave no size.
    std::int64_t expectedSize = 20000;
    const fs::path partial = folder / "model.bin.partial";
    // Holds the entity tag of the transfer that wrote the partial file. A resume sends it back as
    // If-Range, so the two files belong together.
    const fs::path validator = folder / "model.bin.partial.etag";
};

// Only a DownloadError is turned into its case; another exception passes through and fails the
// test by itself. If nothing is thrown, the recorded failure decides the test, and the value
// returned merely completes the function.
DownloadError::Case caseOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DownloadError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no DownloadError";
    return DownloadError::Case::invalidResponse;
}

TEST_F(FileDownloaderTest, ResumesAnInterruptedTransferFromItsLastByte) {
    // The script holds one answer, so only the first transfer is cut; the second attempt gets the
    // normal one.
    hub->script(cdnPath(), R"([{"cut_after": 4000}])");
    // The content is checked across the two transfers that brought it.
    EXPECT_EQ(fetch(4, {}, platform::lowercaseHex(platform::sha256(content))), partial);
    EXPECT_EQ(readFile(partial), content);
    EXPECT_FALSE(fs::exists(validator));

    const auto requests = cdnRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_EQ(requests[1].status, 206);
    // Bytes 0 to 3999 are on disk, so the first one missing is at offset 4000.
    EXPECT_EQ(requests[1].header("Range"), "bytes=4000-");
    // If-Range needs a strong entity tag, which opens with the quote; a weak one would open with
    // W/.
    EXPECT_TRUE(requests[1].header("If-Range").value_or("").starts_with("\""));
    EXPECT_TRUE(wasLogged("Resuming model.bin from byte 4000 (attempt 2)"));
    EXPECT_EQ(sleeps(), std::vector<double>{1.0});
}

TEST_F(FileDownloaderTest, AFileChangedOnTheServerRestartsFromByteZero) {
    hub->script(cdnPath(), R"([{"cut_after": 4000}])");
    // With a single attempt the transport error reaches the caller as it is, and the 4000 bytes
    // and their validator stay behind for the next call.
    EXPECT_THROW(fetch(1), platform::URLError);
    EXPECT_EQ(fs::file_size(partial), 4000u);
    const std::string oldValidator = readFile(validator);

    const std::string changed = patterned(21000, 'k');
    serve(repo, "model.bin", changed);
    expectedSize = 21000;
    fetch();
    EXPECT_EQ(readFile(partial), changed);
    const auto requests = cdnRequests();
    ASSERT_EQ(requests.size(), 2u);
    // The range is asked for under the old validator, so the server answers with the whole new
    // file. That body must replace the partial file: appended to the 4000 old bytes it would make
    // 25000 instead of 21000.
    EXPECT_EQ(requests[1].header("If-Range"), oldValidator);
    EXPECT_EQ(requests[1].status, 200);  // the validator no longer matched
}

TEST_F(FileDownloaderTest, ARangeAnswerThatDoesNotContinueTheFileStartsOver) {
    // Five bytes and a tag are enough to look like an interrupted transfer, so the first request
    // asks for the bytes from 5 on.
    writeFile(partial, content.substr(0, 5));
    writeFile(validator, "\"old\"");
    const std::string path = "/" + remotePath(repo) + "/resolve/main/model.bin";
    // The status says partial content, but the range starts at 0 and not at 5. Appending this body
    // would repeat the first five bytes.
    hub->script(path, R"([{"status": 206, "headers": {"Content-Range": "bytes 0-9/20000"}, "body": "0123456789",
                          "content_type": "application/octet-stream"}])");
    fetch();
    EXPECT_EQ(readFile(partial), content);
    const auto requests = fileRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=5-");
    // The second attempt asks for the whole file, which shows that the five old bytes were given
    // up.
    EXPECT_EQ(requests[1].header("Range"), std::nullopt);
}

// Bytes of disk the file holds, reserved ones included.
std::int64_t allocatedBytes(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return -1;
    // st_blocks counts units of 512 bytes, whatever block size the filesystem uses.
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

// Whether the filesystem holding folder can set blocks aside past a file's end.
bool reservesSpace(const fs::path& folder) {
    const fs::path probe = folder / "probe";
    const int descriptor = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (descriptor < 0) return false;
    // KEEP_SIZE reserves the blocks but leaves the file's length at 0. A filesystem that can't do
    // so returns an error, and the test then expects no reservation.
    const bool reserves = ::fallocate(descriptor, FALLOC_FL_KEEP_SIZE, 0, 65536) == 0;
    ::close(descriptor);
    fs::remove(probe);
    return reserves;
}

TEST_F(FileDownloaderTest, SetsAsideTheRestOfAFileOnlyWhenTheServersTotalIsTheListedSize) {
    struct Case {
        const char* name;
        std::int64_t listed;  // the listing's size
        std::size_t served;   // bytes the server has
        bool reserved;
    };
    // Only the first row has a listed size equal to what the server has. In the others 60000 bytes
    // meet a listing of 20000 or of none, so nothing may be set aside.
    const Case cases[] = {
        {"the listed size", 20000, 20000, true},
        {"a larger file than listed", 20000, 60000, false},
        {"no size listed", -1, 60000, false},
    };
    const bool filesystemReserves = reservesSpace(folder.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one partial file, so each must begin without the bytes and validator of
        // the one before.
        FileDownloader::clearPartialDownload(partial);
        const std::string served = patterned(c.served, 'r');
        serve(repo, "model.bin", served);
        expectedSize = c.listed;
        hub->script(cdnPath(), R"([{"cut_after": 4000}])");
        EXPECT_THROW(fetch(1), platform::URLError);
        // The size is what arrived, as a resume needs, whatever was set aside.
        EXPECT_EQ(fs::file_size(partial), 4000u);
        if (c.reserved && filesystemReserves) {
            EXPECT_GE(allocatedBytes(partial), c.listed);
        } else {
            // The 4000 bytes that arrived take up some blocks themselves, so the bound is the
            // file's listed size and not zero.
            EXPECT_LT(allocatedBytes(partial), 20000);
        }
        if (c.reserved) {
            // Reserved blocks must not be taken for received bytes: the resume starts at 4000,
            // although room for 20000 is already held.
            fetch(1);
            EXPECT_EQ(readFile(partial), served);
            EXPECT_EQ(cdnRequests().back().header("Range"), "bytes=4000-");
        }
    }
}

TEST_F(FileDownloaderTest, WaitsForTheServersRetryAfterThenSucceeds) {
    const std::string path = "/" + remotePath(repo) + "/resolve/main/model.bin";
    // Each attempt uses up one answer, so the fourth, the last that fetch allows by default, gets
    // the file.
    hub->script(path, R"([{"status": 503, "retry_after": "2.5"}, {"status": 429, "retry_after_in": 8},
                          {"status": 502, "html": true}])");
    fetch();
    EXPECT_EQ(readFile(partial), content);
    const auto waits = sleeps();
    ASSERT_EQ(waits.size(), 3u);
    EXPECT_EQ(waits[0], 2.5);
    EXPECT_GT(waits[1], 5.0);  // an HTTP date about eight seconds ahead, to the second
    EXPECT_LE(waits[1], 8.0);
    // The back-off runs 1, 2, 4 by attempt, so the third wait is 4 even though the server's hints
    // replaced the first two.
    EXPECT_EQ(waits[2], 4.0);  // no hint: the doubled back-off
    const auto messages = logged();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.ends_with("s (server Retry-After)."); }),
              2);
}

TEST_F(FileDownloaderTest, AStalledTransferIsCancelledAndResumedByTheNextAttempt) {
    // 200 bytes every 0.05 seconds is about 1200 in the 0.3 second window, far below the 100000
    // asked for. The whole file would take some five seconds.
    hub->script(cdnPath(), R"([{"trickle": {"bytes": 200, "interval": 0.05}}])");
    const DownloadConfig config{.minStallBytes = 100000, .stallWindow = 0.3};
    EXPECT_EQ(caseOf([&] { fetch(1, config); }), DownloadError::Case::stalled);
    EXPECT_TRUE(wasLogged("Download of model.bin stalled (<100000 bytes in 0s); cancelling for retry."));
    // How much arrived depends on timing, so the size is only bounded here, and the value found is
    // used to check the next range.
    const auto written = fs::file_size(partial);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, content.size());

    fetch(1, config);
    EXPECT_EQ(readFile(partial), content);
    EXPECT_EQ(cdnRequests().back().header("Range"), "bytes=" + std::to_string(written) + "-");
}

TEST_F(FileDownloaderTest, RefusesWhatWouldDamageTheCache) {
    struct Case {
        const char* name;
        std::string script;  // for the file's hub path
        std::optional<std::string> sha256;
        DownloadError::Case error;
        size_t requests;
    };
    const std::string wrongDigest = platform::lowercaseHex(platform::sha256("something else"));
    const std::string page = "<!DOCTYPE html><html>" + std::string(19979, ' ') + "</html>";
    // A count of 0 keeps an answer in force for both attempts. The empty script lets the hub serve
    // the real content, so in that row only the digest can refuse it.
    const Case cases[] = {
        {"an HTML page served as bytes", R"([{"status": 200, "count": 0, "content_type": "application/octet-stream", "body": ")" + page + R"("}])",
         std::nullopt, DownloadError::Case::invalidArtifact, 2},
        {"content other than listed", "[]", wrongDigest, DownloadError::Case::invalidArtifact, 2},
        {"the server refuses the range", R"([{"status": 416, "count": 0}])", std::nullopt, DownloadError::Case::invalidArtifact, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts its own requests, so those of the one before must be gone.
        hub->command(R"({"command": "reset"})");
        // Bytes from an earlier transfer are planted first, to show that a refusal discards them
        // too and not just what it received itself.
        writeFile(partial, content.substr(0, 100));
        writeFile(validator, "\"v\"");
        hub->script("/" + remotePath(repo) + "/resolve/main/model.bin", c.script);
        EXPECT_EQ(caseOf([&] { fetch(2, {}, c.sha256); }), c.error);
        EXPECT_EQ(fileRequests().size(), c.requests);
        if (c.error == DownloadError::Case::invalidArtifact) {
            EXPECT_FALSE(fs::exists(partial));  // nothing of it is resumed
            EXPECT_FALSE(fs::exists(validator));
        }
    }
}

TEST_F(FileDownloaderTest, AFileKeptInTheRepositoryIsCheckedAgainstItsGitBlobId) {
    // Git hashes the word blob, the length in decimal, a zero byte and then the content. The zero
    // byte is added as a string of its own because a literal would end at it.
    const std::string blob =
        platform::lowercaseHex(platform::sha1("blob 20000" + std::string(1, '\0') + content));  // what git names it
    const auto fetchBlob = [&](int maxAttempts) {
        // No SHA-256 is given, so the blob id is the only digest to check against.
        return FileDownloader::download(HFClient::hubRequest(url(), 30), {"model.bin", expectedSize, std::nullopt, blob},
                                        partial, {}, maxAttempts, 1, {}, context());
    };
    EXPECT_EQ(fetchBlob(1), partial);
    EXPECT_EQ(readFile(partial), content);

    // Other bytes of the same size, which a size check alone would take.
    fs::remove(partial);
    hub->script("/" + remotePath(repo) + "/resolve/main/model.bin",
                R"([{"status": 200, "count": 0, "content_type": "application/octet-stream", "body": ")" + patterned(20000, 'b') +
                    R"("}])");
    try {
        fetchBlob(2);
        ADD_FAILURE() << "accepted";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidArtifact);
        // The text is compared only up to "got", which leaves the id of the wrong bytes unpinned.
        EXPECT_NE(error.description().find("git blob SHA-1 mismatch (expected " + blob + ", got "), std::string::npos)
            << error.description();
    }
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(FileDownloaderTest, ACompletePartialFileNeedsNoRequestAndOfflineModeSendsNone) {
    // The file already has its listed 20000 bytes, so fetch only has to drop the leftover
    // validator.
    writeFile(partial, content);
    writeFile(validator, "\"v\"");
    EXPECT_EQ(fetch(), partial);
    EXPECT_FALSE(fs::exists(validator));

    fs::remove(partial);
    HFClient::setOfflineMode(true);
    try {
        fetch();
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.description(), "Sonavel offline mode: download(model.bin) blocked");
    }
    // The log covers the whole test, so this holds for the complete file as well as for the
    // offline refusal.
    EXPECT_TRUE(hub->requests().empty());
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(FileDownloaderTest, ANotFoundFileNamesItsStatus) {
    // There is only one 404 in the script: a second attempt would get the real file, and the test
    // would fail for want of an error.
    hub->script("/" + remotePath(repo) + "/resolve/main/model.bin", R"([{"status": 404}])");
    try {
        fetch();
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.description(), "Failed to download model.bin: The operation couldn't be completed. (HTTP error 404.)");
    }
    EXPECT_EQ(fileRequests().size(), 1u);  // not worth another attempt
    EXPECT_TRUE(sleeps().empty());
}

}  // namespace
}  // namespace sonavel
