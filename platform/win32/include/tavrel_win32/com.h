// COM task memory. (COM apartments, objects and Core Audio live beside it.)
#pragma once

#include "tavrel_win32/base.h"

LPVOID WINAPI CoTaskMemAlloc(std::size_t size);
void WINAPI CoTaskMemFree(LPVOID memory);
