#pragma once

#include "Support/Result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

// Strict decoding and the program's two encodings of JSON records, in one place so every record
// follows the same rules:
// - decoding: a missing key, a null or a value of the wrong type rejects the whole record; an
//   integer rejects a fractional number and anything outside 64 bits; unknown keys are ignored;
// - encoding: keys sorted byte-wise at every level; "/" written as "\/"; a non-finite number
//   fails the write instead of turning into null; invalid UTF-8 is repaired (U+FFFD).
// The record types call the field readers inside their fromJson; decode() catches the one
// exception type they throw, so nothing escapes to the event loop.
namespace JsonRecord {

using Json = nlohmann::json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Field readers for a record's fromJson: each throws DecodeError when the rule is broken.
const Json& field(const Json& object, const char* key);
QString string(const Json& object, const char* key);
bool boolean(const Json& object, const char* key);
qint64 integer(const Json& object, const char* key);
double number(const Json& object, const char* key);
QStringList stringList(const Json& object, const char* key);
std::optional<bool> optionalBoolean(const Json& object, const char* key);
const Json& object(const Json& object, const char* key);
const Json& array(const Json& object, const char* key);
// The same rules for a value that is not under a key (list elements, map values).
QString asString(const Json& value, const char* what);
const Json& asObject(const Json& value, const char* what);

Json toJson(const QString& text);
Json toJson(const QStringList& list);

// Parses bytes into a JSON value; nothing when they are not JSON.
std::optional<Json> parse(QByteArrayView bytes);

// Parses and decodes one record with its fromJson; nothing when any rule is broken.
template <class T>
std::optional<T> decode(QByteArrayView bytes) {
    const std::optional<Json> parsed = parse(bytes);
    if (!parsed)
        return std::nullopt;
    try {
        return T::fromJson(*parsed);
    } catch (const DecodeError&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Pretty-printed with sorted keys: the form of every file the program writes for itself.
Result<QByteArray> encodePretty(const Json& value);
// Compact with sorted keys: answers read by another program.
Result<QByteArray> encodeCompact(const Json& value);

} // namespace JsonRecord
