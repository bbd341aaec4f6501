#include "h5_utils.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "names.h"

namespace utils {

namespace {

const hsize_t kFpsPerChunk = 1000;
const hsize_t kMinFpsPerChunk = 16;
const int kDeflateLevel = 4;

// Creation properties of a new word dataset. Chunks follow the data rather
// than taking 1000 stored arrays however small a bin is. Datasets that no
// search reads per query (a bin's fingerprints, read when it is clustered or
// updated, and its cluster fingerprints, read whole when a search engine
// opens) are compressed, with byte shuffling to gather the mostly zero bytes
// of sparse fingerprints; they grow by appends, so their chunks are a power of
// two of at least 16 arrays. The others are written at their full size when a
// bin is clustered, so their chunks split that size evenly, at most 1000
// arrays each, and no allocated word is unused.
H5::DSetCreatPropList wordDatasetProperties(const std::string& setName, hsize_t size,
                                            hsize_t CFPSize) {
    const hsize_t arrays = std::max<hsize_t>(1, CFPSize > 0 ? (size + CFPSize - 1) / CFPSize : 0);
    const bool compressed =
        setName == qelvarn::names::kCfpData || setName == qelvarn::names::kClusterFP;
    hsize_t perChunk = kMinFpsPerChunk;
    if (compressed) {
        while (perChunk < arrays && perChunk < kFpsPerChunk) perChunk *= 2;
        perChunk = std::min(perChunk, kFpsPerChunk);
    } else {
        const hsize_t chunks = (arrays + kFpsPerChunk - 1) / kFpsPerChunk;
        perChunk = (arrays + chunks - 1) / chunks;
    }
    hsize_t chunk = std::max<hsize_t>(1, CFPSize * perChunk);
    H5::DSetCreatPropList plist;
    plist.setChunk(1, &chunk);
    if (compressed) {
        plist.setShuffle();
        plist.setDeflate(kDeflateLevel);
    }
    // A checksum per chunk: a damaged chunk fails its read instead of being trusted.
    plist.setFletcher32();
    return plist;
}

template <typename T>
H5::PredType nativeTypeOf();
template <>
H5::PredType nativeTypeOf<int>() {
    return H5::PredType::NATIVE_INT;
}
template <>
H5::PredType nativeTypeOf<float>() {
    return H5::PredType::NATIVE_FLOAT;
}
template <>
H5::PredType nativeTypeOf<unsigned long>() {
    return H5::PredType::NATIVE_ULONG;
}

// Delete the link `name`; when HDF5 refuses, move it aside under a random
// name so that the caller can create a fresh object under `name`.
void unlinkOrMoveAside(H5::Group* group, const std::string& name, const std::string& suffix) {
    if (!group->nameExists(name)) return;
    try {
        group->unlink(name);
    } catch (const H5::GroupIException&) {
        std::cerr << "Failed to unlink " << name << ". moving it to new random location."
                  << std::endl;
        group->moveLink(name, name + suffix + randomString(8));
    }
}

void selectWords(H5::DataSpace& space, hsize_t start, hsize_t count) {
    space.selectHyperslab(H5S_SELECT_SET, &count, &start);
}

}  // namespace

std::unique_lock<std::recursive_mutex> lockHdf5() {
    static std::recursive_mutex mutex;
    // HDF5 keeps freed blocks on free lists without bound by default; a scan
    // of a compressed table then holds a copy of every chunk it inflated.
    static const bool limited = H5set_free_list_limits(16 << 20, 4 << 20, 16 << 20, 4 << 20,
                                                       16 << 20, 4 << 20) >= 0;
    (void)limited;
    return std::unique_lock<std::recursive_mutex>(mutex);
}

H5::Group* createOrOpenGroup(H5::Group* parentGroup, const std::string& name) {
    if (parentGroup->nameExists(name)) return new H5::Group(parentGroup->openGroup(name));
    return new H5::Group(parentGroup->createGroup(name));
}

H5::Group* removeAndOpenGroup(H5::Group* parentGroup, const std::string& name) {
    unlinkOrMoveAside(parentGroup, name, "_toBeRemove_");
    return new H5::Group(parentGroup->createGroup(name));
}

void addDataSetToH5(H5::Group* group, std::string setName, H5::PredType dtype, const void* data,
                    std::vector<unsigned long> dims) {
    unlinkOrMoveAside(group, setName, "_toBeRemove_-");
    hsize_t len = dims.empty() ? 0 : static_cast<hsize_t>(dims[0]);
    H5::DataSpace space(1, &len);
    H5::DataSet ds = group->createDataSet(setName, dtype, space);
    if (len > 0) ds.write(data, dtype);
}

void createEmptyFpDataset(H5::Group* group, std::string setName, hsize_t size, hsize_t CFPSize) {
    if (group->nameExists(setName)) return;
    hsize_t maxdims = H5S_UNLIMITED;
    H5::DataSpace space(1, &size, &maxdims);
    H5::DSetCreatPropList plist = wordDatasetProperties(setName, size, CFPSize);
    // No fill value: every word is written by the caller afterwards.
    plist.setFillValue(H5::PredType::NATIVE_UINT64, nullptr);
    group->createDataSet(setName, H5::PredType::NATIVE_UINT64, space, plist);
}

void appendFingerPrintDatasetToH5(H5::Group* group, std::string setName, uint64_t* cfp,
                                  hsize_t size, hsize_t CFPSize) {
    if (!group->nameExists(setName)) {
        hsize_t maxdims = H5S_UNLIMITED;
        H5::DataSpace space(1, &size, &maxdims);
        H5::DSetCreatPropList plist = wordDatasetProperties(setName, size, CFPSize);
        H5::DataSet ds = group->createDataSet(setName, H5::PredType::NATIVE_UINT64, space, plist);
        if (size > 0) ds.write(cfp, H5::PredType::NATIVE_UINT64);
        return;
    }
    H5::DataSet ds = group->openDataSet(setName);
    hsize_t old_len = 0;
    ds.getSpace().getSimpleExtentDims(&old_len);
    if (size == 0) return;
    hsize_t new_len = old_len + size;
    ds.extend(&new_len);
    H5::DataSpace fspace = ds.getSpace();
    selectWords(fspace, old_len, size);
    H5::DataSpace mspace(1, &size);
    ds.write(cfp, H5::PredType::NATIVE_UINT64, mspace, fspace);
}

hsize_t sizeOfFingerPrintDatasetInH5(H5::Group* group, std::string setName) {
    if (!group->nameExists(setName)) return 0;
    H5::DataSet ds = group->openDataSet(setName);
    return static_cast<hsize_t>(ds.getSpace().getSimpleExtentNpoints());
}

namespace {

// One contiguous run of words between the caller's buffer and a word dataset.
bool transferWords(H5::Group* group, const std::string& setName, hsize_t index, hsize_t count,
                   uint64_t* cfp, bool write) {
    if (!group->nameExists(setName)) return false;
    if (count == 0) return true;
    H5::DataSet ds = group->openDataSet(setName);
    H5::DataSpace fspace = ds.getSpace();
    selectWords(fspace, index, count);
    H5::DataSpace mspace(1, &count);
    // Native words both ways: our datasets already are, and a foreign width
    // could otherwise overrun the caller's buffer.
    if (write) ds.write(cfp, H5::PredType::NATIVE_UINT64, mspace, fspace);
    else ds.read(cfp, H5::PredType::NATIVE_UINT64, mspace, fspace);
    return true;
}

}  // namespace

bool getFingerprintFromIndex(H5::Group* group, std::string setName, hsize_t index,
                             hsize_t CFPSize, uint64_t* cfp) {
    return transferWords(group, setName, index, CFPSize, cfp, false);
}

bool updateFingerprintAtIndex(H5::Group* group, std::string setName, hsize_t index,
                              hsize_t CFPSize, uint64_t* cfp) {
    return transferWords(group, setName, index, CFPSize, cfp, true);
}

bool set_string_attribute(H5::Group* group, std::string name, std::string value) {
    if (group->attrExists(name)) group->removeAttr(name);
    H5::StrType st(H5::PredType::C_S1, H5T_VARIABLE);
    H5::Attribute attr = group->createAttribute(name, st, H5::DataSpace(H5S_SCALAR));
    attr.write(st, value);
    return true;
}

std::string get_string_attribute(H5::Group* group, std::string name) {
    if (!group->attrExists(name)) return "not-found";
    H5::Attribute attr = group->openAttribute(name);
    std::string value;
    attr.read(attr.getStrType(), value);
    return value;
}

template <typename T>
bool set_scaler_attribute(H5::Group* group, const std::string& name, H5::PredType dtype, T value) {
    if (group->attrExists(name)) group->removeAttr(name);
    H5::Attribute attr = group->createAttribute(name, dtype, H5::DataSpace(H5S_SCALAR));
    attr.write(dtype, &value);
    return true;
}

template <typename T>
T get_scaler_attribute(H5::Group* group, const std::string& name) {
    T value{};
    if (!group->attrExists(name)) return value;
    H5::Attribute attr = group->openAttribute(name);
    // Attributes of this system are scalars of exactly T's native type, so the
    // read copies them unchanged; anything else is converted into a T rather
    // than written past it.
    if (attr.getSpace().getSimpleExtentNpoints() != 1) return value;
    attr.read(nativeTypeOf<T>(), &value);
    return value;
}

template <typename T>
bool readDataSetFromH5(H5::Group* group, std::string setName, H5::PredType /*dtype*/,
                       std::vector<T>& output) {
    if (!group->nameExists(setName)) return false;
    H5::DataSet ds = group->openDataSet(setName);
    hssize_t n = ds.getSpace().getSimpleExtentNpoints();
    output.resize(static_cast<size_t>(n));
    if (n > 0) ds.read(output.data(), nativeTypeOf<T>());
    return true;
}

template bool set_scaler_attribute<int>(H5::Group*, const std::string&, H5::PredType, int);
template bool set_scaler_attribute<float>(H5::Group*, const std::string&, H5::PredType, float);
template bool set_scaler_attribute<unsigned long>(H5::Group*, const std::string&, H5::PredType,
                                                  unsigned long);
template int get_scaler_attribute<int>(H5::Group*, const std::string&);
template float get_scaler_attribute<float>(H5::Group*, const std::string&);
template unsigned long get_scaler_attribute<unsigned long>(H5::Group*, const std::string&);
template bool readDataSetFromH5<int>(H5::Group*, std::string, H5::PredType, std::vector<int>&);
template bool readDataSetFromH5<unsigned long>(H5::Group*, std::string, H5::PredType,
                                               std::vector<unsigned long>&);

std::string randomString(size_t length) {
    static const char alphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s(length, '0');
    for (size_t i = 0; i < length; ++i) s[i] = alphabet[std::rand() % 62];
    return s;
}

}  // namespace utils
