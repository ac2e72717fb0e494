#pragma once
#include "tavrel_win32/com.h"
