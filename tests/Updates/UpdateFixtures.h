#pragma once

#include <QStringList>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// What the update tests need around the installer: a signing key of their own made with minisign,
// signatures, and release tarballs good and hostile (tests/Updates/release_tarball.py).
namespace UpdateFixtures {

// Runs a program to its end; true when it exited with status 0.
bool runProgram(const QString& program, const QStringList& arguments, QByteArray* output = nullptr);

struct SigningKey {
    std::filesystem::path publicFile;
    std::filesystem::path secretFile;
    // The ".pub" file's text.
    std::string publicKeyText() const;
    // A fresh key pair without a password in the folder.
    static SigningKey make(const std::filesystem::path& folder, const std::string& name = "test");
};

// Writes file + ".minisig" (or `to`), pre-hashed unless `legacy`.
bool sign(const SigningKey& key, const std::filesystem::path& file,
          const std::string& trustedComment = "release", bool legacy = false,
          const std::filesystem::path& to = {});

// One of release_tarball.py's cases, for `version`; hostile entries aim at `outside`.
bool makeTarball(const std::string& kind, const std::filesystem::path& out, const std::string& version,
                 const std::filesystem::path& outside = "/tmp");

// A release folder as scripts/release lays it out, holding `version`.
void makeReleaseFolder(const std::filesystem::path& folder, const std::string& version);

// Every file and folder under root (relative path → type, mode bits and content), to tell that a
// tree has not changed or equals another.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root);

} // namespace UpdateFixtures
