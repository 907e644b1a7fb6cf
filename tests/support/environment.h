#pragma once

// The tests set their environment as on POSIX, on Windows too (the suites that run under Wine).

#include <stdlib.h>

#include <cstdlib>

#ifdef _WIN32
// The tests set their environment as on POSIX. _putenv_s changes the process's environment
// too, where SDL reads it; an empty value removes the variable.
inline int setenv(const char* name, const char* value, int overwrite) {
    if (overwrite == 0 && std::getenv(name) != nullptr) {
        return 0;
    }
    return _putenv_s(name, value) == 0 ? 0 : -1;
}
inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}
#endif
