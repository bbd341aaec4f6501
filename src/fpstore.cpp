#include "fpstore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "h5_utils.h"
#include "journal.h"
#include "names.h"
#include "innerClustering.h"
#include "h5_error.h"
#include "utils.h"
#include "stored_ids.h"
#include "verify.h"

namespace {

// The molecule table's identifier field holds 63 characters and a zero byte.
const int kMaxMolIdChars = 63;
const size_t kSmilesField = 1024;

// An identifier for a message, with bytes that are not printable ASCII escaped
// (the message itself must be valid UTF-8 to reach Python).
std::string printable(const std::string& text) {
    std::string out = "'";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out + "'";
}

// Staged arrays are released on every path, errors included.
struct StagedArrays {
    std::vector<utils::dt_mol_fp_data>& data;
    ~StagedArrays() {
        for (auto& d : data) std::free(d.fp);
    }
};

}  // namespace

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

FingerprintStore::FingerprintStore(const std::string& filename, int molIdMaxLength,
                                   std::string mode, int fpSize, std::string fp_params,
                                   std::string info, float clusterThreshold,
                                   std::string clusterMode, bool clusterParallel) {
    _filename = filename;
    _file_mode = mode;
    _clusterMode = clusterMode;
    _clusterParallel = clusterParallel;
    const bool writable = mode == "w" || mode == "a";
    // Refuse bad arguments before "w" empties an existing file.
    if (mode == "w") {
        if (molIdMaxLength < 0 || molIdMaxLength > kMaxMolIdChars) {
            throw std::invalid_argument("mol_id_max_chars must be between 0 and 63, got " +
                                        std::to_string(molIdMaxLength));
        }
        if (fpSize < 64) {
            throw std::invalid_argument("fpSize must be at least 64 bits, got " +
                                        std::to_string(fpSize));
        }
    }
    if (writable) InnerClusteringAgent::validateMode(clusterMode);

    unsigned int flag = H5F_ACC_RDONLY;
    if (mode == "w") {
        flag = H5F_ACC_TRUNC;
        _molIdMaxLength = molIdMaxLength;
        _innerClusteringThreshold = clusterThreshold;
        _fp_params = fp_params;
        _info = info;
        _molIdOffset = static_cast<size_t>((molIdMaxLength + 1 + 7) / 8);
        _fpSize = static_cast<size_t>(fpSize / 64);
        _CFPPopCountIndex = _molIdOffset + _fpSize;
        _CFPSize = _CFPPopCountIndex + 1;
    } else if (mode == "a") {
        flag = H5F_ACC_RDWR;
    }

    _dbLock = lockAndRecover(filename, mode == "w", writable);
    auto lock = utils::lockHdf5();
    // HDF5 turns an empty file opened for writing into a new one: refuse it
    // before anything is written.
    if (mode == "a" && std::filesystem::is_regular_file(filename) &&
        H5Fis_hdf5(filename.c_str()) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        throw std::runtime_error("The input h5 file is not created by qelvarn!");
    }
    try {
        _openFile(flag);
        if (mode == "w") {
            // Creating is a transaction too: a crash leaves no half-made file.
            utils::set_string_attribute(_root_group, MagicFingerPrintNumberKey,
                                        MagicFingerPrintNumberValue);
            _writeRootAttributes();
            qelvarn::journal::commit(_file.get());
        }
    } catch (...) {
        _closeHandles(false);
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

void FingerprintStore::_openFile(unsigned flag, bool readLayout) {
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
    qelvarn::Hid root = qelvarn::ownGroup(H5Gopen2(id, "/", H5P_DEFAULT), "H5Gopen2(/)");
    _root = std::make_unique<H5::Group>(root.get());  // takes a reference of its own
    _root_group = _root.get();
    _molDataTable = std::make_unique<MolDataTable>(
        _root_group, _root_group->nameExists(MolDataTable::table_name), _file_mode);
    if (_file_mode == "a" || _file_mode == "r") {
        std::string magic = utils::get_string_attribute(_root_group, MagicFingerPrintNumberKey);
        if (magic != MagicFingerPrintNumberValue) {
            throw std::runtime_error("The input h5 file is not created by qelvarn!");
        }
    }
    if (flag != H5F_ACC_TRUNC && readLayout) {
        _popCountBins.clear();
        _populateRootAttributes();
    }
    if (_writable()) {
        _innerClusteringAgent =
            std::make_unique<InnerClusteringAgent>(this, _clusterMode, _clusterParallel);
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

void FingerprintStore::_closeHandles(bool commit) {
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
    _popCountToClustersGroupMap.clear();
    _popCountToGroupMap.clear();
    _popCountBinsGroup.reset();
    _innerClusteringAgent.reset();
    _molDataTable.reset();
    _root_group = nullptr;
    _root.reset();
    if (!_file) return;
    qelvarn::Hid file = std::move(_file);
    if (commit) {
        file.close("H5Fclose");
    } else {
        file.reset();
    }
}

void FingerprintStore::detach() {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_detached || _writable()) return;
    _detachedIndex = _molDataTable->takeIndex();
    _closeHandles(true);
    _dbLock.release();
    _detached = true;
}

FingerprintStore::Reattached FingerprintStore::_reattach() {
    if (!_detached) return Reattached{};
    _dbLock = lockAndRecover(_filename, false, false);
    try {
        // The layout stays as loaded: the arrays in memory were read with it.
        _openFile(H5F_ACC_RDONLY, false);
    } catch (...) {
        _closeHandles(false);
        _dbLock.release();
        throw;
    }
    _molDataTable->adoptIndex(std::move(_detachedIndex));
    _detachedIndex.clear();
    _detached = false;
    return Reattached{this};
}

FingerprintStore::Reattached::~Reattached() {
    if (store == nullptr || !store->_file) return;
    store->_detachedIndex = store->_molDataTable->takeIndex();
    try {
        store->_closeHandles(true);
    } catch (...) {
        // A read-only close has nothing to lose.
    }
    store->_dbLock.release();
    store->_detached = true;
}

void FingerprintStore::close() {
    auto lock = utils::lockHdf5();
    _detached = false;
    _detachedIndex.clear();
    if (!_file) {
        _dbLock.release();
        return;
    }
    if (_explicitTx) {
        // An unfinished transaction does not survive its store.
        _explicitTx = false;
        _closeHandles(false);
        qelvarn::journal::recover(_filename);
        _dbLock.release();
        return;
    }
    try {
        _closeHandles(true);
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

void FingerprintStore::_rollbackAndReopen() noexcept {
    _explicitTx = false;
    _closeHandles(false);
    freeMemory();
    try {
        qelvarn::journal::recover(_filename);
        _openFile(H5F_ACC_RDWR);
    } catch (...) {
        // Left closed; the journal (if it could not be replayed) restores on the next open.
        _closeHandles(false);
        _dbLock.release();
    }
}

template <typename F>
void FingerprintStore::_writeOp(const char* what, F&& body) {
    _ensureOpen();
    // A read-only file refuses the write itself, before anything changes.
    if (!_writable()) return body();
    try {
        body();
        const std::string ioError = qelvarn::journal::takeIoError(_file.get());
        if (!ioError.empty()) throw std::runtime_error(ioError);
        if (!_explicitTx) qelvarn::journal::commit(_file.get());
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
        _rollbackAndReopen();
        if (!wrote) throw;  // the file never changed: the error stands as it is
        std::string cause;
        try {
            throw;
        } catch (const std::invalid_argument&) {
            throw;
        } catch (const std::exception& e) {
            cause = e.what();
        } catch (const H5::Exception& e) {
            // HDF5's own exceptions are rolled back and reported like any other.
            cause = e.getFuncName() + ": " + e.getDetailMsg();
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

void FingerprintStore::beginTransaction() {
    auto lock = utils::lockHdf5();
    _ensureWritable();
    if (_explicitTx) throw std::runtime_error("A transaction is already open");
    // Start from a committed state so that rollback undoes only this transaction.
    qelvarn::journal::commit(_file.get());
    _explicitTx = true;
}

void FingerprintStore::commit() {
    auto lock = utils::lockHdf5();
    _ensureWritable();
    if (!_explicitTx) throw std::runtime_error("No transaction is open");
    _explicitTx = false;
    try {
        qelvarn::journal::commit(_file.get());
    } catch (const std::exception& e) {
        _rollbackAndReopen();
        throw std::runtime_error(std::string("commit failed: ") + e.what() +
                                 "; the database was rolled back to the start of the transaction, " +
                                 (isOpen() ? "the store is still open" : "the store is closed"));
    }
}

void FingerprintStore::rollback() {
    auto lock = utils::lockHdf5();
    _ensureWritable();
    if (!_explicitTx) throw std::runtime_error("No transaction is open");
    _rollbackAndReopen();
    if (!isOpen()) throw std::runtime_error("The rollback left the fingerprint store closed");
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

bool FingerprintStore::_writeRootAttributes() {
    utils::set_scaler_attribute<int>(_root_group, "molIdMaxLength", H5::PredType::NATIVE_INT,
                                     _molIdMaxLength);
    utils::set_scaler_attribute<unsigned long>(_root_group, "fpSize", H5::PredType::NATIVE_INT,
                                               _fpSize);
    utils::set_scaler_attribute<unsigned long>(_root_group, "CFPSize", H5::PredType::NATIVE_INT,
                                               _CFPSize);
    utils::set_scaler_attribute<unsigned long>(_root_group, "CFPPopCountIndex",
                                               H5::PredType::NATIVE_INT, _CFPPopCountIndex);
    utils::set_scaler_attribute<unsigned long>(_root_group, "molIdOffset",
                                               H5::PredType::NATIVE_INT, _molIdOffset);
    utils::set_scaler_attribute<float>(_root_group, "innerClusteringThreshold",
                                       H5::PredType::NATIVE_FLOAT, _innerClusteringThreshold);
    utils::set_string_attribute(_root_group, "fp_params", _fp_params);
    utils::set_string_attribute(_root_group, "info", _info);
    return true;
}

bool FingerprintStore::_populateRootAttributes() {
    // Everything read here sizes or indexes what follows: it is checked first.
    namespace v = qelvarn::verify;
    const hid_t root = _root_group->getId();
    // Other modes open foreign files read-only: without the magic number there
    // is no layout to check, and nothing is loaded from it.
    if (_file_mode != "r" && _file_mode != "a" && !magicNumberExists()) return true;
    const v::Geometry g = v::readGeometry(root, _filename);
    _molIdMaxLength = static_cast<int>(g.molIdMaxLength);
    _fpSize = static_cast<size_t>(g.fpSize);
    _CFPSize = static_cast<size_t>(g.CFPSize);
    _CFPPopCountIndex = static_cast<size_t>(g.CFPPopCountIndex);
    _molIdOffset = static_cast<size_t>(g.molIdOffset);
    _innerClusteringThreshold = v::checkedThreshold(root, _filename, "root", "innerClusteringThreshold");
    _fp_params = v::stringAttribute(root, _filename, "root", "fp_params").value_or("not-found");
    _info = v::stringAttribute(root, _filename, "root", "info").value_or("not-found");
    const v::BinsLayout layout = v::checkBinsLayout(root, _filename, g);
    v::checkMoleculeTable(root, _filename, layout.slots);
    _popCountBins = layout.popcounts;
    return true;
}

bool FingerprintStore::magicNumberExists() {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    auto attached = _reattach();
    std::string value = utils::get_string_attribute(_root_group, MagicFingerPrintNumberKey);
    return value != "not-found" && value == MagicFingerPrintNumberValue;
}

bool FingerprintStore::setMagicNumber() {
    auto lock = utils::lockHdf5();
    _writeOp("set_magic_number", [&] {
        utils::set_string_attribute(_root_group, MagicFingerPrintNumberKey,
                                    MagicFingerPrintNumberValue);
    });
    return true;
}

bool FingerprintStore::setInfo(std::string info) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_file_mode == "w" || _file_mode == "a") {
        _writeOp("set_info", [&] { utils::set_string_attribute(_root_group, "info", info); });
        _info = info;
        return true;
    }
    std::cerr << "Warning: Cannot set info attribute in read-only mode!" << std::endl;
    return false;
}

// ---------------------------------------------------------------------------
// Appending

void FingerprintStore::_validateMolecules(const MolTuples& fingerprints) const {
    const size_t bits = _fpSize * 64;
    for (const auto& t : fingerprints) {
        const std::string& id = std::get<0>(t);
        if (id.empty()) throw std::invalid_argument("Molecule id must not be empty");
        // Texts come back as Python str: what is not UTF-8 could never be read again.
        if (!utils::isValidUtf8(id)) {
            throw std::invalid_argument("Molecule id " + printable(id) + " is not valid UTF-8");
        }
        if (id.find('\0') != std::string::npos) {
            throw std::invalid_argument("Molecule id '" + id + "' contains a NUL character");
        }
        if (static_cast<long>(id.size()) > static_cast<long>(_molIdMaxLength)) {
            throw std::invalid_argument("Molecule id '" + id + "' is longer than " +
                                        std::to_string(_molIdMaxLength) + " bytes");
        }
        if (!utils::isStrictBitString(std::get<1>(t), bits)) {
            throw std::invalid_argument("Fingerprint of molecule '" + id + "' must be exactly " +
                                        std::to_string(bits) + " characters of 0 and 1");
        }
        const std::string& smiles = std::get<2>(t);
        if (smiles.size() >= kSmilesField) {
            throw std::invalid_argument("SMILES of molecule '" + id +
                                        "' is longer than 1023 characters");
        }
        if (smiles.find('\0') != std::string::npos) {
            throw std::invalid_argument("SMILES of molecule '" + id + "' contains a NUL character");
        }
        if (!utils::isValidUtf8(smiles)) {
            throw std::invalid_argument("SMILES of molecule '" + id + "' is not valid UTF-8");
        }
    }
}

std::vector<utils::dt_mol_fp_data> FingerprintStore::_buildSortedMolFpData(MolTuples fingerprints) {
    std::vector<utils::dt_mol_fp_data> staged(fingerprints.size());
    for (auto& d : staged) d.fp = nullptr;
    StagedArrays guard{staged};
    for (size_t i = 0; i < fingerprints.size(); ++i) {
        utils::dt_mol_fp_data& d = staged[i];
        d.fp = static_cast<uint64_t*>(std::calloc(_CFPSize, sizeof(uint64_t)));
        if (d.fp == nullptr) throw std::bad_alloc();
        std::memset(d.mol_id, 0, sizeof(d.mol_id));
        std::memset(d.smiles, 0, sizeof(d.smiles));
        const std::string& id = std::get<0>(fingerprints[i]);
        std::memcpy(d.mol_id, id.data(), std::min(id.size(), sizeof(d.mol_id) - 1));
        const std::string& smiles = std::get<2>(fingerprints[i]);
        if (smiles.size() < sizeof(d.smiles)) std::memcpy(d.smiles, smiles.data(), smiles.size());
        utils::BitStrToCompactFPArray(std::get<1>(fingerprints[i]), id, d.fp,
                                      static_cast<int>(_molIdOffset), static_cast<int>(_CFPSize));
        d.popCount = static_cast<int>(d.fp[_CFPPopCountIndex]);
    }
    // Sort a permutation rather than the 1.1 kB records themselves.
    std::vector<size_t> order(staged.size());
    std::iota(order.begin(), order.end(), 0);
    const size_t pc = _CFPPopCountIndex;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return staged[a].fp[pc] < staged[b].fp[pc];
    });
    std::vector<utils::dt_mol_fp_data> sorted;
    sorted.reserve(staged.size());
    for (size_t i : order) sorted.push_back(staged[i]);
    staged.clear();  // ownership of the arrays moved to `sorted`
    return sorted;
}

void FingerprintStore::_writePopCountArray(const std::vector<int>& newBins) {
    for (int p : newBins) {
        if (std::find(_popCountBins.begin(), _popCountBins.end(), p) == _popCountBins.end()) {
            _popCountBins.push_back(p);
        }
    }
    std::sort(_popCountBins.begin(), _popCountBins.end());
    utils::addDataSetToH5(_root_group, _popCountDatasetName, H5::PredType::NATIVE_INT,
                          _popCountBins.data(), {_popCountBins.size()});
}

void FingerprintStore::_saveFpMolData(std::vector<utils::dt_mol_fp_data>& sortedMolFpData) {
    const size_t n = sortedMolFpData.size();
    std::vector<TMolData> molDataRecords(n);
    std::memset(molDataRecords.data(), 0, n * sizeof(TMolData));
    std::vector<int> localPopCountBins;

    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    std::unique_ptr<H5::Group> binGroup;
    std::vector<uint64_t> cfp;
    hsize_t index = 0;
    auto openBin = [&](int popcount) {
        binGroup.reset(utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(popcount)));
        index = utils::sizeOfFingerPrintDatasetInH5(binGroup.get(), "cfpData");
    };
    auto flush = [&](int popcount) {
        utils::appendFingerPrintDatasetToH5(binGroup.get(), "cfpData", cfp.data(), cfp.size(),
                                            _CFPSize);
        localPopCountBins.push_back(popcount);
        // The bin changed: its clusters no longer cover it, so drop the marker
        // and let the next clustering run pick it up.
        if (binGroup->attrExists("innerClusteringThreshold")) {
            binGroup->removeAttr("innerClusteringThreshold");
        }
        cfp.clear();
    };

    int previous_popcount = -1;
    int current_popcount = -1;
    for (size_t counter = 0; counter < n; ++counter) {
        utils::dt_mol_fp_data& d = sortedMolFpData[counter];
        current_popcount = static_cast<int>(d.fp[_CFPPopCountIndex]);
        if (previous_popcount == -1) {
            openBin(current_popcount);
        } else if (current_popcount != previous_popcount) {
            flush(previous_popcount);
            openBin(current_popcount);
        }
        cfp.insert(cfp.end(), d.fp, d.fp + _CFPSize);
        TMolData& rec = molDataRecords[counter];
        std::memcpy(rec.id, d.mol_id, sizeof(rec.id));
        rec.popcount = d.popCount;
        rec.fpIndex = index;
        std::memcpy(rec.smiles, d.smiles, sizeof(rec.smiles));
        index += _CFPSize;
        previous_popcount = current_popcount;
    }
    if (n > 0) flush(current_popcount);
    binGroup.reset();
    binsGroup.reset();

    _writePopCountArray(localPopCountBins);
    if (!_molDataTable->append(molDataRecords.data(), static_cast<int>(n))) {
        const std::string cause = qelvarn::takeH5ErrorStack();
        throw std::runtime_error("Failed to append records to the molecule data table" +
                                 (cause.empty() ? std::string() : " (" + cause + ")"));
    }
}

void FingerprintStore::AppendFingerprints(MolTuples fingerprints) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (fingerprints.empty()) {
        std::cerr << "Warning: No fingerprints to append!" << std::endl;
        return;
    }
    // A refused batch must leave the file as it was: check all of it first.
    _validateMolecules(fingerprints);
    // An identifier names one molecule: a second copy would stay searchable
    // after an update rewrote the first.
    {
        std::unordered_set<std::string_view> batch;
        batch.reserve(fingerprints.size());
        for (const auto& t : fingerprints) {
            if (!batch.insert(std::get<0>(t)).second) {
                throw std::invalid_argument("Molecule id '" + std::get<0>(t) +
                                            "' appears more than once in the batch");
            }
        }
        // An index already built (and kept up to date by appends) answers at
        // once; otherwise one pass over the stored arrays' identifiers does,
        // far cheaper than building the index of a large file.
        std::optional<std::string> stored;
        if (_molDataTable->isMolIdToIndexMapBuilt()) {
            hsize_t row = 0;
            for (const auto& t : fingerprints) {
                if (_molDataTable->findRow(std::get<0>(t), &row)) {
                    stored = std::get<0>(t);
                    break;
                }
            }
        } else if (!_popCountBins.empty()) {
            stored = qelvarn::firstStoredId(
                qelvarn::ownGroup(H5Gopen2(_root_group->getId(), _popCountBinsGroupName.c_str(),
                                           H5P_DEFAULT),
                                  "H5Gopen2")
                    .get(),
                _popCountBins, _CFPSize, static_cast<size_t>(_molIdMaxLength), batch);
        }
        if (stored) throw std::invalid_argument("Molecule id '" + *stored + "' is already stored");
    }
    std::vector<utils::dt_mol_fp_data> mol_fp_data = _buildSortedMolFpData(std::move(fingerprints));
    StagedArrays guard{mol_fp_data};
    _writeOp("append_fingerprints", [&] { _saveFpMolData(mol_fp_data); });
}

// ---------------------------------------------------------------------------
// Updating

void FingerprintStore::updateFingerprints(MolTuples fingerprints) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    _validateMolecules(fingerprints);
    // The same identifier twice: the last occurrence wins and the earlier ones
    // leave nothing behind.
    {
        std::set<std::string> seen;
        MolTuples unique;
        for (auto it = fingerprints.rbegin(); it != fingerprints.rend(); ++it) {
            if (seen.insert(std::get<0>(*it)).second) unique.push_back(std::move(*it));
        }
        std::reverse(unique.begin(), unique.end());
        fingerprints.swap(unique);
    }
    std::vector<utils::dt_mol_fp_data> all_mol_fp_data = _buildSortedMolFpData(std::move(fingerprints));
    StagedArrays guard{all_mol_fp_data};
    _writeOp("update_fingerprints", [&] {
        // All lookups happen before the first write. A molecule is stored when the
        // index knows its identifier, whatever its stored popcount.
        std::vector<utils::dt_mol_fp_data> modified_mol_fp_data, new_mol_fp_data;
        std::vector<hsize_t> rows;
        std::set<int> modifiedPopCounts;
        for (auto& molFp : all_mol_fp_data) {
            hsize_t row = 0;
            if (_molDataTable->tableExists() && _molDataTable->findRow(molFp.mol_id, &row)) {
                modified_mol_fp_data.push_back(molFp);
                rows.push_back(row);
            } else {
                new_mol_fp_data.push_back(molFp);
            }
            modifiedPopCounts.insert(molFp.popCount);
        }
        std::vector<TMolData> existingMolsData(rows.size());
        if (!rows.empty()) _molDataTable->readRecordsAt(rows, existingMolsData.data());
        // The rows are rewritten in place: each must be the molecule's own and
        // point at an array of its bin.
        for (size_t i = 0; i < rows.size(); ++i) {
            const TMolData& rec = existingMolsData[i];
            const std::string stored(rec.id, strnlen(rec.id, sizeof(rec.id)));
            if (stored != modified_mol_fp_data[i].mol_id) {
                qelvarn::verify::damaged(_filename, MolDataTable::mol_id_index_table_name,
                                         "maps '" + std::string(modified_mol_fp_data[i].mol_id) +
                                             "' to row " + std::to_string(rows[i]) +
                                             ", which holds '" + stored + "'");
            }
            if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), rec.popcount) ||
                rec.fpIndex % _CFPSize != 0) {
                qelvarn::verify::damaged(_filename, MolDataTable::table_name,
                                         "row " + std::to_string(rows[i]) + " points at word " +
                                             std::to_string(rec.fpIndex) + " of bin " +
                                             std::to_string(rec.popcount) + ", which is no array");
            }
        }
        for (const TMolData& rec : existingMolsData) modifiedPopCounts.insert(rec.popcount);

        if (!modified_mol_fp_data.empty()) {
            _saveModifiedFpMolData(modified_mol_fp_data, existingMolsData, rows);
        }
        if (!new_mol_fp_data.empty()) _saveFpMolData(new_mol_fp_data);
        if (_innerClusteringAgent != nullptr) {
            _innerClusteringAgent->performInnerClusteringAfterUpdate(modifiedPopCounts);
        }
    });
}

void FingerprintStore::_saveModifiedFpMolData(std::vector<utils::dt_mol_fp_data>& sortedMolFpData,
                                              std::vector<TMolData> sortedExistingMolsData,
                                              const std::vector<hsize_t>& rows) {
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    std::vector<uint64_t> existingCfp(_CFPSize);
    std::vector<hsize_t> changedRows;
    std::vector<TMolData> changedRecords;
    // Moved molecules, grouped by their new bin so that each bin grows by one write.
    std::map<int, std::vector<size_t>> movedTo;

    for (size_t i = 0; i < sortedMolFpData.size(); ++i) {
        utils::dt_mol_fp_data& molFp = sortedMolFpData[i];
        TMolData& old = sortedExistingMolsData[i];
        std::unique_ptr<H5::Group> oldBin(
            utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(old.popcount)));
        if (!utils::getFingerprintFromIndex(oldBin.get(), "cfpData", old.fpIndex, _CFPSize,
                                            existingCfp.data())) {
            continue;  // a record without its bin's data is left as it is
        }
        const std::string held = utils::getMolIdFromCompactFPArray(existingCfp.data(), _molIdMaxLength);
        if (held != molFp.mol_id) {
            qelvarn::verify::damaged(_filename,
                                     std::string(_popCountBinsGroupName) + "/" +
                                         _getPopCountGroupName(old.popcount) + "/cfpData",
                                     "word " + std::to_string(old.fpIndex) + " holds '" + held +
                                         "', not '" + molFp.mol_id + "' as the table says");
        }
        if (molFp.popCount == old.popcount) {
            const bool new_fp = !std::equal(molFp.fp + _molIdOffset, molFp.fp + _CFPPopCountIndex,
                                            existingCfp.data() + _molIdOffset);
            if (new_fp) {
                utils::updateFingerprintAtIndex(oldBin.get(), "cfpData", old.fpIndex, _CFPSize, molFp.fp);
            }
            // A new SMILES with an unchanged popcount is kept too.
            if (std::strncmp(old.smiles, molFp.smiles, sizeof(old.smiles)) != 0) {
                TMolData rec = old;
                std::memcpy(rec.smiles, molFp.smiles, sizeof(rec.smiles));
                changedRows.push_back(rows[i]);
                changedRecords.push_back(rec);
            }
            continue;
        }
        // Blank the old array where it lies; its identifier words stay.
        std::fill(existingCfp.begin() + static_cast<long>(_molIdOffset), existingCfp.end(), 0);
        utils::updateFingerprintAtIndex(oldBin.get(), "cfpData", old.fpIndex, _CFPSize,
                                        existingCfp.data());
        movedTo[molFp.popCount].push_back(i);
    }

    std::vector<int> newBins;
    std::vector<uint64_t> buffer;
    for (const auto& [popcount, members] : movedTo) {
        std::unique_ptr<H5::Group> newBin(
            utils::createOrOpenGroup(binsGroup.get(), _getPopCountGroupName(popcount)));
        hsize_t index = utils::sizeOfFingerPrintDatasetInH5(newBin.get(), "cfpData");
        buffer.clear();
        for (size_t i : members) {
            const utils::dt_mol_fp_data& molFp = sortedMolFpData[i];
            buffer.insert(buffer.end(), molFp.fp, molFp.fp + _CFPSize);
            TMolData rec;
            std::memset(&rec, 0, sizeof(rec));
            std::memcpy(rec.id, molFp.mol_id, sizeof(rec.id));
            std::memcpy(rec.smiles, molFp.smiles, sizeof(rec.smiles));
            rec.popcount = molFp.popCount;
            rec.fpIndex = index;
            index += _CFPSize;
            changedRows.push_back(rows[i]);
            changedRecords.push_back(rec);
        }
        utils::appendFingerPrintDatasetToH5(newBin.get(), "cfpData", buffer.data(), buffer.size(),
                                            _CFPSize);
        if (std::find(_popCountBins.begin(), _popCountBins.end(), popcount) == _popCountBins.end()) {
            newBins.push_back(popcount);
        }
    }
    binsGroup.reset();
    // Records keep their identifiers and rows, so the identifier index stays valid.
    _molDataTable->writeRecordsAt(changedRows, changedRecords.data());
    if (!newBins.empty()) _writePopCountArray(newBins);
}

// ---------------------------------------------------------------------------
// Clustering entry points

void FingerprintStore::performInnerClusteringAndWrite() {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_innerClusteringAgent == nullptr) {
        std::cout << "Inner clustering not allowed!" << std::endl;
        return;
    }
    _writeOp("perform_clustering_write",
             [&] { _innerClusteringAgent->performInnerClusteringAndWrite(); });
}

void FingerprintStore::reDoInnerClusteringInMemory(float threshold) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_innerClusteringAgent == nullptr) {
        std::cout << "Inner clustering not allowed!" << std::endl;
        return;
    }
    _writeOp("redo_clustering_write",
             [&] { _innerClusteringAgent->reDoInnerClusteringInMemory(threshold); });
}

void FingerprintStore::reclusterBins(const std::vector<int>& popcounts) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_innerClusteringAgent == nullptr) {
        throw std::runtime_error("Re-clustering needs a store opened in mode \"a\"");
    }
    for (int p : popcounts) {
        if (!std::binary_search(_popCountBins.begin(), _popCountBins.end(), p)) {
            throw std::invalid_argument("No popcount bin " + std::to_string(p) + " in the file");
        }
    }
    _innerClusteringAgent->performInnerClusteringAfterUpdate(
        std::set<int>(popcounts.begin(), popcounts.end()));
}

// ---------------------------------------------------------------------------
// Identifier index

std::string FingerprintStore::_smilesOf(const std::string& id) {
    // Found or not by the index alone: a molecule without set bits (popcount 0) has SMILES too.
    std::vector<unsigned long> rows;
    // In a writable store the first lookup saves the identifier index.
    if (!_writable()) {
        rows = _molDataTable->getIndexOfMolDataFromID(id);
    } else {
        _writeOp("get_smiles_for_id", [&] { rows = _molDataTable->getIndexOfMolDataFromID(id); });
    }
    if (rows.size() != 1) return std::string();
    TMolData record;
    std::memset(&record, 0, sizeof(record));
    if (_molDataTable->readRecords(rows[0], 1, &record) < 0) {
        throw std::runtime_error("Failed to read the record of molecule id '" + id + "'");
    }
    const std::string stored(record.id, strnlen(record.id, sizeof(record.id)));
    if (stored != id) {
        qelvarn::verify::damaged(_filename, MolDataTable::mol_id_index_table_name,
                                 "maps '" + id + "' to row " + std::to_string(rows[0]) +
                                     ", which holds '" + stored + "'");
    }
    return std::string(record.smiles, strnlen(record.smiles, sizeof(record.smiles)));
}

std::string FingerprintStore::getSmilesFromID(std::string id) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    auto attached = _reattach();
    return _smilesOf(id);
}

std::vector<std::string> FingerprintStore::getSmilesForIds(const std::vector<std::string>& ids) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    auto attached = _reattach();
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(_smilesOf(id));
    return out;
}

void FingerprintStore::buildMolIdToIndexMap() {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    auto attached = _reattach();
    if (!_writable()) {
        _molDataTable->buildMolIdToIndexMap();
    } else {
        _writeOp("build_mol_id_to_index_map", [&] { _molDataTable->buildMolIdToIndexMap(); });
    }
}

void FingerprintStore::buildMolIdIndexTable() { buildMolIdToIndexMap(); }

// ---------------------------------------------------------------------------
// Loading for searches

namespace {

std::runtime_error inconsistency(const std::string& name) {
    return std::runtime_error("The following path in h5 file does not exist: " + name +
                              "!\n  There are inconsistencies in h5 file. Please rebuild the file!");
}

uint64_t* readWholeWordDataset(H5::Group* group, const std::string& name, uint64_t words,
                               const std::string& file, const std::string& object) {
    uint64_t* block = static_cast<uint64_t*>(std::malloc(std::max<uint64_t>(words, 1) * 8));
    if (block == nullptr) throw std::bad_alloc();
    try {
        qelvarn::Hid dset = qelvarn::ownDataset(H5Dopen2(group->getId(), name.c_str(), H5P_DEFAULT),
                                                "H5Dopen2");
        qelvarn::verify::readWords(dset.get(), 0, words, block, file, object);
    } catch (...) {
        std::free(block);
        throw;
    }
    return block;
}

qelvarn::verify::Geometry geometryOf(const FingerprintStore& store) {
    qelvarn::verify::Geometry g;
    g.molIdMaxLength = store._molIdMaxLength;
    g.fpSize = static_cast<long long>(store._fpSize);
    g.CFPSize = static_cast<long long>(store._CFPSize);
    g.molIdOffset = static_cast<long long>(store._molIdOffset);
    g.CFPPopCountIndex = static_cast<long long>(store._CFPPopCountIndex);
    return g;
}

}  // namespace

void FingerprintStore::loadDataInMemory(bool onlyClusterFPs) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_detached) return;  // loaded already, by the engine
    if (_file_mode == "r") _populateDataInMemory(onlyClusterFPs);
}

bool FingerprintStore::_populateDataInMemory(bool onlyClusterFPs) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (!_root_group->nameExists(_popCountBinsGroupName)) throw inconsistency(_popCountBinsGroupName);
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    freeMemory();
    const size_t nbins = _popCountBins.size();
    _fp_inner_clusters_by_popcount = static_cast<utils::dt_inner_clusters_fingerprints*>(
        std::calloc(std::max<size_t>(nbins, 1), sizeof(utils::dt_inner_clusters_fingerprints)));
    if (_fp_inner_clusters_by_popcount == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < nbins; ++i) {
        const int p = _popCountBins[i];
        if (!binsGroup->nameExists(_getPopCountGroupName(p))) throw inconsistency(_getPopCountGroupName(p));
        _populateClustersInMemory(p, &_fp_inner_clusters_by_popcount[i], onlyClusterFPs);
    }
    return true;
}

void FingerprintStore::_populateClustersInMemory(
    int popCount, utils::dt_inner_clusters_fingerprints* record, bool onlyClusterFPs) {
    namespace v = qelvarn::verify;
    std::unique_ptr<H5::Group> binsGroup(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    const std::string binName = _getPopCountGroupName(popCount);
    std::unique_ptr<H5::Group> binGroup(utils::createOrOpenGroup(binsGroup.get(), binName));
    *record = utils::dt_inner_clusters_fingerprints{popCount, 0, nullptr, 0, nullptr};
    const v::Geometry g = geometryOf(*this);
    // Searches walk member blocks by the offsets in the rows and score members
    // by their popcount words: neither is trusted before it is checked.
    const std::optional<v::ClustersLayout> layout =
        v::checkClustersLayout(binGroup->getId(), _filename, binName, g);
    if (!layout) return;
    std::unique_ptr<H5::Group> clusters(utils::createOrOpenGroup(binGroup.get(), _clustersGroupName));
    const std::string path = std::string(_popCountBinsGroupName) + "/" + binName + "/" + _clustersGroupName + "/";
    utils::dt_inner_clusters_fingerprints loaded{popCount, 0, nullptr, 0, nullptr};
    try {
        loaded.num_clusters = layout->clusters;
        loaded.clusterFp = readWholeWordDataset(clusters.get(), _clustersFPGroupName,
                                                layout->clusters * _CFPSize, _filename,
                                                path + _clustersFPGroupName);
        v::checkClusterRows(loaded.clusterFp, layout->clusters, layout->memberWords, g, _filename,
                            path + _clustersFPGroupName);
        loaded.num_fps = layout->memberWords / _CFPSize;
        if (!onlyClusterFPs) {
            loaded.fp = readWholeWordDataset(clusters.get(), _fpArrayInClusterGroupName,
                                             layout->memberWords, _filename,
                                             path + _fpArrayInClusterGroupName);
            v::checkMembers(loaded.fp, loaded.num_fps, popCount, g, loaded.clusterFp,
                            loaded.num_clusters, 0, _filename, path + _fpArrayInClusterGroupName);
        }
    } catch (...) {
        utils::free_dt_inner_clusters_fingerprints(loaded);
        throw;
    }
    *record = loaded;
}

void FingerprintStore::initH5GroupsMappingForPopCountBins() {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    if (_popCountBinsGroup != nullptr) return;  // already mapped
    _popCountBinsGroup.reset(utils::createOrOpenGroup(_root_group, _popCountBinsGroupName));
    for (int p : _popCountBins) {
        const std::string name = _getPopCountGroupName(p);
        if (!_popCountBinsGroup->nameExists(name)) throw inconsistency(name);
        H5::Group* bin = utils::createOrOpenGroup(_popCountBinsGroup.get(), name);
        _popCountToGroupMap[p].reset(bin);
        if (bin->nameExists(_clustersGroupName)) {
            H5::Group* clusters = utils::createOrOpenGroup(bin, _clustersGroupName);
            _popCountToClustersGroupMap[p].reset(clusters);
            if (clusters->nameExists(_fpArrayInClusterGroupName)) {
                // Without a chunk cache HDF5 reads just the selected words of an
                // uncompressed chunk; with one it fetches the whole 1000-array
                // chunk to return one cluster.
                // A checksummed chunk is read and verified whole whatever part
                // is asked for: keeping the last one spares the next cluster,
                // which mostly lies in the same chunk, a second read.
                const bool checksummed =
                    clusters->openDataSet(_fpArrayInClusterGroupName).getCreatePlist().getNfilters() > 0;
                H5::DSetAccPropList dapl;
                dapl.setChunkCache(H5D_CHUNK_CACHE_NSLOTS_DEFAULT,
                                   checksummed ? _CFPSize * 8 * qelvarn::limits::kFpsPerClusterChunk : 0,
                                   1.0);
                _popCountToMembersDatasetMap[p] =
                    clusters->openDataSet(_fpArrayInClusterGroupName, dapl);
            }
        }
    }
}

uint64_t* FingerprintStore::getFPsForCluster(int popCount, uint64_t fpStartIndex,
                                             uint64_t fpEndIndex) {
    auto lock = utils::lockHdf5();
    _ensureOpen();
    auto it = _popCountToMembersDatasetMap.find(popCount);
    if (it == _popCountToMembersDatasetMap.end()) {
        throw std::runtime_error("No cluster members are mapped for popcount " +
                                 std::to_string(popCount));
    }
    const hsize_t count = fpEndIndex - fpStartIndex;
    uint64_t* block = static_cast<uint64_t*>(std::malloc(std::max<hsize_t>(count, 1) * 8));
    if (block == nullptr) throw std::bad_alloc();
    if (count == 0) return block;
    try {
        const std::string object = std::string(_popCountBinsGroupName) + "/" +
                                   _getPopCountGroupName(popCount) + "/" + _clustersGroupName +
                                   "/" + _fpArrayInClusterGroupName;
        // Disk mode checks each block as it arrives, against the rows loaded at open.
        const utils::dt_inner_clusters_fingerprints* record = nullptr;
        auto bin = std::lower_bound(_popCountBins.begin(), _popCountBins.end(), popCount);
        if (_fp_inner_clusters_by_popcount != nullptr && bin != _popCountBins.end() && *bin == popCount) {
            record = &_fp_inner_clusters_by_popcount[bin - _popCountBins.begin()];
        }
        if (record == nullptr || record->clusterFp == nullptr || fpEndIndex > record->num_fps * _CFPSize ||
            fpStartIndex > fpEndIndex || fpStartIndex % _CFPSize != 0 || count % _CFPSize != 0) {
            throw std::runtime_error("Cluster block [" + std::to_string(fpStartIndex) + ", " +
                                     std::to_string(fpEndIndex) + ") of popcount " +
                                     std::to_string(popCount) + " is not loaded");
        }
        qelvarn::verify::readWords(it->second.getId(), fpStartIndex, count, block, _filename, object);
        qelvarn::verify::checkMembers(block, count / _CFPSize, popCount, geometryOf(*this),
                                      record->clusterFp, record->num_clusters, fpStartIndex,
                                      _filename, object);
    } catch (...) {
        std::free(block);
        throw;
    }
    return block;
}

void FingerprintStore::freeMemory() {
    if (_fp_inner_clusters_by_popcount == nullptr) return;
    for (size_t i = 0; i < _popCountBins.size(); ++i) {
        utils::free_dt_inner_clusters_fingerprints(_fp_inner_clusters_by_popcount[i]);
    }
    std::free(_fp_inner_clusters_by_popcount);
    _fp_inner_clusters_by_popcount = nullptr;
}
