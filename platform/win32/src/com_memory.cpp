/*
 * COM task memory backed by malloc and free; a zero-size request still allocates one byte.
 */
#include <cstdlib>

#include "tavrel_win32/com.h"

LPVOID WINAPI CoTaskMemAlloc(std::size_t size) {
    return std::malloc(size == 0 ? 1 : size);
}

void WINAPI CoTaskMemFree(LPVOID memory) {
    std::free(memory);
}
