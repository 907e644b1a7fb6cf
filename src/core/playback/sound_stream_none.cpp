#include "sound_stream.h"

// No stream of our own on this system: the output plays through SDL's device.
namespace corvell::sound_stream {

bool open(const Format&, Fill, Lost, std::string& error) {
    error = "no output stream of the program's own on this system";
    return false;
}
void close() {}
void pause() {}
void resume() {}
Hold::Hold() = default;
Hold::~Hold() = default;
void drop_unheard() {}
double unheard_seconds() {
    return 0.0;
}
bool lost() {
    return false;
}

}  // namespace corvell::sound_stream
