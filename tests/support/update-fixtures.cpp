/*
 * Builds what update tests work on by running openssl, tar and Python and by writing small files,
 * and turns a folder tree into text that two snapshots can be compared by. The commands go through
 * run, which throws on a nonzero exit status, so a helper that returns has had its commands
 * succeed. A key's private half stays in its pem file, which signBase64 hands to openssl at each
 * call, so that file must outlast the signing.
 */
#include "support/update-fixtures.hpp"

#include <stdexcept>

#include <sys/stat.h>

#include "platform/text/base64.hpp"
#include "support/support.hpp"

namespace updatetest {
namespace {

namespace fs = std::filesystem;

// The command's standard error goes into the exception, so a failed fixture says why.
void run(const std::vector<std::string>& command, std::string_view input = {}) {
    const auto result = testsupport::runCommand(command, input);
    if (result.status != 0) throw std::runtime_error(command.front() + " failed: " + result.error);
}

}  // namespace

SigningKey SigningKey::make(const fs::path& folder, const std::string& name) {
    SigningKey key{folder / (name + ".pem"), {}};
    const fs::path der = folder / (name + ".der");
    run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.pem.string()});
    run({"openssl", "pkey", "-in", key.pem.string(), "-pubout", "-outform", "DER", "-out", der.string()});
    const std::string publicDer = testsupport::readFile(der);
    // The DER form of an Ed25519 public key is 44 bytes, a 12-byte header and then the raw key, so
    // the last 32 are the key itself.
    key.publicKeyBase64 = platform::encodeBase64(publicDer.substr(publicDer.size() - 32));
    return key;
}

std::string SigningKey::signBase64(const fs::path& file) const {
    // The signature lies beside the signed file only until it is read; a file already there under
    // that name would be replaced and then removed.
    const fs::path signature = file.string() + ".sig";
    run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem.string(), "-in", file.string(), "-out", signature.string()});
    const std::string raw = testsupport::readFile(signature);
    fs::remove(signature);
    return platform::encodeBase64(raw);
}

void writeInstalledCopy(const fs::path& folder, const std::string& version) {
    fs::create_directories(folder / "bin");
    fs::create_directories(folder / "lib");
    testsupport::writeFile(folder / "bin" / "quillbay", "#!/bin/sh\necho quillbay " + version + "\n");
    fs::permissions(folder / "bin" / "quillbay", fs::perms(0755));
    testsupport::writeFile(folder / "quillbay-install.json", "{\"version\": \"" + version + "\"}\n");
    // The version at the end makes the content differ between versions: "1.2.0" gives 5005 bytes.
    testsupport::writeFile(folder / "lib" / ("libquill.so." + version), std::string(5000, 'q') + version);
    // A relative target keeps the link working when the whole folder is moved. Creating it throws
    // if the link exists, so each call needs a folder without one.
    fs::create_symlink("libquill.so." + version, folder / "lib" / "libquill.so");
    fs::create_directories(folder / "lib" / "quillbay");
    testsupport::writeFile(folder / "lib" / "quillbay" / "libtextnorm-fst.so", "engine " + version);
    testsupport::writeFile(folder / "lib" / "quillbay" / "quillbay-http", "#!/bin/sh\n");
    fs::permissions(folder / "lib" / "quillbay" / "quillbay-http", fs::perms(0755));
}

void tarTree(const fs::path& tree, const fs::path& archive) {
    run({"tar", "-czf", archive.string(), "-C", tree.string(), "--sort=name", "."});
}

void craftArchive(const fs::path& archive, std::string_view entries) {
    // JSON has no octal numbers, so a mode of 0755 is given as 493. An unknown type raises
    // KeyError, which ends Python with a nonzero status and makes run throw.
    const char* script =
        "import io, json, sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w:gz') as archive:\n"
        "    for entry in json.load(sys.stdin):\n"
        "        info = tarfile.TarInfo(entry['name'])\n"
        "        info.mode = entry.get('mode', 0o644)\n"
        "        info.mtime = 1700000000\n"
        "        kind = entry.get('type', 'file')\n"
        "        data = entry.get('data', '').encode()\n"
        "        info.type = {'file': tarfile.REGTYPE, 'dir': tarfile.DIRTYPE, 'symlink': tarfile.SYMTYPE,\n"
        "                     'hardlink': tarfile.LNKTYPE, 'fifo': tarfile.FIFOTYPE, 'chr': tarfile.CHRTYPE}[kind]\n"
        "        info.linkname = entry.get('target', '')\n"
        "        info.size = len(data) if kind == 'file' else 0\n"
        "        archive.addfile(info, io.BytesIO(data) if kind == 'file' else None)\n";
    run({testsupport::systemPython(), "-c", script, archive.string()}, entries);
}

std::map<std::string, std::string> snapshotTree(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        // lstat describes a link itself, so one whose target is missing is still recorded.
        if (::lstat(entry.path().c_str(), &info) != 0) throw std::runtime_error("lstat failed: " + entry.path().string());
        // The permission bits come out in decimal: 0755 gives "493 ".
        std::string description = std::to_string(info.st_mode & 07777) + " ";
        if (S_ISLNK(info.st_mode)) {
            description += "link " + fs::read_symlink(entry.path()).string();
        } else if (S_ISDIR(info.st_mode)) {
            description += "folder";
        } else {
            // Only this branch records a time, so adding an entry to a folder doesn't change the
            // folder's own description.
            description += "file " + std::to_string(info.st_mtim.tv_sec) + " " + testsupport::readFile(entry.path());
        }
        entries[fs::relative(entry.path(), root).string()] = description;
    }
    return entries;
}

}  // namespace updatetest
