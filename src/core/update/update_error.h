#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace corvell {

// Every failure the update steps anticipate, with a message meant for the log. Where it
// stands for a failure of the HTTP client or the JSON reader, that failure is nested in it.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws `message` + the failure's description as an UpdateError with the failure nested.
[[noreturn]] inline void fail_with(const std::string& message, const std::exception& failure) {
    std::throw_with_nested(UpdateError(message + failure.what()));
}

}  // namespace corvell
