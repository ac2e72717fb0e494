// Kernel handles: files and events share one handle space and CloseHandle.
#pragma once

#include "tavrel_win32/base.h"

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))

BOOL WINAPI CloseHandle(HANDLE object);
