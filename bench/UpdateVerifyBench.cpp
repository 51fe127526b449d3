// The update installer's work between download and hand-over: checking the minisign signature of
// the release tarball and unpacking it under the archive rules. Reports MB/s of the tarball for
// each step and the peak resident memory of a process doing both, for two tarball sizes: the
// memory must not grow with the size (both steps stream).
//
//   update_verify [MB ...]      (default: 50 200; needs minisign on PATH)
#include "Updates/UpdateArchive.h"
#include "Updates/UpdateSignature.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t fileBytes = 4 << 20;
constexpr int runs = 3;

// Bytes that compress about as well as a program's files: random blocks between zeroed ones.
void fill(std::vector<char>& block, std::uint64_t& state) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const bool quiet = (i / 4096) % 2 == 1;
        for (std::size_t j = 0; j < 8 && i + j < block.size(); ++j)
            block[i + j] = quiet ? 0 : static_cast<char>(state >> (j * 8));
    }
}

bool writeEntry(archive* out, const std::string& name, mode_t mode, const std::vector<char>& data) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, mode);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    const bool ok = archive_write_header(out, entry) == ARCHIVE_OK &&
                    archive_write_data(out, data.data(), data.size()) == static_cast<la_ssize_t>(data.size());
    archive_entry_free(entry);
    return ok;
}

// A release tarball of about `megabytes` MB of files before compression.
bool makeTarball(const std::filesystem::path& path, std::size_t megabytes) {
    archive* out = archive_write_new();
    archive_write_set_format_gnutar(out);
    archive_write_add_filter_xz(out);
    archive_write_set_filter_option(out, "xz", "compression-level", "1");
    if (archive_write_open_filename(out, path.c_str()) != ARCHIVE_OK)
        return false;
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<char> block(fileBytes);
    bool ok = writeEntry(out, "Corvalen/bin/corvalen", 0755,
                         std::vector<char>{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
    const std::string manifest = R"({"version": "9.9", "build": "1", "kind": "release"})";
    ok = ok &&
         writeEntry(out, "Corvalen/release.json", 0644, std::vector<char>(manifest.begin(), manifest.end()));
    for (std::size_t i = 0; ok && i < megabytes * (1 << 20) / fileBytes; ++i) {
        fill(block, state);
        ok = writeEntry(out, "Corvalen/share/corvalen/part-" + std::to_string(i) + ".bin", 0644, block);
    }
    ok = archive_write_close(out) == ARCHIVE_OK && ok;
    archive_write_free(out);
    return ok;
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double verifyMs = 0;
    double unpackMs = 0;
    long peakKb = 0;
};

// Verifies and unpacks `runs` times in a child process, so its peak memory is this work's alone.
bool measure(const std::filesystem::path& tarball, const std::string& signature,
             const UpdateSignature::PublicKey& key, const std::filesystem::path& scratch, Figures& figures) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return false;
    const pid_t child = fork();
    if (child == 0) {
        close(pipeEnds[0]);
        std::vector<double> verify, unpack;
        for (int run = 0; run < runs; ++run) {
            auto start = std::chrono::steady_clock::now();
            if (!UpdateSignature::verify(tarball, signature, key))
                _exit(1);
            verify.push_back(msSince(start));
            std::filesystem::remove_all(scratch);
            std::filesystem::create_directories(scratch);
            start = std::chrono::steady_clock::now();
            if (!UpdateArchive::unpack(tarball, scratch))
                _exit(2);
            unpack.push_back(msSince(start));
        }
        std::sort(verify.begin(), verify.end());
        std::sort(unpack.begin(), unpack.end());
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        Figures out{verify[runs / 2], unpack[runs / 2], usage.ru_maxrss};
        if (write(pipeEnds[1], &out, sizeof out) != sizeof out)
            _exit(3);
        _exit(0);
    }
    close(pipeEnds[1]);
    const bool read_ = read(pipeEnds[0], &figures, sizeof figures) == sizeof figures;
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return read_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
    if (sizes.empty())
        sizes = {50, 200};
    char pattern[] = "/tmp/update_verify-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::filesystem::path work = pattern;
    const std::string keyArgs =
        " -p " + (work / "bench.pub").string() + " -s " + (work / "bench.key").string();
    if (std::system(("minisign -G -W -f" + keyArgs + " >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "update_verify: minisign could not make a key\n");
        return 1;
    }
    std::ifstream pub(work / "bench.pub");
    const std::string pubText((std::istreambuf_iterator<char>(pub)), std::istreambuf_iterator<char>());
    const auto key = UpdateSignature::parsePublicKey(pubText);
    if (!key)
        return 1;

    std::printf("%-8s %11s %8s %8s %8s %8s %9s\n", "files", "compressed", "verify", "verify", "unpack",
                "unpack", "peak RSS");
    std::printf("%-8s %11s %8s %8s %8s %8s %9s\n", "(MB)", "(MB)", "(ms)", "(MB/s)", "(ms)", "(MB/s)",
                "(MB)");
    for (std::size_t megabytes : sizes) {
        const std::filesystem::path tarball = work / ("Corvalen-" + std::to_string(megabytes) + ".tar.xz");
        if (!makeTarball(tarball, megabytes) ||
            std::system(("minisign -S -s " + (work / "bench.key").string() + " -m " + tarball.string() +
                         " >/dev/null")
                            .c_str()) != 0) {
            std::fprintf(stderr, "update_verify: could not make the %zu MB tarball\n", megabytes);
            continue;
        }
        std::ifstream sig(tarball.string() + ".minisig");
        const std::string signature((std::istreambuf_iterator<char>(sig)), std::istreambuf_iterator<char>());
        Figures figures;
        if (!measure(tarball, signature, *key, work / "unpacked", figures)) {
            std::fprintf(stderr, "update_verify: the %zu MB tarball was refused\n", megabytes);
            continue;
        }
        const double compressed = static_cast<double>(std::filesystem::file_size(tarball)) / (1 << 20);
        std::printf("%-8zu %11.1f %8.0f %8.0f %8.0f %8.0f %9.1f\n", megabytes, compressed, figures.verifyMs,
                    compressed / (figures.verifyMs / 1000), figures.unpackMs,
                    static_cast<double>(megabytes) / (figures.unpackMs / 1000), figures.peakKb / 1024.0);
        std::filesystem::remove_all(work / "unpacked");
        std::filesystem::remove(tarball);
    }
    std::printf("median of %d runs; verify: MB/s of the tarball; unpack: MB/s of the files written\n", runs);
    std::filesystem::remove_all(work);
    return 0;
}
