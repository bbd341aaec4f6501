// How every write of the store runs: committed when its body returns, rolled back
// and reported once when it throws. A template, so each job's file includes it.
#pragma once

#include <stdexcept>
#include <string>

#include "fpstore.h"
#include "journal.h"

template <typename F>
void FingerprintStore::_writeOp(const Hdf5Lock& held, const char* what, F&& body) {
    _ensureOpen();
    // A read-only file refuses the write itself, before anything changes.
    if (!_writable()) return body();
    // Only a successful append keeps the identifiers known (it puts them back itself).
    _knownIdHashes.reset();
    try {
        body();
        const std::string ioError = qelvarn::journal::takeIoError(_file.get());
        if (!ioError.empty()) throw std::runtime_error(ioError);
        if (!_explicitTx) {
            qelvarn::journal::commit(_file.get());
        } else {
            qelvarn::journal::flushWrites(_file.get());
        }
    } catch (...) {
        const bool inTx = _explicitTx;
        bool wrote = inTx;
        std::string ioError;
        try {
            if (_file) {
                wrote = wrote || qelvarn::journal::inTransaction(_file.get());
                ioError = qelvarn::journal::takeIoError(_file.get());
            }
        } catch (...) {
            wrote = true;
        }
        wrote = wrote || !ioError.empty();
        // HDF5's caches may hold part of the operation even when nothing reached the
        // file yet: they go with the file, which is opened again.
        _rollbackAndReopen(held);
        if (!wrote) throw;  // the file never changed: the error stands as it is
        std::string cause;
        try {
            throw;
        } catch (const std::invalid_argument&) {
            throw;
        } catch (const std::exception& e) {
            cause = e.what();
        }
        const std::string state = isOpen() ? "the store is still open" : "the store is closed";
        if (!ioError.empty() && cause.find(ioError) == std::string::npos) {
            cause += " (" + ioError + ")";
        }
        throw std::runtime_error(std::string(what) + " failed: " + cause + "; the database " +
                                 (inTx ? "was rolled back to the start of the transaction"
                                       : "is as it was before") +
                                 ", " + state);
    }
}
