// The main of the window tests: real widgets (see CORVELL_TEST_QT_PLATFORM), real SDL2_mixer
// on SDL's disk audio driver writing to /dev/null.

#include <stdlib.h>

#include <QApplication>

#include <gtest/gtest.h>

#include "ui_common.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", CORVELL_TEST_QT_PLATFORM, 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    QApplication app(argc, argv);
    corvell::style_buttons(app);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
