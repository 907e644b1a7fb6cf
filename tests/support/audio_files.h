#pragma once

// Audio files for the tests and the benchmarks (tone, noise and silent tracks; a WAV the
// decoders must refuse) and the measures of what a recording holds (gaps, where it stands).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <system_error>
#include <vector>

#include "temp_dir.h"

namespace corvell::test {

namespace fs = std::filesystem;

inline constexpr int RATE = 44100;

// 16-bit PCM at RATE: mono, or `channels` interleaved.
inline void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples,
                      std::uint16_t channels = 1) {
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + bytes);
    out << "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(channels);
    u32(RATE);
    u32(RATE * 2 * channels);
    u16(static_cast<std::uint16_t>(2 * channels));
    u16(16);
    out << "data";
    u32(bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

// A 440 Hz tone with no fade: every sample but the zero crossings is loud.
inline void write_tone(const fs::path& path, double seconds) {
    std::vector<std::int16_t> samples(static_cast<std::uint32_t>(RATE * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(
            8000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / RATE));
    }
    write_wav(path, samples);
}

// Noise whose every stretch of a few hundred frames is unlike any other, so a recording of it
// tells where in the track it was: the same samples for the same length.
inline std::vector<std::int16_t> noise_samples(std::uint32_t frames) {
    std::vector<std::int16_t> samples(frames);
    std::uint32_t state = 12345;
    for (auto& sample : samples) {
        state = state * 1664525U + 1013904223U;
        sample = static_cast<std::int16_t>(static_cast<int>(state >> 16) % 16001 - 8000);
    }
    return samples;
}

// A mono WAV of `noise_samples`.
inline void write_noise(const fs::path& path, double seconds) {
    write_wav(path, noise_samples(static_cast<std::uint32_t>(RATE * seconds)));
}

inline std::vector<std::int16_t> read_samples(const fs::path& raw) {
    std::vector<std::int16_t> data(fs::file_size(raw) / sizeof(std::int16_t));
    std::ifstream(raw, std::ios::binary)
        .read(reinterpret_cast<char*>(data.data()),
              static_cast<std::streamsize>(data.size() * sizeof(std::int16_t)));
    return data;
}

// Lengths in ms of the runs of silent frames (both channels zero) between the first and the
// last sound; runs shorter than `shortest` frames (by default 1 ms) are zero crossings of the
// tone, not gaps.
inline std::vector<double> gaps(const fs::path& raw, std::size_t shortest = RATE / 1000) {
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
        if (end - f >= shortest) {
            runs.push_back(1000.0 * static_cast<double>(end - f) / RATE);
        }
        f = end;
    }
    return runs;
}

// The length in ms from the first frame that is not silent to the last.
inline double sound_span_ms(const fs::path& raw) {
    const auto data = read_samples(raw);
    auto silent = [&](std::size_t f) { return data[2 * f] == 0 && data[2 * f + 1] == 0; };
    std::size_t first = 0;
    std::size_t end = data.size() / 2;
    while (first < end && silent(first)) {
        ++first;
    }
    while (end > first && silent(end - 1)) {
        --end;
    }
    return 1000.0 * static_cast<double>(end - first) / RATE;
}

// Where the left channel of a recording's frames [from, from + 1024) stands in a mono `track`:
// the offset among its first `within` frames with the best normalized correlation, so the
// recording may be louder or quieter than the track.
inline std::size_t locate(const std::vector<std::int16_t>& recording, std::size_t from,
                          const std::vector<std::int16_t>& track, std::size_t within) {
    constexpr std::size_t length = 1024;
    std::vector<double> window(length);
    for (std::size_t i = 0; i < length; ++i) {
        window[i] = recording[2 * (from + i)];
    }
    std::size_t best = 0;
    double best_score = -2;
    for (std::size_t offset = 0; offset + length <= std::min(within, track.size()); ++offset) {
        double dot = 0;
        double energy = 1e-9;
        for (std::size_t i = 0; i < length; ++i) {
            dot += window[i] * track[offset + i];
            energy += static_cast<double>(track[offset + i]) * track[offset + i];
        }
        const double score = dot / std::sqrt(energy);
        if (score > best_score) {
            best_score = score;
            best = offset;
        }
    }
    return best;
}

// The first run of at least `length` silent frames (both channels zero) of a stereo recording
// at or after frame `from`: [begin, end), `end` being the frame count when it lasts to the end.
struct Silence {
    std::size_t begin = 0;
    std::size_t end = 0;
};

inline Silence silence_after(const std::vector<std::int16_t>& recording, std::size_t from,
                             std::size_t length) {
    const std::size_t frames = recording.size() / 2;
    auto silent = [&](std::size_t f) { return recording[2 * f] == 0 && recording[2 * f + 1] == 0; };
    Silence silence{from, from};
    while (silence.end < frames && silence.end - silence.begin < length) {
        silence.begin = silent(silence.end) ? silence.begin : silence.end + 1;
        ++silence.end;
    }
    while (silence.end < frames && silent(silence.end)) {
        ++silence.end;
    }
    return silence;
}

// Silence as 8-bit mono PCM at 8 kHz: a track that outlasts any test.
inline void write_silent_wav(const std::filesystem::path& path, int seconds) {
    const std::uint32_t samples = 8000u * static_cast<std::uint32_t>(seconds);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + samples);
    out << "WAVEfmt ";
    u32(16);
    u16(1);     // PCM
    u16(1);     // mono
    u32(8000);  // sample rate
    u32(8000);  // byte rate
    u16(1);     // block align
    u16(8);     // bits per sample
    out << "data";
    u32(samples);
    out << std::string(samples, '\x80');
}

// Whether the disk audio driver's `output` holds sound written after `since`: each start of the
// device writes the file afresh, so nothing older counts.
inline bool sound_since(const std::filesystem::path& output,
                        std::filesystem::file_time_type since) {
    std::error_code ec;
    if (std::filesystem::last_write_time(output, ec) <= since || ec) {
        return false;
    }
    const std::string raw = read_file(output);
    const std::size_t tail = std::min<std::size_t>(raw.size(), 65536);
    return raw.substr(raw.size() - tail).find_first_not_of('\0') != std::string::npos;
}

// A WAV whose format chunk says 0 channels: older SDL2_mixer releases divide by zero on it
// (SIGFPE); the shipped decoders refuse it, and tests/app/zero_channel_crash.cpp crashes on it.
inline std::string zero_channel_wav() {
    std::string wav(
        "RIFF\x24\x02\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x00\x00"
        "\x40\x1f\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00"
        "data\x00\x02\x00\x00",
        44);
    return wav + std::string(512, '\x01');
}

}  // namespace corvell::test
