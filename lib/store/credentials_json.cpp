#include "store/credentials_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>

#include "core/fields.h"
#include "core/json_text.h"

namespace torvexauth::internal {

namespace {

constexpr std::string_view kIndent = "    ";

void appendIndent(std::string& out, int depth) {
    for (int i = 0; i < depth; ++i) out += kIndent;
}

template <class T>
struct IsOptionalValue : std::false_type {};
template <class T>
struct IsOptionalValue<std::optional<T>> : std::true_type {};

// "Empty" in the sense of the omission rule: the zero value of the type.
template <class T>
bool isEmptyValue(const T& value) {
    if constexpr (IsOptionalValue<T>::value) {
        return !value.has_value();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value.empty();
    } else if constexpr (std::is_arithmetic_v<T>) {
        return value == T{};
    } else {
        static_assert(JSONRecord<T>, "no emptiness rule for this field type");
        return false;
    }
}

template <JSONRecord Record>
Error appendObject(std::string& out, const Record& record, int depth);

template <class T>
Error appendValue(std::string& out, const T& value, int depth) {
    if constexpr (std::is_same_v<T, std::string>) {
        appendJSONString(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        char digits[24];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
        out.append(digits, end);
    } else if constexpr (std::is_same_v<T, double>) {
        return appendJSONReal(out, value);
    } else if constexpr (IsOptionalValue<T>::value) {
        if (!value) {
            out += "null";
            return {};
        }
        return appendValue(out, *value, depth);
    } else {
        return appendObject(out, value, depth);
    }
    return {};
}

template <class Record, class FieldT>
Error appendMember(std::string& out, const Record& record, const FieldT& field, int depth,
                   bool& first) {
    const auto& value = record.*(field.member);
    if (field.omitEmpty && isEmptyValue(value)) return {};
    out += first ? "\n" : ",\n";
    first = false;
    appendIndent(out, depth);
    appendJSONString(out, field.key);
    out += ": ";
    return appendValue(out, value, depth);
}

// Members go one per line at `depth + 1`; the closing brace returns to `depth`.
template <JSONRecord Record>
Error appendObject(std::string& out, const Record& record, int depth) {
    out += '{';
    bool first = true;
    Error err;
    std::apply(
        [&](const auto&... field) {
            ((err ? void() : void(err = appendMember(out, record, field, depth + 1, first))), ...);
        },
        FieldsOf<Record>::list);
    if (err) return err;
    if (!first) {
        out += '\n';
        appendIndent(out, depth);
    }
    out += '}';
    return {};
}

// The shortest round-trip digits of a finite double, without sign or point,
// and the power of ten of the first digit: 1234.5 gives {"12345", 3}.
struct Decimal {
    std::string digits;
    int exponent = 0;
};

Decimal shortestDecimal(double magnitude) {
    char buffer[64];
    const auto end = std::to_chars(std::begin(buffer), std::end(buffer), magnitude,
                                   std::chars_format::scientific)
                         .ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const std::size_t e = text.find('e');
    Decimal decimal;
    for (const char c : text.substr(0, e)) {
        if (c != '.') decimal.digits += c;
    }
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    decimal.exponent);
    return decimal;
}

// Plain notation from the shortest digits. Large whole numbers are padded
// with zeros after those digits (2^60 reads "1152921504606847000") rather
// than spelled out exactly, so only the digits needed to read the number
// back appear, whatever its size.
void appendPlain(std::string& out, const Decimal& d) {
    const int length = static_cast<int>(d.digits.size());
    if (d.exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += d.digits;
    } else if (d.exponent + 1 >= length) {
        out += d.digits;
        out.append(static_cast<std::size_t>(d.exponent + 1 - length), '0');
    } else {
        // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): a double's exponent: no overflow
        out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
        out += '.';
        // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): a double's exponent: no overflow
        out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
    }
}

// Exponent notation with the exponent's sign and no leading zeros: "1e-7",
// "1.5e+300".
void appendExponent(std::string& out, const Decimal& d) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
        out += '.';
        out.append(d.digits, 1);
    }
    out += d.exponent < 0 ? "e-" : "e+";
    out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
}

}  // namespace

Error appendJSONReal(std::string& out, double value) {
    if (!std::isfinite(value)) {
        const char* name = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
        return Error::plain(std::string("JSON has no spelling for the number ") + name);
    }
    if (std::signbit(value)) out += '-';
    const double magnitude = std::fabs(value);
    if (magnitude == 0) {
        out += '0';
        return {};
    }
    const Decimal decimal = shortestDecimal(magnitude);
    if (magnitude < 1e-6 || magnitude >= 1e21) {
        appendExponent(out, decimal);
    } else {
        appendPlain(out, decimal);
    }
    return {};
}

Result<std::string> encodeCredentials(const TorvexTokenFormat& record) {
    Result<std::string> result;
    result.err = appendObject(result.value, record, 0);
    if (result.err) result.value.clear();
    return result;
}

}  // namespace torvexauth::internal
