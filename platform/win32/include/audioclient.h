// WASAPI audio client and capture client (shared mode; capture side only).
#pragma once

#include "audiosessiontypes.h"
#include "mmreg.h"
#include "tavrel_win32/com.h"

// A duration or time in 100-nanosecond units: 10 ms is 100000, and one second is 10000000.
typedef LONGLONG REFERENCE_TIME;  // 100-nanosecond units
typedef const GUID* LPCGUID;

// ORs the code into 0x88890000, so the top bit is set. As the signed HRESULT the value is
// negative, and FAILED holds. For example, AUDCLNT_ERR(0x004u) gives 0x88890004.
#define AUDCLNT_ERR(n) static_cast<HRESULT>(0x88890000u | (n))
// The top bit stays clear, so these codes pass SUCCEEDED. They are still not equal to S_OK, so a
// check written as hr == S_OK treats them as failures. For example, AUDCLNT_SUCCESS(0x001u) gives
// 0x08890001.
#define AUDCLNT_SUCCESS(n) static_cast<HRESULT>(0x08890000u | (n))

#define AUDCLNT_E_NOT_INITIALIZED AUDCLNT_ERR(0x001u)
#define AUDCLNT_E_ALREADY_INITIALIZED AUDCLNT_ERR(0x002u)
#define AUDCLNT_E_WRONG_ENDPOINT_TYPE AUDCLNT_ERR(0x003u)
#define AUDCLNT_E_DEVICE_INVALIDATED AUDCLNT_ERR(0x004u)
#define AUDCLNT_E_NOT_STOPPED AUDCLNT_ERR(0x005u)
#define AUDCLNT_E_BUFFER_TOO_LARGE AUDCLNT_ERR(0x006u)
#define AUDCLNT_E_OUT_OF_ORDER AUDCLNT_ERR(0x007u)
#define AUDCLNT_E_UNSUPPORTED_FORMAT AUDCLNT_ERR(0x008u)
#define AUDCLNT_E_INVALID_SIZE AUDCLNT_ERR(0x009u)
#define AUDCLNT_E_DEVICE_IN_USE AUDCLNT_ERR(0x00Au)
#define AUDCLNT_E_BUFFER_OPERATION_PENDING AUDCLNT_ERR(0x00Bu)
#define AUDCLNT_E_THREAD_NOT_REGISTERED AUDCLNT_ERR(0x00Cu)
#define AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED AUDCLNT_ERR(0x00Eu)
#define AUDCLNT_E_ENDPOINT_CREATE_FAILED AUDCLNT_ERR(0x00Fu)
#define AUDCLNT_E_SERVICE_NOT_RUNNING AUDCLNT_ERR(0x010u)
#define AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED AUDCLNT_ERR(0x011u)
#define AUDCLNT_E_EXCLUSIVE_MODE_ONLY AUDCLNT_ERR(0x012u)
#define AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL AUDCLNT_ERR(0x013u)
#define AUDCLNT_E_EVENTHANDLE_NOT_SET AUDCLNT_ERR(0x014u)
#define AUDCLNT_E_INCORRECT_BUFFER_SIZE AUDCLNT_ERR(0x015u)
#define AUDCLNT_E_BUFFER_SIZE_ERROR AUDCLNT_ERR(0x016u)
#define AUDCLNT_E_CPUUSAGE_EXCEEDED AUDCLNT_ERR(0x017u)
#define AUDCLNT_E_BUFFER_ERROR AUDCLNT_ERR(0x018u)
#define AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED AUDCLNT_ERR(0x019u)
#define AUDCLNT_E_INVALID_DEVICE_PERIOD AUDCLNT_ERR(0x020u)
// GetBuffer returns this with zero frames when no packet is pending. Because SUCCEEDED is true for
// it, a capture loop must test for it explicitly before it reads the frames.
#define AUDCLNT_S_BUFFER_EMPTY AUDCLNT_SUCCESS(0x001u)
#define AUDCLNT_S_THREAD_ALREADY_REGISTERED AUDCLNT_SUCCESS(0x002u)
#define AUDCLNT_S_POSITION_STALLED AUDCLNT_SUCCESS(0x003u)

// Flags of a captured packet.
enum _AUDCLNT_BUFFERFLAGS {
    // These are bit flags that can occur together in one packet's flags, so test each one with &
    // rather than ==.
    AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1,
    // The packet's frames are to be taken as silence whatever bytes the buffer holds.
    AUDCLNT_BUFFERFLAGS_SILENT = 0x2,
    AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR = 0x4,
};

// Initialize comes first. The other methods return AUDCLNT_E_NOT_INITIALIZED before it.
// SetEventHandle and GetService follow Initialize, then Start begins delivery and Stop ends it.
struct IAudioClient : public IUnknown {
    // Shared mode only; pFormat must equal the mix format.
    virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags,
                                                 REFERENCE_TIME hnsBufferDuration,
                                                 REFERENCE_TIME hnsPeriodicity,
                                                 const WAVEFORMATEX* pFormat,
                                                 LPCGUID AudioSessionGuid) = 0;
    // Capacity is counted in frames, not bytes. Bytes are frames times nBlockAlign, so 480 frames
    // of 16-bit mono come to 960 bytes.
    virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* pNumBufferFrames) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* phnsLatency) = 0;
    // Reports frames, not bytes; on a capture stream it is the number of frames waiting to be
    // read.
    virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* pNumPaddingFrames) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE ShareMode,
                                                        const WAVEFORMATEX* pFormat,
                                                        WAVEFORMATEX** ppClosestMatch) = 0;
    // The format is allocated with CoTaskMemAlloc; the caller frees it.
    virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** ppDeviceFormat) = 0;
    // Both periods are in REFERENCE_TIME units, so a 10 ms period reads as 100000.
    virtual HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* phnsDefaultDevicePeriod,
                                                      REFERENCE_TIME* phnsMinimumDevicePeriod) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    // Only valid while the stream is stopped; a running stream returns AUDCLNT_E_NOT_STOPPED.
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    // The event must stay open while the stream runs (until Stop or release).
    virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) = 0;
    // IAudioCaptureClient on a capture endpoint.
    virtual HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** ppv) = 0;
};

// A reader calls GetBuffer, copies the frames and then calls ReleaseBuffer with the same count. It
// repeats this until GetBuffer returns AUDCLNT_S_BUFFER_EMPTY.
struct IAudioCaptureClient : public IUnknown {
    // The next packet's raw frames in the mix format; valid until ReleaseBuffer.
    // AUDCLNT_S_BUFFER_EMPTY (0 frames) when nothing is pending.
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** ppData, UINT32* pNumFramesToRead,
                                                DWORD* pdwFlags, UINT64* pu64DevicePosition,
                                                UINT64* pu64QPCPosition) = 0;
    // Consumes the packet (its whole frame count) or, with 0, leaves it pending.
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesRead) = 0;
    // Reports 0 when nothing is pending, which lets a loop stop without calling GetBuffer.
    virtual HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* pNumFramesInNextPacket) = 0;
};

// {1CB9AD4C-DBFA-4C32-B178-C2F568A703B2}
inline constexpr IID IID_IAudioClient = {
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
// {C8ADBD64-E71E-48A0-A4DE-185C395CD317}
inline constexpr IID IID_IAudioCaptureClient = {
    0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

// Specialises the trait, so __uuidof(IAudioClient) yields IID_IAudioClient, as QueryInterface and
// GetService expect.
TAVREL_DECLARE_UUID(IAudioClient, IID_IAudioClient);
TAVREL_DECLARE_UUID(IAudioCaptureClient, IID_IAudioCaptureClient);
