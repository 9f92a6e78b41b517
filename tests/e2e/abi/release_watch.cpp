#include "release_watch.h"

#include <cstdlib>
#include <new>

namespace {

const void* watched = nullptr;
bool watched_released = false;

void note(void* p) {
    if (p && p == watched) watched_released = true;
}

}  // namespace

namespace release_watch {

void watch(const void* address) {
    watched = address;
    watched_released = false;
}

bool released() { return watched_released; }

}  // namespace release_watch

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    note(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    note(p);
    std::free(p);
}
