// COM: task memory, apartments, object creation, IUnknown, PROPVARIANT and a
// stand-in for the compiler's __uuidof. Core Audio's interfaces are declared
// in the headers named after the Windows SDK ones (mmdeviceapi.h,
// audioclient.h, ...), which build on this file.
#pragma once

#include "tavrel_win32/base.h"

LPVOID WINAPI CoTaskMemAlloc(std::size_t size);
void WINAPI CoTaskMemFree(LPVOID memory);

// ---------------------------------------------------------------------------
// __uuidof

// On Windows the compiler attaches an interface's IID to the type itself and
// __uuidof(Type) reads it back. Here a trait holds the IID instead; every
// interface declaration below specialises it with TAVREL_DECLARE_UUID. Only
// the type form is supported: __uuidof(IAudioClient), not __uuidof(pointer).
template <typename T>
struct tavrel_uuidof_trait;

#define TAVREL_DECLARE_UUID(Type, guidValue)     \
    template <>                                  \
    struct tavrel_uuidof_trait<Type> {           \
        static constexpr GUID value = guidValue; \
    }

#define __uuidof(Type) (::tavrel_uuidof_trait<Type>::value)

// ---------------------------------------------------------------------------
// Result codes

#define RPC_E_CHANGED_MODE static_cast<HRESULT>(0x80010106u)
#define CO_E_NOTINITIALIZED static_cast<HRESULT>(0x800401F0u)
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154u)
#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110u)
#define DISP_E_BADVARTYPE static_cast<HRESULT>(0x80020008u)

// ---------------------------------------------------------------------------
// Apartments and object creation

typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;

#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL \
    (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// Storage access modes (OpenPropertyStore takes one).
#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
TAVREL_DECLARE_UUID(IUnknown, IID_IUnknown);

// The calling thread joins an apartment. The first call on a thread returns
// S_OK, every further call of the same kind S_FALSE (each one must be
// balanced by CoUninitialize); a call asking for the other apartment kind
// returns RPC_E_CHANGED_MODE and changes nothing. `reserved` must be null.
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit);
// Balances one successful CoInitializeEx of the calling thread; the thread
// leaves its apartment with the last one.
void WINAPI CoUninitialize();
// Only the MMDevice enumerator (CLSID_MMDeviceEnumerator, mmdeviceapi.h) is
// registered. Fails with CO_E_NOTINITIALIZED when the calling thread has no
// apartment and no thread of the process is in the multithreaded one.
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid,
                                LPVOID* ppv);

// ---------------------------------------------------------------------------
// PROPVARIANT

typedef unsigned short VARTYPE;
typedef short VARIANT_BOOL;

enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_CLSID = 72,
};

typedef struct tagPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        short iVal;
        unsigned short uiVal;
        LONG lVal;
        ULONG ulVal;
        LONGLONG hVal;
        ULONGLONG uhVal;
        BYTE bVal;
        VARIANT_BOOL boolVal;
        LPSTR pszVal;
        LPWSTR pwszVal;
        CLSID* puuid;
    };
} PROPVARIANT;
typedef PROPVARIANT* LPPROPVARIANT;
typedef const PROPVARIANT* REFPROPVARIANT;

inline void PropVariantInit(PROPVARIANT* pvar) {
    std::memset(pvar, 0, sizeof(PROPVARIANT));
}
// Frees what the value owns (strings and GUIDs come from CoTaskMemAlloc) and
// leaves it VT_EMPTY. An unknown type is left as it is: DISP_E_BADVARTYPE.
HRESULT WINAPI PropVariantClear(PROPVARIANT* pvar);
