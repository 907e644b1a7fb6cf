/*
 * Reads handle numbers passed through the environment and moves ownership of channels and
 * processes. A moved-from object keeps handle -1, the mark for none, and a moved-from process also
 * id 0, so two objects never own one handle through a move.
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
    // The whole text must be the number: "12" gives 12, while "", "12x", "-1" and a value too
    // large for the type give nothing.
    if (failure != std::errc() || end != text.data() + text.size() || handle < 0) {
        return std::nullopt;
    }
    return handle;
}

Channel::~Channel() {
    close();
}

Channel::Channel(Channel&& other) noexcept : _handle(std::exchange(other._handle, -1)) {}

Channel& Channel::operator=(Channel&& other) noexcept {
    // Without this test, moving a channel onto itself would close its own stream.
    if (this != &other) {
        close();
        _handle = std::exchange(other._handle, -1);
    }
    return *this;
}

Process::~Process() {
    close_handle(_handle);
}

Process::Process(Process&& other) noexcept
    : _handle(std::exchange(other._handle, -1)),
      _id(std::exchange(other._id, 0)),
      _end(std::move(other._end)) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        close_handle(_handle);
        _handle = std::exchange(other._handle, -1);
        _id = std::exchange(other._id, 0);
        _end = std::move(other._end);
    }
    return *this;
}

}  // namespace corvell
