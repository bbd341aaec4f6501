#include "fpstore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "h5_utils.h"
#include "journal.h"
#include "store_write_op.h"
#include "names.h"
#include "innerClustering.h"
#include "h5_error.h"
#include "utils.h"
#include "stored_ids.h"
#include "verify.h"
#include "layout.h"
#include "messages.h"

namespace {

// The database lock of a store, with any interrupted write undone first.
qelvarn::DbLock lockAndRecover(const std::string& filename, bool create, bool writable) {
    using qelvarn::DbLock;
    namespace fs = std::filesystem;
    const std::string journal = qelvarn::journal::journalPath(filename);
    // Nothing to lock (and no lock file to leave behind) for a file that is not there:
    // opening it fails anyway.
    if (!create && !fs::exists(filename) && !fs::exists(journal)) return DbLock();
    if (writable) {
        DbLock lock(filename, DbLock::Kind::Exclusive);
        qelvarn::journal::recover(filename);
        return lock;
    }
    for (;;) {
        DbLock lock(filename, DbLock::Kind::Shared);
        if (!fs::exists(journal)) return lock;
        // The writer that left it is gone (it would hold the lock): restore.
        lock.release();
        DbLock exclusive(filename, DbLock::Kind::Exclusive);
        qelvarn::journal::recover(filename);
    }
}

}  // namespace

namespace qelvarn {

StoreMode parseStoreMode(const std::string& mode) {
    if (mode == "w") return StoreMode::Create;
    if (mode == "a") return StoreMode::Append;
    if (mode == "r") return StoreMode::Read;
    return StoreMode::Unchecked;
}

std::optional<ClusterMode> parseClusterMode(const std::string& mode) {
    if (mode == "memory") return ClusterMode::Memory;
    if (mode == "disk") return ClusterMode::Disk;
    if (mode == "cuda") return ClusterMode::Cuda;
    return std::nullopt;
}

}  // namespace qelvarn

FingerprintStore::FingerprintStore(const qelvarn::StoreOptions& options) {
    using qelvarn::StoreMode;
    const std::string& filename = options.filename;
    const int molIdMaxLength = options.molIdMaxLength;
    const int fpSize = options.fpBits;
    _filename = filename;
    _mode = options.mode;
    _clusterMode = options.clusterMode;
    _clusterParallel = options.clusterParallel;
    const bool writable = _writable();
    // Refuse bad arguments before "w" empties an existing file.
    if (_mode == StoreMode::Create) _layout = qelvarn::Layout::forNewFile(molIdMaxLength, fpSize);
    if (writable && !_clusterMode) {
        throw std::runtime_error("clustering mode should be either memory, disk, or cuda");
    }

    unsigned int flag = H5F_ACC_RDONLY;
    if (_mode == StoreMode::Create) {
        flag = H5F_ACC_TRUNC;
        _innerClusteringThreshold = options.clusterThreshold;
        _fp_params = options.fpParams;
        _info = options.info;
    } else if (_mode == StoreMode::Append) {
        flag = H5F_ACC_RDWR;
    }

    _dbLock = lockAndRecover(filename, _mode == StoreMode::Create, writable);
    const Hdf5Lock held;
    // HDF5 turns an empty file opened for writing into a new one: refuse it
    // before anything is written.
    if (_mode == StoreMode::Append && std::filesystem::is_regular_file(filename) &&
        H5Fis_hdf5(filename.c_str()) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        throw std::runtime_error("The input h5 file is not created by qelvarn!");
    }
    try {
        _openFile(held, flag);
        if (_mode == StoreMode::Create) {
            // Creating is a transaction too: a crash leaves no half-made file.
            utils::set_string_attribute(_root.get(), MagicFingerPrintNumberKey,
                                        MagicFingerPrintNumberValue);
            _writeRootAttributes(held);
            qelvarn::journal::commit(_file.get());
            _knownIdHashes.emplace();  // a new file holds no identifier
        }
    } catch (...) {
        _closeHandles(held, false);
        if (writable) {
            try {
                qelvarn::journal::recover(filename);
            } catch (...) {
                // The journal stays; the next open restores from it.
            }
        }
        throw;
    }
}

void FingerprintStore::_openFile(const Hdf5Lock& held, unsigned flag, bool readLayout) {
    qelvarn::Hid fapl = qelvarn::journal::fileAccess();
    // A writer is alone with its file (the lock sees to that): closing it closes every
    // object of the file, so that a rollback never leaves HDF5 holding the old state.
    if (flag != H5F_ACC_RDONLY) {
        qelvarn::h5check(H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG), "H5Pset_fclose_degree");
    }
    hid_t id = flag == H5F_ACC_TRUNC ? H5Fcreate(_filename.c_str(), flag, H5P_DEFAULT, fapl.get())
                                     : H5Fopen(_filename.c_str(), flag, fapl.get());
    if (id < 0) {
        qelvarn::throwH5Error(std::string(flag == H5F_ACC_TRUNC ? "H5Fcreate" : "H5Fopen") +
                              " failed for '" + _filename + "'");
    }
    _file = qelvarn::Hid(id, H5Fclose);
    _root = qelvarn::ownGroup(H5Gopen2(id, "/", H5P_DEFAULT), "H5Gopen2(/)");
    if (_mode == qelvarn::StoreMode::Append || _mode == qelvarn::StoreMode::Read) {
        if (utils::get_string_attribute(_root.get(), MagicFingerPrintNumberKey) !=
            MagicFingerPrintNumberValue) {
            throw std::runtime_error("The input h5 file is not created by qelvarn!");
        }
    }
    // The table is checked with the rest of the layout before it is opened.
    if (flag != H5F_ACC_TRUNC && readLayout) {
        _popCountBins.clear();
        _populateRootAttributes(held);
    }
    _molDataTable = std::make_unique<MolDataTable>(
        _root.get(), utils::linkExists(_root.get(), MolDataTable::table_name), _writable());
    if (_writable()) {
        _innerClusteringAgent =
            std::make_unique<InnerClusteringAgent>(this, _lay(), *_clusterMode, _clusterParallel);
    }
}

FingerprintStore::~FingerprintStore() {
    try {
        close();
    } catch (...) {
        // A destructor cannot report; the handles are gone either way.
    }
    freeMemory();
}

void FingerprintStore::_closeHandles(const Hdf5Lock&, bool commit) {
    if (_molDataTable) _numMolsAtClose = _molDataTable->getNumberOfRecords();
    if (_file && _writable()) {
        try {
            // Before any handle goes: closing a dataset may flush its chunks.
            if (commit) {
                qelvarn::journal::commitOnClose(_file.get());
            } else {
                qelvarn::journal::discardWrites(_file.get());
            }
        } catch (...) {
        }
    }
    _popCountToMembersDatasetMap.clear();
    _chunkedMembers.clear();
    _chunkPlaces.clear();
    _unitClusters.clear();
    _plainMembers.clear();
    _plainFd.reset();
    _rawReads = nullptr;
    if (_memberChunks) _memberChunks->clear();
    _popCountToClustersGroupMap.clear();
    _popCountToGroupMap.clear();
    _popCountBinsGroup.reset();
    _innerClusteringAgent.reset();
    _molDataTable.reset();
    _root.reset();
    if (!_file) return;
    qelvarn::Hid file = std::move(_file);
    if (commit) {
        file.close("H5Fclose");
    } else {
        file.reset();
    }
}

void FingerprintStore::_detach(const Hdf5Lock& held) {
    _ensureOpen();
    if (_detached || _writable()) return;
    _detachedIndex = _molDataTable->takeIndex();
    _closeHandles(held, true);
    _dbLock.release();
    _detached = true;
}

FingerprintStore::Reattached FingerprintStore::_reattach(const Hdf5Lock& held) {
    if (!_detached) return Reattached{};
    _dbLock = lockAndRecover(_filename, false, false);
    try {
        // The layout stays as loaded: the arrays in memory were read with it.
        _openFile(held, H5F_ACC_RDONLY, false);
    } catch (...) {
        _closeHandles(held, false);
        _dbLock.release();
        throw;
    }
    _molDataTable->adoptIndex(std::move(_detachedIndex));
    _detachedIndex.clear();
    _detached = false;
    return Reattached{this, &held};
}

FingerprintStore::Reattached::~Reattached() {
    if (store == nullptr || !store->_file) return;
    store->_detachedIndex = store->_molDataTable->takeIndex();
    try {
        store->_closeHandles(*held, true);
    } catch (...) {
        // A read-only close has nothing to lose.
    }
    store->_dbLock.release();
    store->_detached = true;
}

void FingerprintStore::close() {
    const Hdf5Lock held;
    _close(held);
}

void FingerprintStore::_close(const Hdf5Lock& held) {
    _detached = false;
    _detachedIndex.clear();
    if (!_file) {
        _dbLock.release();
        return;
    }
    if (_explicitTx) {
        // An unfinished transaction does not survive its store.
        _explicitTx = false;
        _closeHandles(held, false);
        qelvarn::journal::recover(_filename);
        _dbLock.release();
        return;
    }
    try {
        _closeHandles(held, true);
        // A write that failed while closing left its journal: the file goes back to
        // the last commit, which is what closing was to keep anyway.
        if (_writable() && std::filesystem::exists(qelvarn::journal::journalPath(_filename))) {
            qelvarn::journal::recover(_filename);
            throw std::runtime_error("closing '" + _filename +
                                     "' failed to write; the database is at its last commit");
        }
    } catch (...) {
        // Whatever closing wrote is undone by the journal; the store is closed.
        if (_writable()) {
            try {
                qelvarn::journal::recover(_filename);
            } catch (...) {
            }
        }
        _dbLock.release();
        throw;
    }
    _dbLock.release();
}

// ---------------------------------------------------------------------------
// Transactions


void FingerprintStore::_ensureWritable() const {
    _ensureOpen();
    if (!_writable()) throw std::runtime_error("The fingerprint store is open read-only");
}

void FingerprintStore::_rollbackAndReopen(const Hdf5Lock& held) noexcept {
    _explicitTx = false;
    _knownIdHashes.reset();
    _closeHandles(held, false);
    freeMemory();
    try {
        qelvarn::journal::recover(_filename);
        _openFile(held, H5F_ACC_RDWR);
    } catch (...) {
        // Left closed; the journal (if it could not be replayed) restores on the next open.
        _closeHandles(held, false);
        _dbLock.release();
    }
}

void FingerprintStore::beginTransaction() {
    const Hdf5Lock held;
    _ensureWritable();
    if (_explicitTx) throw std::runtime_error("A transaction is already open");
    // Start from a committed state so that rollback undoes only this transaction.
    qelvarn::journal::commit(_file.get());
    _explicitTx = true;
}

void FingerprintStore::commit() {
    const Hdf5Lock held;
    _ensureWritable();
    if (!_explicitTx) throw std::runtime_error("No transaction is open");
    _explicitTx = false;
    try {
        qelvarn::journal::commit(_file.get());
    } catch (const std::exception& e) {
        _rollbackAndReopen(held);
        throw std::runtime_error(std::string("commit failed: ") + e.what() +
                                 "; the database was rolled back to the start of the transaction, " +
                                 (isOpen() ? "the store is still open" : "the store is closed"));
    }
}

void FingerprintStore::rollback() {
    const Hdf5Lock held;
    _ensureWritable();
    if (!_explicitTx) throw std::runtime_error("No transaction is open");
    _rollbackAndReopen(held);
    if (!isOpen()) throw std::runtime_error("The rollback left the fingerprint store closed");
}

const qelvarn::Layout& FingerprintStore::_lay() const {
    if (!_layout) {
        throw std::runtime_error("'" + _filename + "' was opened without its layout (mode " +
                                 "other than \"w\", \"a\" or \"r\" on a file not of ours)");
    }
    return *_layout;
}

void FingerprintStore::_ensureOpen() const {
    if (!_file && !_detached) throw std::runtime_error("The fingerprint store is closed");
}

std::string FingerprintStore::_getPopCountGroupName(int popCount) {
    return "popCountBin_" + std::to_string(popCount);
}

uint64_t FingerprintStore::getNumberOfMolecules() {
    return _molDataTable != nullptr ? _molDataTable->getNumberOfRecords() : _numMolsAtClose;
}

void FingerprintStore::_writeRootAttributes(const Hdf5Lock&) {
    const hid_t root = _root.get();
    const qelvarn::Layout g = _lay();
    utils::set_scaler_attribute<int>(root, "molIdMaxLength", H5T_NATIVE_INT, g.molIdMaxLength());
    utils::set_scaler_attribute<unsigned long>(root, "fpSize", H5T_NATIVE_INT, g.fpWords());
    utils::set_scaler_attribute<unsigned long>(root, "CFPSize", H5T_NATIVE_INT, g.cfpWords());
    utils::set_scaler_attribute<unsigned long>(root, "CFPPopCountIndex", H5T_NATIVE_INT,
                                               g.popcountIndex());
    utils::set_scaler_attribute<unsigned long>(root, "molIdOffset", H5T_NATIVE_INT, g.idWords());
    utils::set_scaler_attribute<float>(root, "innerClusteringThreshold", H5T_NATIVE_FLOAT,
                                       _innerClusteringThreshold);
    utils::set_string_attribute(root, "fp_params", _fp_params);
    utils::set_string_attribute(root, "info", _info);
}

void FingerprintStore::_populateRootAttributes(const Hdf5Lock&) {
    // Everything read here sizes or indexes what follows: it is checked first.
    namespace v = qelvarn::verify;
    const hid_t root = _root.get();
    // Other modes open foreign files read-only: without the magic number there
    // is no layout to check, and nothing is loaded from it.
    if (_mode == qelvarn::StoreMode::Unchecked &&
        utils::get_string_attribute(root, MagicFingerPrintNumberKey) != MagicFingerPrintNumberValue) {
        return;
    }
    const qelvarn::Layout g = v::readLayout(root, _filename);
    _layout = g;
    _innerClusteringThreshold = v::checkedThreshold(root, _filename, "root", "innerClusteringThreshold");
    _fp_params = v::stringAttribute(root, _filename, "root", "fp_params").value_or("not-found");
    _info = v::stringAttribute(root, _filename, "root", "info").value_or("not-found");
    const v::BinsLayout layout = v::checkBinsLayout(root, _filename, g);
    v::checkMoleculeTable(root, _filename, layout.slots);
    _popCountBins = layout.popcounts;
}

bool FingerprintStore::magicNumberExists() {
    const Hdf5Lock held;
    return _magicNumberExists(held);
}

bool FingerprintStore::_magicNumberExists(const Hdf5Lock& held) {
    _ensureOpen();
    auto attached = _reattach(held);
    return utils::get_string_attribute(_root.get(), MagicFingerPrintNumberKey) ==
           MagicFingerPrintNumberValue;
}

void FingerprintStore::setMagicNumber() {
    const Hdf5Lock held;
    _writeOp(held, "set_magic_number", [&] {
        utils::set_string_attribute(_root.get(), MagicFingerPrintNumberKey,
                                    MagicFingerPrintNumberValue);
    });
}

bool FingerprintStore::setInfo(std::string info) {
    const Hdf5Lock held;
    _ensureOpen();
    if (_writable()) {
        _writeOp(held, "set_info", [&] { utils::set_string_attribute(_root.get(), "info", info); });
        _info = info;
        return true;
    }
    qelvarn::messages::err("Warning: Cannot set info attribute in read-only mode!");
    return false;
}
