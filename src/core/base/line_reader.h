#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvell {

// Cuts a byte stream into lines at '\n', whatever pieces it arrives in. A line longer than
// `max_line` bytes is nobody's message: it is dropped whole, up to its line feed.
class LineReader {
public:
    explicit LineReader(std::size_t max_line) : max_line_(max_line) {}

    // Takes the next piece of the stream; `on_line` gets each line it completes, without its
    // line feed.
    template <class OnLine>
    void take(std::string_view bytes, OnLine&& on_line) {
        for (const char c : bytes) {
            if (c == '\n') {
                end_line(on_line);
            } else if (partial_.size() < max_line_) {
                partial_ += c;
            } else {
                overlong_ = true;
            }
        }
    }

    // The stream ended: a last line without a line feed counts too.
    template <class OnLine>
    void finish(OnLine&& on_line) {
        if (!partial_.empty() || overlong_) {
            end_line(on_line);
        }
    }

private:
    template <class OnLine>
    void end_line(OnLine& on_line) {
        if (!overlong_) {
            on_line(std::string_view(partial_));
        }
        partial_.clear();
        overlong_ = false;
    }

    std::size_t max_line_;
    std::string partial_;
    bool overlong_ = false;
};

// Each line of `text`, the last one with or without its line feed, as LineReader cuts them.
template <class OnLine>
void for_each_line(std::string_view text, std::size_t max_line, OnLine&& on_line) {
    LineReader reader(max_line);
    reader.take(text, on_line);
    reader.finish(on_line);
}

}  // namespace corvell
