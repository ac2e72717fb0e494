// COM apartments, object creation and PROPVARIANT clean-up.
#include <atomic>

#include <mmdeviceapi.h>

#include "audio_simulation.h"
#include "internal.h"
#include "tavrel_win32/com.h"

namespace {

// The calling thread's apartment: how many successful CoInitializeEx calls
// are still to be balanced, and of which kind.
struct Apartment {
    int depth = 0;
    // Only meaningful while depth is above zero. The first successful call on the thread
    // overwrites it.
    DWORD kind = COINIT_MULTITHREADED;
};
// Kept per thread, so each thread's calls nest and unwind on their own, as real apartments do.
thread_local Apartment t_apartment;

// Threads now inside the multithreaded apartment. CoCreateInstance lets a thread that never
// initialised through while this is above zero.
std::atomic<int>& mtaThreads() {
    static std::atomic<int> count{0};
    return count;
}

// Only the apartment-threaded bit picks the apartment kind. Any other bit of coInit is ignored
// when a nested call is compared with the first.
constexpr DWORD kApartmentKindMask = COINIT_APARTMENTTHREADED;

// A fault set through the generic platform fault injection, as an HRESULT.
HRESULT genericFault(const char* operation) {
    if (!tavrel::platform::detail::injectedFailure(operation)) {
        return S_OK;
    }
    // The injected failure leaves its code as the last error. A value with the top bit set is
    // taken as an HRESULT already; anything else is wrapped, so Win32 error 2 becomes 0x80070002.
    const DWORD e = GetLastError();
    return (e & 0x80000000u) != 0 ? static_cast<HRESULT>(e) : HRESULT_FROM_WIN32(e);
}

}  // namespace

namespace tavrel::platform::testing::audio {

int comInitDepth() {
    return t_apartment.depth;
}
int mtaThreadCount() {
    return mtaThreads().load();
}

}  // namespace tavrel::platform::testing::audio

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit) {
    using tavrel::platform::detail::audio::Simulation;
    // The simulation's fault is checked first, then the generic one. Either can fail the call, and
    // on any failure the thread's apartment state is left untouched.
    if (HRESULT hr = Simulation::instance().enter("CoInitializeEx"); FAILED(hr)) {
        return hr;
    }
    if (HRESULT hr = genericFault("CoInitializeEx"); FAILED(hr)) {
        return hr;
    }
    if (reserved != nullptr) {
        return E_INVALIDARG;
    }
    const DWORD kind = coInit & kApartmentKindMask;
    Apartment& a = t_apartment;
    // A nested call must ask for the same kind. For example, an MTA thread calling with
    // COINIT_APARTMENTTHREADED gets RPC_E_CHANGED_MODE and its depth stays. A matching call
    // deepens the count and returns S_FALSE, which still needs its own CoUninitialize.
    if (a.depth > 0) {
        if (a.kind != kind) {
            return RPC_E_CHANGED_MODE;
        }
        ++a.depth;
        return S_FALSE;
    }
    a.depth = 1;
    a.kind = kind;
    // Only the first, S_OK call of an MTA thread counts toward mtaThreads. It is matched by the
    // decrement when that thread's depth returns to zero.
    if (kind == COINIT_MULTITHREADED) {
        mtaThreads().fetch_add(1);
    }
    return S_OK;
}

void WINAPI CoUninitialize() {
    Apartment& a = t_apartment;
    if (a.depth == 0) {
        return;  // unbalanced: Windows ignores it as well
    }
    // The MTA count drops only when the last balancing call leaves the apartment, not on each
    // nested one.
    if (--a.depth == 0 && a.kind == COINIT_MULTITHREADED) {
        mtaThreads().fetch_sub(1);
    }
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid,
                                LPVOID* ppv) {
    using namespace tavrel::platform::detail::audio;
    // *ppv is cleared before any other check, so every failure below leaves the caller with a null
    // pointer.
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (HRESULT hr = Simulation::instance().enter("CoCreateInstance"); FAILED(hr)) {
        return hr;
    }
    if (HRESULT hr = genericFault("CoCreateInstance"); FAILED(hr)) {
        return hr;
    }
    // A thread outside any apartment may still use the process's
    // multithreaded apartment while some other thread keeps it alive.
    if (t_apartment.depth == 0 && mtaThreads().load() == 0) {
        return CO_E_NOTINITIALIZED;
    }
    // The MMDevice enumerator class is the only one that can be created, and only when the
    // in-process context is allowed.
    if (rclsid != CLSID_MMDeviceEnumerator || (clsContext & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    // The new enumerator starts with one reference. QueryInterface adds the caller's and Release
    // drops the creation one. On success the caller owns exactly one reference; on E_NOINTERFACE
    // the object is destroyed here.
    IMMDeviceEnumerator* enumerator = createEnumerator();
    const HRESULT hr = enumerator->QueryInterface(riid, ppv);
    enumerator->Release();
    return hr;
}

HRESULT WINAPI PropVariantClear(PROPVARIANT* pvar) {
    if (pvar == nullptr) {
        return S_OK;
    }
    // Scalar types own nothing. String and CLSID pointers are freed with CoTaskMemFree, matching
    // how the property store allocates them. Any other type returns DISP_E_BADVARTYPE with the
    // variant left as it was.
    switch (pvar->vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_BOOL:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
            break;
        case VT_LPSTR:
            CoTaskMemFree(pvar->pszVal);
            break;
        case VT_LPWSTR:
            CoTaskMemFree(pvar->pwszVal);
            break;
        case VT_CLSID:
            CoTaskMemFree(pvar->puuid);
            break;
        default:
            return DISP_E_BADVARTYPE;
    }
    // Reinitialises the variant, so clearing it a second time frees nothing.
    PropVariantInit(pvar);
    return S_OK;
}
