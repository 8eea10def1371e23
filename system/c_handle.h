#pragma once
// Owner of one kernel handle. Null and platform::invalid_handle() both mean
// "no handle".

#include "kernel_objects.h"

class CHandle {
public:
    explicit CHandle(platform::Handle h = nullptr) : handle(h) {}
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    virtual ~CHandle() { Close(); }

    bool IsValid() const { return platform::is_valid_handle(handle); }

    // Closes a valid handle and leaves null; otherwise changes nothing.
    void Close();

    // Replaces the value without closing the old one.
    void Set(platform::Handle h) { handle = h; }
    platform::Handle Get() const { return handle; }

private:
    platform::Handle handle;
};
