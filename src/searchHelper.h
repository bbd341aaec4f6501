// Ownership of the C blocks a search reads from the file.
#pragma once

#include <cstdlib>

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
