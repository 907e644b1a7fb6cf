#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvell {

// Cuts a byte stream into lines at '\n', whatever pieces it arrives in. A line longer than
// `max_line` bytes is nobody's message: it is dropped whole, up to its line feed.
class LineReader {
public:
    explicit LineReader(std::size_t max_line) : _max_line(max_line) {}

    // Takes the next piece of the stream; `on_line` gets each line it completes, without its
    // line feed.
    template <class OnLine>
    void take(std::string_view bytes, OnLine&& on_line) {
        for (const char c : bytes) {
            if (c == '\n') {
                end_line(on_line);
            } else if (_partial.size() < _max_line) {
                _partial += c;
            } else {
                _overlong = true;
            }
        }
    }

    // The stream ended: a last line without a line feed counts too.
    template <class OnLine>
    void finish(OnLine&& on_line) {
        if (!_partial.empty() || _overlong) {
            end_line(on_line);
        }
    }

private:
    template <class OnLine>
    void end_line(OnLine& on_line) {
        if (!_overlong) {
            on_line(std::string_view(_partial));
        }
        _partial.clear();
        _overlong = false;
    }

    std::size_t _max_line;
    std::string _partial;
    bool _overlong = false;
};

// Each line of `text`, the last one with or without its line feed, as LineReader cuts them.
template <class OnLine>
void for_each_line(std::string_view text, std::size_t max_line, OnLine&& on_line) {
    LineReader reader(max_line);
    reader.take(text, on_line);
    reader.finish(on_line);
}

}  // namespace corvell
