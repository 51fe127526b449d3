#include "Persistence/PreferencesFile.h"

#include "Support/AtomicFile.h"
#include "Support/UserFile.h"

namespace PreferencesFile {

Contents read(const std::filesystem::path& file) {
    UserFile::Contents raw = UserFile::read(file);
    Contents contents;
    if (raw.error != 0) {
        contents.status = Contents::Status::unreadable;
        contents.error = raw.error;
        return contents;
    }
    // An empty file holds nothing to keep: an editor that saves in place leaves one for a moment.
    if (!raw.bytes || raw.bytes->empty())
        return contents;
    nlohmann::json parsed = nlohmann::json::parse(*raw.bytes, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) {
        contents.status = Contents::Status::malformed;
        return contents;
    }
    contents.status = Contents::Status::ok;
    contents.domain = std::move(parsed);
    return contents;
}

std::optional<std::string> stringValue(const nlohmann::json& domain, const std::string& key) {
    const auto it = domain.find(key);
    if (it == domain.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

Result<void> write(const std::filesystem::path& file, const nlohmann::json& domain) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::string bytes = domain.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    bytes.push_back('\n');
    return AtomicFile::write(file, bytes);
}

} // namespace PreferencesFile
