// A small owning pointer to a COM interface: it holds one reference and
// releases it when reset, reassigned or destroyed.
#pragma once

#include <utility>

namespace tavrel::audio {

template <typename T>
class ComPtr {
  public:
    ComPtr() = default;
    // Takes over the reference the caller owns (no AddRef).
    explicit ComPtr(T* owned) : ptr_(owned) {}
    ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
        if (ptr_ != nullptr) {
            ptr_->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() {
        if (T* p = std::exchange(ptr_, nullptr)) {
            p->Release();
        }
    }
    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Releases the current reference and returns the slot for a call that
    // hands out a new one (GetDevice(id, p.put()), ...).
    T** put() {
        reset();
        return &ptr_;
    }
    // The same slot typed for calls that take void** (Activate, GetService, ...).
    void** putVoid() { return reinterpret_cast<void**>(put()); }

  private:
    T* ptr_ = nullptr;
};

}  // namespace tavrel::audio
