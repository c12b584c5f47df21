#include "torvexauth/error.h"

#include <cctype>
#include <system_error>

namespace torvexauth {

namespace {

bool isUpper(char c) {
    return std::isupper(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// A space goes before every capital that is neither the first nor the last
// character, unless both its neighbours are capitals too (so an acronym such
// as "ID" inside a name stays one word); then everything is lower-cased.
std::string ErrorKind::words() const {
    std::string out;
    out.reserve(name_.size() + 4);
    for (std::size_t i = 0; i < name_.size(); ++i) {
        const char c = name_[i];
        const bool inner = i > 0 && i + 1 < name_.size();
        if (inner && isUpper(c) && !(isUpper(name_[i - 1]) && isUpper(name_[i + 1]))) {
            out += ' ';
        }
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

Error::Error(const ErrorKind& kind, std::string annotation)
    : kind_(&kind), annotation_(std::move(annotation)), text_(kind.words()), failed_(true) {
    if (!annotation_.empty()) {
        text_ += ": ";
        text_ += annotation_;
    }
}

Error Error::plain(std::string text) {
    Error e;
    e.text_ = std::move(text);
    e.failed_ = true;
    return e;
}

Error Error::endingProcess(std::string message, int status, Stream stream) {
    Error e = plain(std::move(message));
    e.endsProcess_ = true;
    e.exitStatus_ = status;
    e.stream_ = stream;
    return e;
}

Error Error::system(int errnum, std::string_view what) {
    std::string text(what);
    text += ": ";
    // The message of strerror(), without its buffer shared by all threads.
    text += std::generic_category().message(errnum);
    return plain(std::move(text));
}

}  // namespace torvexauth
