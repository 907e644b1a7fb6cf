#include "watchdog_protocol.h"

namespace corvell::watchdog {

std::optional<std::size_t> encode_into(std::string_view text, char* out, std::size_t room) {
    constexpr char HEX[] = "0123456789ABCDEF";
    std::size_t used = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool escaped = byte < 0x20 || byte == 0x7F || c == '%';
        if (room - used < (escaped ? 3u : 1u)) {
            return std::nullopt;
        }
        if (escaped) {
            out[used++] = '%';
            out[used++] = HEX[byte >> 4];
            out[used++] = HEX[byte & 0xF];
        } else {
            out[used++] = c;
        }
    }
    return used;
}

std::string encode(std::string_view text) {
    std::string out(text.size() * 3, '\0');
    out.resize(*encode_into(text, out.data(), out.size()));
    return out;
}

std::string decode(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = i + 2 < text.size() && text[i] == '%' ? digit(text[i + 1]) : -1;
        const int low = high >= 0 ? digit(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One line each: "bad PATH" for every file never to be played again, "after PATH" for where
// the music goes on.
std::string format_notes(const RestartNotes& notes) {
    std::string text = "restarted\n";
    for (const std::string& path : notes.bad) {
        text += "bad " + encode(path) + "\n";
    }
    if (!notes.resume_after.empty()) {
        text += "after " + encode(notes.resume_after) + "\n";
    }
    return text;
}

RestartNotes parse_notes(std::string_view text) {
    RestartNotes notes;
    for_each_line(text, MAX_LINE, [&](std::string_view line) {
        if (line == "restarted") {
            notes.restarted = true;
        } else if (line.starts_with("bad ") && notes.bad.size() < MAX_NOTED_FILES) {
            notes.bad.push_back(decode(line.substr(4)));
        } else if (line.starts_with("after ")) {
            notes.resume_after = decode(line.substr(6));
        }
    });
    return notes;
}

void Heard::take(std::string_view bytes) {
    last_ = Clock::now();
    lines_.take(bytes, [this](std::string_view line) { apply(line); });
}

void Heard::apply(std::string_view line) {
    const auto space = line.find(' ');
    const std::string_view kind = line.substr(0, space);
    const std::string path =
        space == std::string_view::npos ? std::string() : decode(line.substr(space + 1));
    if (kind == "opening") {
        opening_ = path;
    } else if (kind == "opened") {
        opening_.clear();
    } else if (kind == "sounding") {
        sounding_ = path;
        if (!sounding_since_) {
            sounding_since_ = Clock::now();
        }
    } else if (kind == "silent") {
        sounding_.clear();
        if (sounding_since_) {
            played_ += Clock::now() - *sounding_since_;
            sounding_since_.reset();
        }
    } else if (kind == "finished") {
        finished_ = true;
    } else if (kind == "closing") {
        closing_ = true;
    } else if (kind == "running") {
        running_ = true;
    }
}

Heard::Clock::duration Heard::played_until(Clock::time_point now) const {
    return played_ + (sounding_since_ ? now - *sounding_since_ : Clock::duration{});
}

}  // namespace corvell::watchdog
