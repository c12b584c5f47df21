// Errors are values returned beside results; nothing is thrown across the
// library's edge. An error is either a kinded error (one of four shared kinds,
// with an optional annotation), a plain error holding only a text, or an error
// of the operating system or a platform facility passed on with its own text.
#pragma once

#include <string>
#include <string_view>

namespace torvexauth {

// A kind is one shared, immutable value identified by its name. What it
// reports is derived from the name ("tokenIssuedAtError" reads
// "token issued at error"), so the name is the only thing written down.
class ErrorKind {
  public:
    explicit constexpr ErrorKind(std::string_view name) : name_(name) {}
    ErrorKind(const ErrorKind&) = delete;
    ErrorKind& operator=(const ErrorKind&) = delete;

    constexpr std::string_view name() const { return name_; }
    std::string words() const;

  private:
    std::string_view name_;
};

inline constexpr ErrorKind authorizationError{"authorizationError"};
inline constexpr ErrorKind refreshError{"refreshError"};
inline constexpr ErrorKind tokenInvalidError{"tokenInvalidError"};
inline constexpr ErrorKind tokenIssuedAtError{"tokenIssuedAtError"};

// Where the message of a failure that ends the program goes.
enum class Stream { standardOutput, standardError };

class [[nodiscard]] Error {
  public:
    // No error. Cheap: no allocation.
    Error() noexcept = default;

    // An error of `kind`. An empty annotation reports the kind's words alone.
    explicit Error(const ErrorKind& kind, std::string annotation = {});

    // An error that reports exactly `text`.
    static Error plain(std::string text);

    // An operating-system error: "<what>: <strerror(errnum)>".
    static Error system(int errnum, std::string_view what);

    // A failure after which the program is to end with `status`, once
    // `message` (reported as is, line ends included) has been written to
    // `stream`. The operations documented to end the process do so on the
    // calling thread; everything below them returns such an error instead.
    static Error endingProcess(std::string message, int status, Stream stream);

    explicit operator bool() const noexcept { return failed_; }

    // What the error reports; empty when there is no error.
    const std::string& text() const noexcept { return text_; }

    // The kind, or nullptr for plain and system errors and for no error.
    const ErrorKind* kind() const noexcept { return kind_; }

    const std::string& annotation() const noexcept { return annotation_; }

    // Whether the program is to end after this failure, with which status,
    // and where its text goes.
    bool endsProcess() const noexcept { return endsProcess_; }
    int exitStatus() const noexcept { return exitStatus_; }
    Stream stream() const noexcept { return stream_; }

  private:
    const ErrorKind* kind_ = nullptr;
    std::string annotation_;
    std::string text_;
    bool failed_ = false;
    bool endsProcess_ = false;
    int exitStatus_ = 0;
    Stream stream_ = Stream::standardOutput;
};

// A value together with the error of the operation that made it:
//     auto [creds, err] = RefreshSSO();
template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error err;
};

}  // namespace torvexauth
