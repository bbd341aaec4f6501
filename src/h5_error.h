// One error policy for HDF5: every C call is checked where it is made, and a
// failure becomes an H5Error that carries HDF5's own error stack, captured at
// the throw site (HDF5's stack is per call, so it is read before anything else
// can touch the library).
#pragma once

#include <hdf5.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace qelvarn {

class H5Error : public std::runtime_error {
   public:
    H5Error(const std::string& what, std::string detail)
        : std::runtime_error(detail.empty() ? what : what + " (" + detail + ")"),
          _detail(std::move(detail)) {}
    // HDF5's innermost message: the root cause (file, object, errno).
    const std::string& detail() const noexcept { return _detail; }

   private:
    std::string _detail;
};

// Reads and clears HDF5's current error stack; the innermost description.
std::string takeH5ErrorStack();

[[noreturn]] void throwH5Error(const std::string& what);

// Identifiers (hid_t, 64-bit) and statuses (herr_t/htri_t, int) are negative on failure.
inline hid_t h5check(hid_t id, const char* what) {
    if (id < 0) throwH5Error(what);
    return id;
}
inline int h5check(int status, const char* what) {
    if (status < 0) throwH5Error(what);
    return status;
}

// Stops HDF5 from printing its error stack itself; the library reports
// failures only through exceptions. Idempotent.
void silenceH5AutoPrint();

// An HDF5 identifier that closes itself: move-only, closed exactly once,
// never throws from its destructor. close() reports a failure once.
class Hid {
   public:
    using Closer = herr_t (*)(hid_t);
    Hid() noexcept = default;
    Hid(hid_t id, Closer closer) noexcept : _id(id), _closer(closer) {}
    ~Hid() { reset(); }
    Hid(const Hid&) = delete;
    Hid& operator=(const Hid&) = delete;
    Hid(Hid&& o) noexcept : _id(std::exchange(o._id, H5I_INVALID_HID)), _closer(o._closer) {}
    Hid& operator=(Hid&& o) noexcept {
        if (this != &o) {
            reset();
            _id = std::exchange(o._id, H5I_INVALID_HID);
            _closer = o._closer;
        }
        return *this;
    }
    hid_t get() const noexcept { return _id; }
    explicit operator bool() const noexcept { return _id >= 0; }
    // Closes now; the identifier is released even when closing fails, and the
    // failure is thrown once.
    void close(const char* what) {
        if (_id < 0) return;
        hid_t id = std::exchange(_id, H5I_INVALID_HID);
        if (_closer(id) < 0) throwH5Error(what);
    }
    void reset() noexcept {
        if (_id >= 0) {
            _closer(std::exchange(_id, H5I_INVALID_HID));
            H5Eclear2(H5E_DEFAULT);
        }
    }

   private:
    hid_t _id = H5I_INVALID_HID;
    Closer _closer = nullptr;
};

// Checked constructors of owned identifiers.
inline Hid ownFile(hid_t id, const char* what) { return Hid(h5check(id, what), H5Fclose); }
inline Hid ownGroup(hid_t id, const char* what) { return Hid(h5check(id, what), H5Gclose); }
inline Hid ownDataset(hid_t id, const char* what) { return Hid(h5check(id, what), H5Dclose); }
inline Hid ownSpace(hid_t id, const char* what) { return Hid(h5check(id, what), H5Sclose); }
inline Hid ownType(hid_t id, const char* what) { return Hid(h5check(id, what), H5Tclose); }
inline Hid ownAttr(hid_t id, const char* what) { return Hid(h5check(id, what), H5Aclose); }
inline Hid ownPlist(hid_t id, const char* what) { return Hid(h5check(id, what), H5Pclose); }

}  // namespace qelvarn
