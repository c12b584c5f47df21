// The one JSON decoder for provider answers, the key set and the credentials
// file.
//
// Rules, shared by every reader:
//  - the text holds one JSON value with nothing but white space around it
//    (JSONInput::FirstValue instead takes the first value and ignores the rest);
//  - a text longer than the reader's byte limit, or nested deeper than
//    kJSONMaxDepth objects and lists, is a syntax failure;
//  - a syntax failure fills nothing;
//  - an object fills the record; null fills nothing and is no failure;
//  - a member matches the field with the identical key, else a field whose key
//    differs only in letter case; members matching no field are skipped;
//  - members are taken in document order, so when several match one field
//    (also the same key repeated) the last one wins;
//  - a member of the wrong JSON type leaves its field as it was, the rest is
//    still filled, and the result reports the first such member;
//  - integer fields take only whole numbers that fit 64 bits (no fraction,
//    no exponent).
//
// The text is read as a stream of events straight into the record, without a
// document tree in between: time and memory stay proportional to the input,
// however wide or deep a hostile answer is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/answer_limit.h"
#include "core/ascii.h"
#include "core/fields.h"
#include "torvexauth/error.h"

namespace torvexauth::internal {

enum class JSONInput { WholeText, FirstValue };

// Far above anything a provider or this program writes.
inline constexpr int kJSONMaxDepth = 64;
// The credentials file holds the tokens of answers within kAnswerBytes,
// the access token twice, and escaping may grow text sixfold.
inline constexpr std::size_t kCredentialsJSONBytes = std::size_t{16} << 20;

struct JSONLimits {
    std::size_t maxBytes = kAnswerBytes;
    int maxDepth = kJSONMaxDepth;
};

// A JSON value that is neither an object nor a list. Whole numbers arrive
// as std::int64_t when negative and as std::uint64_t otherwise; a number
// with a fraction or exponent, or beyond 64 bits, as double.
using JSONScalar =
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

class ContainerSink;

// Where one JSON value goes.
class ValueSink {
  public:
    virtual ~ValueSink() = default;
    // The value may be moved from.
    virtual void scalar(JSONScalar& value) = 0;
    // An object (isObject) or a list begins. Returns where its members or
    // items go, or nullptr to skip all of it.
    virtual std::unique_ptr<ContainerSink> open(bool isObject) = 0;
};

class ContainerSink {
  public:
    virtual ~ContainerSink() = default;
    // Where the member named `key` goes (objects), or the next item (lists,
    // `key` empty). nullptr skips it.
    virtual std::unique_ptr<ValueSink> next(std::string_view key) = 0;
};

// Reads `text` within `limits`, handing every value to `root` and what it
// opens. Returns a syntax error when the text is not JSON or is beyond the
// limits; what the sinks received until then is not taken back.
Error readJSON(std::string_view text, JSONInput mode, const JSONLimits& limits, ValueSink& root);

// Checks syntax and limits only, without keeping anything.
Error checkJSON(std::string_view text, const JSONLimits& limits);

// How a value is named in a type mismatch: "a text", "an object", ...
std::string_view describeJSON(const JSONScalar& value);
std::string_view describeJSONContainer(bool isObject);

// Collects the first type mismatch of one decoding.
class Mismatch {
  public:
    void note(std::string_view path, std::string_view found, std::string_view expected);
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

// What a field of type T takes, as named in a type mismatch.
template <class T>
constexpr std::string_view expectedJSON() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "a text";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "true or false";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "a whole number within 64 bits";
    } else if constexpr (std::is_same_v<T, double>) {
        return "a number";
    } else if constexpr (IsVector<T>::value) {
        return "a list";
    } else {
        return "an object";
    }
}

template <class T>
void storeScalar(JSONScalar& value, T& out, const std::string& path, Mismatch& mismatch) {
    if (std::holds_alternative<std::nullptr_t>(value)) {
        if constexpr (IsOptional<T>::value) out.reset();
        return;
    }
    bool stored = false;
    if constexpr (std::is_same_v<T, std::string>) {
        if (auto* text = std::get_if<std::string>(&value)) {
            out = std::move(*text);
            stored = true;
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (const auto* flag = std::get_if<bool>(&value)) {
            out = *flag;
            stored = true;
        }
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (const auto* whole = std::get_if<std::int64_t>(&value)) {
            out = *whole;
            stored = true;
        } else if (const auto* positive = std::get_if<std::uint64_t>(&value);
                   positive && *positive <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = static_cast<std::int64_t>(*positive);
            stored = true;
        }
    } else if constexpr (std::is_same_v<T, double>) {
        if (const auto* whole = std::get_if<std::int64_t>(&value)) {
            out = static_cast<double>(*whole);
            stored = true;
        } else if (const auto* positive = std::get_if<std::uint64_t>(&value)) {
            out = static_cast<double>(*positive);
            stored = true;
        } else if (const auto* real = std::get_if<double>(&value)) {
            out = *real;
            stored = true;
        }
    } else {
        static_assert(IsOptional<T>::value || IsVector<T>::value || JSONRecord<T>,
                      "no JSON decoding for this field type");
    }
    if (!stored) mismatch.note(path, describeJSON(value), expectedJSON<T>());
}

template <class T>
std::unique_ptr<ContainerSink> openContainer(bool isObject, T& out, const std::string& path,
                                             Mismatch& mismatch);

// One field, or the document itself (empty path).
template <class T>
class FieldSink final : public ValueSink {
  public:
    FieldSink(T& out, std::string path, Mismatch& mismatch)
        : out_(out), path_(std::move(path)), mismatch_(mismatch) {}
    void scalar(JSONScalar& value) override { storeScalar(value, out_, path_, mismatch_); }
    std::unique_ptr<ContainerSink> open(bool isObject) override {
        return openContainer(isObject, out_, path_, mismatch_);
    }

  private:
    T& out_;
    std::string path_;
    Mismatch& mismatch_;
};

// Applies `fn` to the field of `Record` that `key` names: the identical key
// first, else one equal regardless of letter case. Returns false when none.
template <JSONRecord Record, class Fn>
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

template <JSONRecord Record>
class RecordSink final : public ContainerSink {
  public:
    RecordSink(Record& out, const std::string& path, Mismatch& mismatch)
        : out_(out), path_(path), mismatch_(mismatch) {}
    std::unique_ptr<ValueSink> next(std::string_view key) override {
        std::unique_ptr<ValueSink> sink;
        withMatchingField<Record>(key, [&](const auto& f) {
            auto& member = out_.*(f.member);
            std::string memberPath =
                path_.empty() ? std::string(f.key) : path_ + "." + std::string(f.key);
            sink = std::make_unique<FieldSink<std::remove_reference_t<decltype(member)>>>(
                member, std::move(memberPath), mismatch_);
        });
        return sink;
    }

  private:
    Record& out_;
    std::string path_;
    Mismatch& mismatch_;
};

// Items are appended one by one; an item's sinks are done with before the
// next item is appended, so no reference into the list outlives a growth.
template <class Item>
class ListSink final : public ContainerSink {
  public:
    ListSink(std::vector<Item>& out, const std::string& path, Mismatch& mismatch)
        : out_(out), path_(path), mismatch_(mismatch) {}
    std::unique_ptr<ValueSink> next(std::string_view) override {
        std::string itemPath = path_ + "[" + std::to_string(out_.size()) + "]";
        return std::make_unique<FieldSink<Item>>(out_.emplace_back(), std::move(itemPath),
                                                 mismatch_);
    }

  private:
    std::vector<Item>& out_;
    std::string path_;
    Mismatch& mismatch_;
};

template <class T>
std::unique_ptr<ContainerSink> openContainer(bool isObject, T& out, const std::string& path,
                                             Mismatch& mismatch) {
    if constexpr (IsOptional<T>::value) {
        if (isObject) {
            if (!out) out.emplace();
            return std::make_unique<RecordSink<typename T::value_type>>(*out, path, mismatch);
        }
    } else if constexpr (IsVector<T>::value) {
        if (!isObject) {
            out.clear();
            return std::make_unique<ListSink<typename T::value_type>>(out, path, mismatch);
        }
    } else if constexpr (JSONRecord<T>) {
        if (isObject) return std::make_unique<RecordSink<T>>(out, path, mismatch);
    }
    mismatch.note(path, describeJSONContainer(isObject), expectedJSON<T>());
    return nullptr;
}

// Decodes `text` into `out` by the rules above.
template <JSONRecord Record>
Error decodeJSON(std::string_view text, Record& out, JSONInput mode = JSONInput::WholeText,
                 std::size_t maxBytes = kAnswerBytes) {
    // Filled apart and taken over only when the whole text was read, so a
    // syntax failure half-way fills nothing.
    Record staged = out;
    Mismatch mismatch;
    FieldSink<Record> root(staged, std::string(), mismatch);
    if (Error err = readJSON(text, mode, JSONLimits{maxBytes, kJSONMaxDepth}, root)) return err;
    out = std::move(staged);
    return mismatch.error();
}

}  // namespace torvexauth::internal
