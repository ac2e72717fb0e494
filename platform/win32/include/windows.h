// Stand-in for the Windows SDK's umbrella header: just the subset the driver uses.
#pragma once

#include "tavrel_win32/base.h"
#include "tavrel_win32/strings.h"
#include "tavrel_win32/handles.h"
#include "tavrel_win32/files.h"
#include "tavrel_win32/sync.h"
#include "tavrel_win32/process.h"
#include "tavrel_win32/env.h"
#include "tavrel_win32/com.h"
