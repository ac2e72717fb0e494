// PROPVARIANT, PropVariantInit and PropVariantClear (declared with COM).
#pragma once
#include "tavrel_win32/com.h"
