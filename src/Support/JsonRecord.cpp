#include "Support/JsonRecord.h"

#include <cmath>
#include <limits>
#include <string>

namespace JsonRecord {

namespace {

[[noreturn]] void reject(const std::string& why) {
    throw DecodeError(why);
}

bool hasNonFiniteNumber(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_float:
        return !std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
        for (const auto& element : value)
            if (hasNonFiniteNumber(element))
                return true;
        return false;
    default:
        return false;
    }
}

// "/" only ever occurs inside string literals of JSON text (never in numbers, keywords or
// structure), so escaping every occurrence escapes exactly the slashes of strings.
QByteArray escapeSlashes(const std::string& text) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(text.size()));
    for (const char c : text) {
        if (c == '/')
            out.append('\\');
        out.append(c);
    }
    return out;
}

Result<QByteArray> encode(const Json& value, int indent) {
    if (hasNonFiniteNumber(value))
        return CorvalenError{1, "The record holds a number that is not finite and cannot be written."};
    return escapeSlashes(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

} // namespace

const Json& field(const Json& object, const char* key) {
    if (!object.is_object())
        reject("not an object");
    const auto it = object.find(key);
    if (it == object.end())
        reject(std::string("missing key ") + key);
    if (it->is_null())
        reject(std::string("null under ") + key);
    return *it;
}

QString asString(const Json& value, const char* what) {
    if (!value.is_string())
        reject(std::string("not a string: ") + what);
    return QString::fromStdString(value.get_ref<const std::string&>());
}

const Json& asObject(const Json& value, const char* what) {
    if (!value.is_object())
        reject(std::string("not an object: ") + what);
    return value;
}

QString string(const Json& object, const char* key) {
    return asString(field(object, key), key);
}

bool boolean(const Json& object, const char* key) {
    const Json& value = field(object, key);
    if (!value.is_boolean())
        reject(std::string("not a boolean: ") + key);
    return value.get<bool>();
}

qint64 integer(const Json& object, const char* key) {
    const Json& value = field(object, key);
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            reject(std::string("integer out of range: ") + key);
        return static_cast<qint64>(u);
    }
    if (value.is_number_float()) {
        // A whole number written with a fraction part ("12.0") is still that integer; anything
        // with a real fraction, or outside 64 bits, is not.
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0)
            return static_cast<qint64>(d);
    }
    reject(std::string("not an integer: ") + key);
}

double number(const Json& object, const char* key) {
    const Json& value = field(object, key);
    if (!value.is_number())
        reject(std::string("not a number: ") + key);
    return value.get<double>();
}

QStringList stringList(const Json& object, const char* key) {
    const Json& list = array(object, key);
    QStringList out;
    out.reserve(static_cast<qsizetype>(list.size()));
    for (const Json& element : list)
        out.append(asString(element, key));
    return out;
}

std::optional<bool> optionalBoolean(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_boolean())
        reject(std::string("not a boolean: ") + key);
    return it->get<bool>();
}

const Json& object(const Json& object, const char* key) {
    return asObject(field(object, key), key);
}

const Json& array(const Json& object, const char* key) {
    const Json& value = field(object, key);
    if (!value.is_array())
        reject(std::string("not an array: ") + key);
    return value;
}

Json toJson(const QString& text) {
    return Json(text.toStdString());
}

Json toJson(const QStringList& list) {
    Json out = Json::array();
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

std::optional<Json> parse(QByteArrayView bytes) {
    Json parsed = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

Result<QByteArray> encodePretty(const Json& value) {
    return encode(value, 2);
}
Result<QByteArray> encodeCompact(const Json& value) {
    return encode(value, -1);
}

} // namespace JsonRecord
