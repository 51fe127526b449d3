#include "Persistence/PreferencesFile.h"

#include "Support/AtomicFile.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace PreferencesFile {

nlohmann::json read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return nlohmann::json::object();
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object())
        return nlohmann::json::object();
    return parsed;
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
