#pragma once
#include "tavrel_win32/shell.h"
#include "tavrel_win32/com.h"
