#include "core/json_decode.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace torvexauth::internal {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest
// says where and what, which is what a person needs.
std::string withoutExceptionTag(const char* what) {
    std::string_view text(what);
    if (text.starts_with("[json.exception.")) {
        if (const auto end = text.find("] "); end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return std::string(text);
}

Error syntaxError(std::string_view what) {
    return Error::plain("JSON syntax error: " + std::string(what));
}

// Takes the parser's events and routes each value to its sink. Only the open
// objects and lists are kept, one entry each, and their number is bounded, so
// a hostile text cannot make this hold more than the sinks keep.
class SinkRouter {
  public:
    SinkRouter(ValueSink& root, int maxDepth) : root_(root), maxDepth_(maxDepth) {}

    bool null() {
        JSONScalar value{nullptr};
        return deliver(value);
    }
    bool boolean(bool flag) {
        JSONScalar value{flag};
        return deliver(value);
    }
    bool number_integer(std::int64_t whole) {
        JSONScalar value{whole};
        return deliver(value);
    }
    bool number_unsigned(std::uint64_t whole) {
        JSONScalar value{whole};
        return deliver(value);
    }
    bool number_float(double real, const std::string&) {
        JSONScalar value{real};
        return deliver(value);
    }
    bool string(std::string& text) {
        JSONScalar value{std::move(text)};
        return deliver(value);
    }
    bool binary(nlohmann::json::binary_t&) { return true; }  // not in JSON text

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        const Level& level = levels_.back();
        member_ = level.sink ? level.sink->next(name) : nullptr;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        failure_ = withoutExceptionTag(e.what());
        return false;
    }

    const std::string& failure() const { return failure_; }

  private:
    struct Level {
        std::unique_ptr<ContainerSink> sink;  // nullptr: skipped
        bool isObject = false;
    };

    // The sink of the value that begins now: the root for the first value, a
    // member's sink as its key chose, or a new one for a list item.
    ValueSink* sinkOfNextValue() {
        if (levels_.empty()) {
            if (rootTaken_) return nullptr;
            rootTaken_ = true;
            return &root_;
        }
        Level& level = levels_.back();
        if (!level.isObject) member_ = level.sink ? level.sink->next({}) : nullptr;
        return member_.get();
    }

    bool deliver(JSONScalar& value) {
        if (ValueSink* sink = sinkOfNextValue()) sink->scalar(value);
        return true;
    }

    bool open(bool isObject) {
        if (levels_.size() >= static_cast<std::size_t>(maxDepth_)) {
            failure_ = "nested deeper than " + std::to_string(maxDepth_) + " objects and lists";
            return false;
        }
        ValueSink* sink = sinkOfNextValue();
        levels_.push_back({sink ? sink->open(isObject) : nullptr, isObject});
        return true;
    }

    bool close() {
        levels_.pop_back();
        member_.reset();
        return true;
    }

    ValueSink& root_;
    const int maxDepth_;
    bool rootTaken_ = false;
    std::vector<Level> levels_;
    std::unique_ptr<ValueSink> member_;
    std::string failure_;
};

// Takes nothing: what is left is the check of syntax and limits.
class DiscardingSink final : public ValueSink {
  public:
    void scalar(JSONScalar&) override {}
    std::unique_ptr<ContainerSink> open(bool) override { return nullptr; }
};

}  // namespace

Error readJSON(std::string_view text, JSONInput mode, const JSONLimits& limits, ValueSink& root) {
    if (text.size() > limits.maxBytes) {
        return syntaxError("the text is longer than the " + std::to_string(limits.maxBytes) +
                           " bytes this reader takes");
    }
    SinkRouter router(root, limits.maxDepth);
    const bool strict = mode == JSONInput::WholeText;
    try {
        if (nlohmann::json::sax_parse(text.begin(), text.end(), &router,
                                      nlohmann::json::input_format_t::json, strict)) {
            return {};
        }
    } catch (const nlohmann::json::exception& e) {
        return syntaxError(withoutExceptionTag(e.what()));
    }
    return syntaxError(router.failure());
}

Error checkJSON(std::string_view text, const JSONLimits& limits) {
    DiscardingSink discard;
    return readJSON(text, JSONInput::WholeText, limits, discard);
}

std::string_view describeJSON(const JSONScalar& value) {
    switch (value.index()) {
        case 0:
            return "null";
        case 1:
            return "true or false";
        case 2:
        case 3:
            return "a whole number";
        case 4:
            return "a number with a fraction or exponent";
        default:
            return "a text";
    }
}

std::string_view describeJSONContainer(bool isObject) {
    return isObject ? "an object" : "a list";
}

void Mismatch::note(std::string_view path, std::string_view found, std::string_view expected) {
    if (!first_.empty()) return;
    first_ = "JSON type mismatch: ";
    if (path.empty()) {
        first_ += "the document is ";
    } else {
        first_ += "member \"";
        first_ += path;
        first_ += "\" is ";
    }
    first_ += found;
    first_ += ", expected ";
    first_ += expected;
}

Error Mismatch::error() const {
    return first_.empty() ? Error{} : Error::plain(first_);
}

}  // namespace torvexauth::internal
