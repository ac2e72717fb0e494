/*
 * Answers the two shell folder queries only for the roaming application-data folder, which it
 * takes from the environment, and turns injected failures into HRESULTs.
 */
#include <cstdlib>
#include <string>

#include "internal.h"
#include "tavrel_win32/com.h"
#include "tavrel_win32/shell.h"

namespace {

// $APPDATA, else $XDG_CONFIG_HOME, else $HOME/.config; empty values count as unset.
std::optional<std::wstring> roamingAppData() {
    auto get = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v == nullptr ? std::string() : std::string(v);
    };
    std::string dir = get("APPDATA");
    if (dir.empty()) {
        dir = get("XDG_CONFIG_HOME");
    }
    if (dir.empty()) {
        const std::string home = get("HOME");
        if (!home.empty()) {
            dir = home + "/.config";
        }
    }
    if (dir.empty()) {
        return std::nullopt;
    }
    return tavrel::platform::detail::wideFromUtf8(dir);
}

// A last error with the high bit set is already an HRESULT and passes through unchanged. Any other
// value is wrapped, so ERROR_ACCESS_DENIED (5) becomes 0x80070005.
HRESULT injectedResult(const char* operation) {
    if (!tavrel::platform::detail::injectedFailure(operation)) {
        return S_OK;
    }
    const DWORD e = GetLastError();
    return (e & 0x80000000u) != 0 ? static_cast<HRESULT>(e) : HRESULT_FROM_WIN32(e);
}

}  // namespace

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    // Cleared first so that every failure below leaves an empty string.
    path[0] = L'\0';
    if (HRESULT hr = injectedResult("SHGetFolderPathW"); FAILED(hr)) {
        return hr;
    }
    if (csidl != CSIDL_APPDATA) {
        return E_INVALIDARG;
    }
    auto dir = roamingAppData();
    if (!dir) {
        return E_FAIL;
    }
    // The caller's buffer is taken to be MAX_PATH characters wide; a path of MAX_PATH characters
    // would leave no room for the terminating NUL.
    if (dir->size() >= MAX_PATH) {
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    std::wcscpy(path, dir->c_str());
    return S_OK;
}

HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD, HANDLE, PWSTR* path) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    *path = nullptr;
    if (HRESULT hr = injectedResult("SHGetKnownFolderPath"); FAILED(hr)) {
        return hr;
    }
    if (rfid != FOLDERID_RoamingAppData) {
        return E_INVALIDARG;
    }
    auto dir = roamingAppData();
    if (!dir) {
        return E_FAIL;
    }
    // The caller frees the string with CoTaskMemFree; *path stays null on every failure.
    auto* out = static_cast<PWSTR>(CoTaskMemAlloc((dir->size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::wcscpy(out, dir->c_str());
    *path = out;
    return S_OK;
}
