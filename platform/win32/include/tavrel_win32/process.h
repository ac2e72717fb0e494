// The current process and its handle count (open file descriptors here).
#pragma once

#include "tavrel_win32/base.h"

HANDLE WINAPI GetCurrentProcess();
BOOL WINAPI GetProcessHandleCount(HANDLE process, PDWORD handleCount);
