#pragma once

// Tone tracks and the measure of silence between them, shared by the audio benchmarks.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace corvell::bench {

namespace fs = std::filesystem;

inline constexpr int RATE = 44100;

// A 440 Hz tone with no fade: every sample but the zero crossings is loud.
inline void write_tone(const fs::path& path, double seconds) {
    const auto frames = static_cast<std::uint32_t>(RATE * seconds);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + frames * 2);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(RATE);
    u32(RATE * 2);
    u16(2);
    u16(16);
    out << "data";
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto sample =
            static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * i / RATE));
        u16(static_cast<std::uint16_t>(sample));
    }
}

inline std::vector<std::int16_t> read_samples(const fs::path& raw) {
    std::vector<std::int16_t> data(fs::file_size(raw) / sizeof(std::int16_t));
    std::ifstream(raw, std::ios::binary)
        .read(reinterpret_cast<char*>(data.data()),
              static_cast<std::streamsize>(data.size() * sizeof(std::int16_t)));
    return data;
}

// The first frame from `from` on that is not silent (stereo, 16-bit), or -1.
inline double first_sound(const fs::path& raw, std::size_t from) {
    const auto data = read_samples(raw);
    for (std::size_t f = from; 2 * f + 1 < data.size(); ++f) {
        if (data[2 * f] != 0 || data[2 * f + 1] != 0) {
            return static_cast<double>(f);
        }
    }
    return -1.0;
}

// The last frame that is not silent, or -1.
inline double last_sound(const fs::path& raw) {
    const auto data = read_samples(raw);
    for (std::size_t f = data.size() / 2; f-- > 0;) {
        if (data[2 * f] != 0 || data[2 * f + 1] != 0) {
            return static_cast<double>(f);
        }
    }
    return -1.0;
}

// Lengths in ms of the runs of silent frames (both channels zero) between the first and the
// last sound; runs under 1 ms are zero crossings of the tone, not gaps.
inline std::vector<double> gaps(const fs::path& raw) {
    const auto data = read_samples(raw);
    const std::size_t frames = data.size() / 2;
    auto silent = [&](std::size_t f) { return data[2 * f] == 0 && data[2 * f + 1] == 0; };
    std::size_t first = 0;
    while (first < frames && silent(first)) {
        ++first;
    }
    std::size_t last = frames;
    while (last > first && silent(last - 1)) {
        --last;
    }
    std::vector<double> runs;
    for (std::size_t f = first; f < last;) {
        if (!silent(f)) {
            ++f;
            continue;
        }
        std::size_t end = f;
        while (end < last && silent(end)) {
            ++end;
        }
        const double ms = 1000.0 * static_cast<double>(end - f) / RATE;
        if (ms >= 1.0) {
            runs.push_back(ms);
        }
        f = end;
    }
    return runs;
}

}  // namespace corvell::bench
