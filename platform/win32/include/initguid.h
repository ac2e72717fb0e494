// Included first by the one translation unit that holds the storage of the
// GUIDs and property keys declared by the headers it includes next. The
// stand-ins define those as C++ inline constants in every unit, so here it
// only marks the unit.
#pragma once

#ifndef INITGUID
#define INITGUID
#endif
