#include "child_process.h"

// What the systems share; the rest is in child_process_posix.cpp and child_process_windows.cpp.
namespace corvell {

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
