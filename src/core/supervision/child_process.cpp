/*
 * Parses handle numbers from the environment and sets the ownership rules of Channel and Process.
 * A move leaves -1 in the source, so a native handle has one object to close it, and move
 * assignment closes what the target held before taking over.
 */
#include "child_process.h"

#include <charconv>
#include <limits>

// What the systems share; the rest is in child_process_posix.cpp and child_process_windows.cpp.
namespace corvell {

std::optional<NativeHandle> take_handle(const char* name) {
    const std::string text = take_variable(name);
    NativeHandle handle = -1;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), handle);
    // An unset variable gives empty text, which fails to parse; "12x" stops before the end and
    // "-1" is negative, so all three give nothing.
    if (failure != std::errc() || end != text.data() + text.size() || handle < 0) {
        return std::nullopt;
    }
    return handle;
}

Channel::~Channel() {
    close();
}

Channel::Channel(Channel&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Channel& Channel::operator=(Channel&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

Process::~Process() {
    close_handle(handle_);
}

Process::Process(Process&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      id_(std::exchange(other.id_, 0)),
      end_(std::move(other.end_)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        close_handle(handle_);
        handle_ = std::exchange(other.handle_, -1);
        id_ = std::exchange(other.id_, 0);
        end_ = std::move(other.end_);
    }
    return *this;
}

}  // namespace corvell
