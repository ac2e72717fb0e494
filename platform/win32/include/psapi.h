#pragma once
#include "tavrel_win32/process.h"
