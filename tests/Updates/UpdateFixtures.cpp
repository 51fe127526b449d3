/*
 * Builds what the update tests work on by running outside programs through QProcess. minisign
 * makes keys and signatures, python3 runs the release tarball script, and tar unpacks a good
 * release into place. runProgram reports success as a bool. treeOf turns a folder into a map from
 * relative path to mode and content, so two trees can be compared with ==.
 */
#include "Updates/UpdateFixtures.h"

#include "Harness/TestEnvironment.h"

#include <QProcess>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace UpdateFixtures {

// Output and errors go into one stream. The call waits up to 120 seconds. It returns false on a
// time-out, a crash or a non-zero exit code, and reads the output only when it is asked for.
bool runProgram(const QString& program, const QStringList& arguments, QByteArray* output) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForFinished(120'000))
        return false;
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

static QString q(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

std::string SigningKey::publicKeyText() const {
    return readText(publicFile);
}

// minisign -G makes a key pair. -W leaves the secret key without a password and -f overwrites
// existing files. The returned paths are the ones the key was asked to be written to.
SigningKey SigningKey::make(const std::filesystem::path& folder, const std::string& name) {
    SigningKey key{folder / (name + ".pub"), folder / (name + ".key")};
    runProgram(QStringLiteral("minisign"),
               {QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-f"), QStringLiteral("-p"),
                q(key.publicFile), QStringLiteral("-s"), q(key.secretFile)});
    return key;
}

// -S signs the file given by -m and puts the trusted comment from -t into the signature. -l asks
// for a signature that is not pre-hashed. -x writes the signature to a chosen path instead of next
// to the file.
bool sign(const SigningKey& key, const std::filesystem::path& file, const std::string& trustedComment,
          bool legacy, const std::filesystem::path& to) {
    QStringList arguments{QStringLiteral("-S"),
                          QStringLiteral("-s"),
                          q(key.secretFile),
                          QStringLiteral("-m"),
                          q(file),
                          QStringLiteral("-t"),
                          QString::fromStdString(trustedComment)};
    if (legacy)
        arguments << QStringLiteral("-l");
    if (!to.empty())
        arguments << QStringLiteral("-x") << q(to);
    return runProgram(QStringLiteral("minisign"), arguments);
}

// The script path is a compile-time definition. The arguments are the case, the output file, the
// version and the folder that hostile entries aim at.
bool makeTarball(const std::string& kind, const std::filesystem::path& out, const std::string& version,
                 const std::filesystem::path& outside) {
    return runProgram(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral(CORVALEN_RELEASE_TARBALL_SCRIPT), QString::fromStdString(kind), q(out),
                       QString::fromStdString(version), q(outside)});
}

// The scratch folder sits beside the target, as in "Apps/Corvalen" and "Apps/Corvalen.tarball", so
// the rename of the unpacked "Corvalen" folder stays within one file system. The scratch folder is
// removed afterwards.
void makeReleaseFolder(const std::filesystem::path& folder, const std::string& version) {
    const std::filesystem::path scratch = folder.parent_path() / (folder.filename().string() + ".tarball");
    std::filesystem::create_directories(scratch);
    const std::filesystem::path tarball = scratch / "release.tar.xz";
    if (makeTarball("good", tarball, version))
        runProgram(QStringLiteral("tar"),
                   {QStringLiteral("-xJf"), q(tarball), QStringLiteral("-C"), q(scratch)});
    std::filesystem::rename(scratch / "Corvalen", folder);
    std::filesystem::remove_all(scratch);
}

std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    // The error_code form ends the walk at the first error instead of throwing. A missing root
    // therefore gives an empty map.
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // lstat describes a symbolic link itself rather than what it points to. The mode is
        // written in octal with its type bits, for example "100644" for a plain file, followed by
        // the content for regular files.
        struct stat info {};
        lstat(it->path().c_str(), &info);
        std::ostringstream line;
        line << std::oct << info.st_mode;
        if (S_ISREG(info.st_mode))
            line << " " << readText(it->path());
        tree[std::filesystem::relative(it->path(), root).string()] = line.str();
    }
    return tree;
}

} // namespace UpdateFixtures
