#include "Updates/ReleaseManifest.h"

#include "Updates/UpdateSignature.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace {

// A manifest is a few lines; anything larger is not one of ours.
constexpr std::streamsize maxManifestBytes = 64 * 1024;

std::string stringOr(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

std::optional<ReleaseManifest> ReleaseManifest::read(const std::filesystem::path& folder) {
    std::ifstream in(folder / fileName, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(maxManifestBytes) + 1, '\0');
    in.read(text.data(), maxManifestBytes + 1);
    if (in.bad() || in.gcount() > maxManifestBytes)
        return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    const auto version = parsed.find("version");
    if (version == parsed.end() || !version->is_string())
        return std::nullopt;
    return ReleaseManifest{version->get<std::string>(), stringOr(parsed, "build"), stringOr(parsed, "kind")};
}

Result<void> ReleaseManifest::checkVersion(const std::filesystem::path& folder, const std::string& expected) {
    const std::optional<ReleaseManifest> manifest = read(folder);
    if (!manifest)
        return CorvalenError{UpdateSignature::errorCode, "The download has no version number."};
    if (expected.empty() || manifest->version != expected)
        return CorvalenError{UpdateSignature::errorCode, "The download is " + manifest->version +
                                                             ", not the announced " + expected + "."};
    return {};
}
