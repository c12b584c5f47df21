// The one JSON decoder for provider answers and the credentials file.
//
// Rules, shared by every reader:
//  - the text holds one JSON value with nothing but white space around it
//    (JsonInput::FirstValue instead takes the first value and ignores the rest);
//  - an object fills the record; null fills nothing and is no failure;
//  - a member matches the field with the identical key, else a field whose key
//    differs only in letter case; members matching no field are skipped;
//  - a member of the wrong JSON type leaves its field as it was, the rest is
//    still filled, and the result reports the first such member;
//  - integer fields take only whole numbers that fit 64 bits (no fraction,
//    no exponent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/fields.h"
#include "torvexauth/error.h"

namespace torvexauth::internal {

enum class JsonInput { WholeText, FirstValue };

// Members are visited in document order, which decides the winner when two
// keys match the same field.
using Json = nlohmann::ordered_json;

// Parses `text`; on failure returns a syntax error and leaves `out` untouched.
Error parseJson(std::string_view text, JsonInput mode, Json& out);

bool equalsIgnoringCase(std::string_view a, std::string_view b);

// Collects the first type mismatch of one decoding.
class Mismatch {
  public:
    void note(std::string_view path, const Json& value, std::string_view expected);
    Error error() const;

  private:
    std::string first_;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <JsonRecord Record>
void decodeObject(const Json& object, Record& out, std::string_view path, Mismatch& mismatch);

template <class T>
void decodeValue(const Json& value, T& out, std::string_view path, Mismatch& mismatch) {
    if (value.is_null()) {
        if constexpr (IsOptional<T>::value) out.reset();
        return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_string())
            out = value.get_ref<const std::string&>();
        else
            mismatch.note(path, value, "a text");
    } else if constexpr (std::is_same_v<T, bool>) {
        if (value.is_boolean())
            out = value.get<bool>();
        else
            mismatch.note(path, value, "true or false");
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            out = value.get<std::int64_t>();
        } else if (value.is_number_unsigned() &&
                   value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = static_cast<std::int64_t>(value.get<std::uint64_t>());
        } else {
            mismatch.note(path, value, "a whole number within 64 bits");
        }
    } else if constexpr (std::is_same_v<T, double>) {
        if (value.is_number())
            out = value.get<double>();
        else
            mismatch.note(path, value, "a number");
    } else if constexpr (IsOptional<T>::value) {
        if (value.is_object()) {
            if (!out) out.emplace();
            decodeObject(value, *out, path, mismatch);
        } else {
            mismatch.note(path, value, "an object");
        }
    } else if constexpr (IsVector<T>::value) {
        if (value.is_array()) {
            out.assign(value.size(), typename T::value_type{});
            for (std::size_t i = 0; i < value.size(); ++i) {
                const std::string itemPath = std::string(path) + "[" + std::to_string(i) + "]";
                decodeValue(value[i], out[i], itemPath, mismatch);
            }
        } else {
            mismatch.note(path, value, "a list");
        }
    } else {
        static_assert(JsonRecord<T>, "no JSON decoding for this field type");
        if (value.is_object())
            decodeObject(value, out, path, mismatch);
        else
            mismatch.note(path, value, "an object");
    }
}

// Applies `fn` to the field of `Record` that `key` names: the identical key
// first, else one equal regardless of letter case. Returns false when none.
template <JsonRecord Record, class Fn>
bool withMatchingField(std::string_view key, Fn&& fn) {
    constexpr auto& fields = FieldsOf<Record>::list;
    bool found = false;
    std::apply(
        [&](const auto&... f) { ((!found && f.key == key ? (fn(f), found = true) : 0), ...); },
        fields);
    if (!found) {
        std::apply(
            [&](const auto&... f) {
                ((!found && equalsIgnoringCase(f.key, key) ? (fn(f), found = true) : 0), ...);
            },
            fields);
    }
    return found;
}

template <JsonRecord Record>
void decodeObject(const Json& object, Record& out, std::string_view path, Mismatch& mismatch) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const Json& value = it.value();
        withMatchingField<Record>(it.key(), [&](const auto& f) {
            const std::string memberPath =
                path.empty() ? std::string(f.key) : std::string(path) + "." + std::string(f.key);
            decodeValue(value, out.*(f.member), memberPath, mismatch);
        });
    }
}

// Decodes `text` into `out` by the rules above.
template <JsonRecord Record>
Error decodeJson(std::string_view text, Record& out, JsonInput mode = JsonInput::WholeText) {
    Json document;
    if (Error err = parseJson(text, mode, document)) return err;
    Mismatch mismatch;
    if (document.is_object()) {
        decodeObject(document, out, "", mismatch);
    } else if (!document.is_null()) {
        mismatch.note("", document, "an object");
    }
    return mismatch.error();
}

}  // namespace torvexauth::internal
