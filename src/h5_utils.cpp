#include "h5_utils.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "names.h"
#include "messages.h"
#include "word_chunks.h"

using qelvarn::h5check;
using qelvarn::Hid;

namespace utils {

namespace {

const hsize_t kMaxFpsPerChunk = 128;
const hsize_t kMinFpsPerChunk = 16;
// Deflate's fastest level: every append deflates its new chunks (and the last
// chunk of each bin again), and the slower levels cost 1.5x to 2x the time for a
// fifth less size. Reading is as fast at any level.
const unsigned kDeflateLevel = 1;

// Creation properties of a new word dataset. Chunks follow the data rather
// than taking 1000 stored arrays however small a bin is.
// - A bin's fingerprints and its cluster fingerprints are read whole (when a
//   bin is clustered or updated, when an engine opens); they grow by appends,
//   so their chunks are a power of two of 16 to 128 arrays. Every append
//   decodes and compresses again the bin's last, partial chunk, so larger
//   chunks made a build of many batches spend its time in deflate, and they
//   compress no better.
// - The members are read a cluster at a time by disk-mode searches, so their
//   chunks stay small (kFpsPerMemberChunk arrays): a chunk is decoded and
//   verified whole to read any word of it. They are written whole each time a
//   bin is clustered (after every append); word_chunks.h codes them on every
//   core with libdeflate, which makes that deflate cheaper than writing them
//   uncompressed three times the bytes.
// All are shuffled (to gather the mostly zero bytes of sparse fingerprints)
// and deflated, and every chunk carries a Fletcher32 checksum: a damaged chunk
// fails its read instead of being trusted.
Hid wordDatasetProperties(const std::string& setName, hsize_t size, hsize_t CFPSize) {
    const hsize_t arrays = std::max<hsize_t>(1, CFPSize > 0 ? (size + CFPSize - 1) / CFPSize : 0);
    const bool members = setName == qelvarn::names::kMembers;
    hsize_t perChunk = kMinFpsPerChunk;
    if (members) {
        perChunk = std::min<hsize_t>(arrays, qelvarn::limits::kFpsPerMemberChunk);
    } else {
        while (perChunk < arrays && perChunk < kMaxFpsPerChunk) perChunk *= 2;
        perChunk = std::min(perChunk, kMaxFpsPerChunk);
    }
    hsize_t chunk = std::max<hsize_t>(1, CFPSize * perChunk);
    Hid plist = qelvarn::ownPlist(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate");
    h5check(H5Pset_chunk(plist.get(), 1, &chunk), "H5Pset_chunk");
    h5check(H5Pset_shuffle(plist.get()), "H5Pset_shuffle");
    h5check(H5Pset_deflate(plist.get(), kDeflateLevel), "H5Pset_deflate");
    h5check(H5Pset_fletcher32(plist.get()), "H5Pset_fletcher32");
    return plist;
}

template <typename T>
hid_t nativeTypeOf();
template <>
hid_t nativeTypeOf<int>() {
    return H5T_NATIVE_INT;
}
template <>
hid_t nativeTypeOf<float>() {
    return H5T_NATIVE_FLOAT;
}
template <>
hid_t nativeTypeOf<unsigned long>() {
    return H5T_NATIVE_ULONG;
}

// Delete the link `name`; when HDF5 refuses, move it aside under a random
// name so that the caller can create a fresh object under `name`.
void unlinkOrMoveAside(hid_t group, const std::string& name, const std::string& suffix) {
    if (!linkExists(group, name)) return;
    if (H5Ldelete(group, name.c_str(), H5P_DEFAULT) >= 0) return;
    H5Eclear2(H5E_DEFAULT);
    qelvarn::messages::err("Failed to unlink ", name, ". moving it to new random location.");
    const std::string aside = name + suffix + randomString(8);
    h5check(H5Lmove(group, name.c_str(), group, aside.c_str(), H5P_DEFAULT, H5P_DEFAULT),
            "H5Lmove");
}

Hid openDataset(hid_t group, const std::string& name) {
    return qelvarn::ownDataset(H5Dopen2(group, name.c_str(), H5P_DEFAULT), "H5Dopen2");
}

// A scalar or 1-D dataspace's element count.
hsize_t lengthOf(hid_t dset) {
    Hid space = qelvarn::ownSpace(H5Dget_space(dset), "H5Dget_space");
    const hssize_t n = H5Sget_simple_extent_npoints(space.get());
    if (n < 0) qelvarn::throwH5Error("H5Sget_simple_extent_npoints");
    return static_cast<hsize_t>(n);
}

Hid newWordDataset(hid_t group, const std::string& setName, hsize_t size, hsize_t CFPSize,
                   bool undefinedFill) {
    const hsize_t maxdims = H5S_UNLIMITED;
    Hid space = qelvarn::ownSpace(H5Screate_simple(1, &size, &maxdims), "H5Screate_simple");
    Hid plist = wordDatasetProperties(setName, size, CFPSize);
    // No fill value: every word is written by the caller afterwards.
    if (undefinedFill) {
        h5check(H5Pset_fill_value(plist.get(), H5T_NATIVE_UINT64, nullptr), "H5Pset_fill_value");
    }
    return qelvarn::ownDataset(H5Dcreate2(group, setName.c_str(), H5T_NATIVE_UINT64, space.get(),
                                          H5P_DEFAULT, plist.get(), H5P_DEFAULT),
                               "H5Dcreate2");
}

// One contiguous run of words between the caller's buffer and a word dataset.
// Native words both ways: our datasets already are, and a foreign width could
// otherwise overrun the caller's buffer.
// `in` is written to the file when given, else the words are read into `out`.
// A dataset whose filters we code moves whole chunks (word_chunks.h) unless
// `viaHdf5` asks for HDF5's own path (many small accesses through its cache).
void transferWords(hid_t dset, hsize_t index, hsize_t count, const uint64_t* in, uint64_t* out,
                   bool viaHdf5 = false) {
    if (count == 0) return;
    if (!viaHdf5) {
        if (const std::optional<qelvarn::chunks::WordCodec> codec = qelvarn::chunks::probe(dset)) {
            if (in != nullptr) {
                qelvarn::chunks::writeWords(dset, *codec, index, count, in);
            } else {
                qelvarn::chunks::readWords(dset, *codec, index, count, out);
            }
            return;
        }
    }
    Hid fspace = qelvarn::ownSpace(H5Dget_space(dset), "H5Dget_space");
    h5check(H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, &index, nullptr, &count, nullptr),
            "H5Sselect_hyperslab");
    Hid mspace = qelvarn::ownSpace(H5Screate_simple(1, &count, nullptr), "H5Screate_simple");
    if (in != nullptr) {
        h5check(H5Dwrite(dset, H5T_NATIVE_UINT64, mspace.get(), fspace.get(), H5P_DEFAULT, in),
                "H5Dwrite");
    } else {
        h5check(H5Dread(dset, H5T_NATIVE_UINT64, mspace.get(), fspace.get(), H5P_DEFAULT, out),
                "H5Dread");
    }
}

}  // namespace

bool linkExists(hid_t loc, const std::string& name) {
    return h5check(H5Lexists(loc, name.c_str(), H5P_DEFAULT), "H5Lexists") > 0;
}

bool attrExists(hid_t loc, const std::string& name) {
    return h5check(H5Aexists(loc, name.c_str()), "H5Aexists") > 0;
}

Hid createOrOpenGroup(hid_t parentGroup, const std::string& name) {
    if (linkExists(parentGroup, name)) {
        return qelvarn::ownGroup(H5Gopen2(parentGroup, name.c_str(), H5P_DEFAULT), "H5Gopen2");
    }
    return qelvarn::ownGroup(
        H5Gcreate2(parentGroup, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
        "H5Gcreate2");
}

Hid removeAndOpenGroup(hid_t parentGroup, const std::string& name) {
    unlinkOrMoveAside(parentGroup, name, "_toBeRemove_");
    return qelvarn::ownGroup(
        H5Gcreate2(parentGroup, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
        "H5Gcreate2");
}

void addDataSetToH5(hid_t group, const std::string& setName, hid_t dtype, const void* data,
                    hsize_t length) {
    unlinkOrMoveAside(group, setName, "_toBeRemove_-");
    Hid space = qelvarn::ownSpace(H5Screate_simple(1, &length, nullptr), "H5Screate_simple");
    Hid ds = qelvarn::ownDataset(H5Dcreate2(group, setName.c_str(), dtype, space.get(),
                                            H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                                 "H5Dcreate2");
    if (length > 0) {
        h5check(H5Dwrite(ds.get(), dtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "H5Dwrite");
    }
    ds.close("H5Dclose");
}

void createEmptyFpDataset(hid_t group, const std::string& setName, hsize_t size, hsize_t CFPSize) {
    if (linkExists(group, setName)) return;
    newWordDataset(group, setName, size, CFPSize, true).close("H5Dclose");
}

void appendFingerPrintDatasetToH5(hid_t group, const std::string& setName, const uint64_t* cfp,
                                  hsize_t size, hsize_t CFPSize) {
    if (!linkExists(group, setName)) {
        Hid ds = newWordDataset(group, setName, size, CFPSize, false);
        transferWords(ds.get(), 0, size, cfp, nullptr);
        ds.close("H5Dclose");
        return;
    }
    Hid ds = openDataset(group, setName);
    if (size == 0) return;
    const hsize_t oldLength = lengthOf(ds.get());
    const hsize_t newLength = oldLength + size;
    h5check(H5Dset_extent(ds.get(), &newLength), "H5Dset_extent");
    transferWords(ds.get(), oldLength, size, cfp, nullptr);
    ds.close("H5Dclose");
}

hsize_t sizeOfFingerPrintDatasetInH5(hid_t group, const std::string& setName) {
    if (!linkExists(group, setName)) return 0;
    return lengthOf(openDataset(group, setName).get());
}

bool getFingerprintFromIndex(hid_t group, const std::string& setName, hsize_t index,
                             hsize_t count, uint64_t* cfp) {
    if (!linkExists(group, setName)) return false;
    transferWords(openDataset(group, setName).get(), index, count, nullptr, cfp);
    return true;
}

bool updateFingerprintAtIndex(hid_t group, const std::string& setName, hsize_t index,
                              hsize_t count, const uint64_t* cfp) {
    if (!linkExists(group, setName)) return false;
    Hid ds = openDataset(group, setName);
    transferWords(ds.get(), index, count, cfp, nullptr);
    ds.close("H5Dclose");
    return true;
}

bool accessArraysAt(hid_t group, const std::string& setName, const std::vector<hsize_t>& at,
                    hsize_t count, uint64_t* words, bool write) {
    if (!linkExists(group, setName)) return false;
    // A cache of several chunks: a chunk stays while the arrays in it are visited.
    Hid dapl = qelvarn::ownPlist(H5Pcreate(H5P_DATASET_ACCESS), "H5Pcreate");
    h5check(H5Pset_chunk_cache(dapl.get(), 521, 16u << 20, 1.0), "H5Pset_chunk_cache");
    Hid ds = qelvarn::ownDataset(H5Dopen2(group, setName.c_str(), dapl.get()), "H5Dopen2");
    std::vector<size_t> order(at.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return at[a] < at[b]; });
    for (size_t k : order) {
        uint64_t* array = words + k * count;
        transferWords(ds.get(), at[k], count, write ? array : nullptr, write ? nullptr : array,
                      true);
    }
    ds.close("H5Dclose");
    return true;
}

void set_string_attribute(hid_t group, const std::string& name, const std::string& value) {
    if (attrExists(group, name)) h5check(H5Adelete(group, name.c_str()), "H5Adelete");
    Hid type = qelvarn::ownType(H5Tcopy(H5T_C_S1), "H5Tcopy");
    h5check(H5Tset_size(type.get(), H5T_VARIABLE), "H5Tset_size");
    Hid space = qelvarn::ownSpace(H5Screate(H5S_SCALAR), "H5Screate");
    Hid attr = qelvarn::ownAttr(
        H5Acreate2(group, name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
        "H5Acreate2");
    const char* text = value.c_str();
    h5check(H5Awrite(attr.get(), type.get(), &text), "H5Awrite");
    attr.close("H5Aclose");
}

std::optional<std::string> get_string_attribute(hid_t group, const std::string& name) {
    if (!attrExists(group, name)) return std::nullopt;
    Hid attr = qelvarn::ownAttr(H5Aopen(group, name.c_str(), H5P_DEFAULT), "H5Aopen");
    // Read with the attribute's own string type, fixed or variable length.
    Hid type = qelvarn::ownType(H5Aget_type(attr.get()), "H5Aget_type");
    if (H5Tget_class(type.get()) != H5T_STRING) {
        throw qelvarn::H5Error("attribute '" + name + "' is not a string", "");
    }
    if (h5check(H5Tis_variable_str(type.get()), "H5Tis_variable_str") > 0) {
        char* text = nullptr;
        h5check(H5Aread(attr.get(), type.get(), &text), "H5Aread");
        std::string value = text != nullptr ? std::string(text) : std::string();
        H5free_memory(text);
        return value;
    }
    const size_t size = H5Tget_size(type.get());
    if (size == 0) qelvarn::throwH5Error("H5Tget_size");
    std::string buffer(size, '\0');
    h5check(H5Aread(attr.get(), type.get(), buffer.data()), "H5Aread");
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

template <typename T>
void set_scaler_attribute(hid_t group, const std::string& name, hid_t dtype, T value) {
    if (attrExists(group, name)) h5check(H5Adelete(group, name.c_str()), "H5Adelete");
    Hid space = qelvarn::ownSpace(H5Screate(H5S_SCALAR), "H5Screate");
    Hid attr = qelvarn::ownAttr(
        H5Acreate2(group, name.c_str(), dtype, space.get(), H5P_DEFAULT, H5P_DEFAULT),
        "H5Acreate2");
    h5check(H5Awrite(attr.get(), dtype, &value), "H5Awrite");
    attr.close("H5Aclose");
}

template <typename T>
std::optional<T> get_scaler_attribute(hid_t group, const std::string& name) {
    if (!attrExists(group, name)) return std::nullopt;
    Hid attr = qelvarn::ownAttr(H5Aopen(group, name.c_str(), H5P_DEFAULT), "H5Aopen");
    Hid space = qelvarn::ownSpace(H5Aget_space(attr.get()), "H5Aget_space");
    // Attributes of this system are scalars of exactly T's native type, so the
    // read copies them unchanged; anything else is converted into a T rather
    // than written past it, and a list of values is refused.
    if (H5Sget_simple_extent_npoints(space.get()) != 1) {
        throw qelvarn::H5Error("attribute '" + name + "' is not a single value", "");
    }
    T value{};
    h5check(H5Aread(attr.get(), nativeTypeOf<T>(), &value), "H5Aread");
    return value;
}

template <typename T>
bool readDataSetFromH5(hid_t group, const std::string& setName, std::vector<T>& output) {
    if (!linkExists(group, setName)) return false;
    Hid ds = openDataset(group, setName);
    output.resize(static_cast<size_t>(lengthOf(ds.get())));
    if constexpr (sizeof(T) == 8 && std::is_integral_v<T>) {
        if (!output.empty()) {
            if (const auto codec = qelvarn::chunks::probe(ds.get())) {
                qelvarn::chunks::readWords(ds.get(), *codec, 0, output.size(),
                                           reinterpret_cast<uint64_t*>(output.data()));
                return true;
            }
        }
    }
    if (!output.empty()) {
        h5check(H5Dread(ds.get(), nativeTypeOf<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, output.data()),
                "H5Dread");
    }
    return true;
}

template void set_scaler_attribute<int>(hid_t, const std::string&, hid_t, int);
template void set_scaler_attribute<float>(hid_t, const std::string&, hid_t, float);
template void set_scaler_attribute<unsigned long>(hid_t, const std::string&, hid_t,
                                                  unsigned long);
template std::optional<int> get_scaler_attribute<int>(hid_t, const std::string&);
template std::optional<float> get_scaler_attribute<float>(hid_t, const std::string&);
template std::optional<unsigned long> get_scaler_attribute<unsigned long>(hid_t,
                                                                          const std::string&);
template bool readDataSetFromH5<int>(hid_t, const std::string&, std::vector<int>&);
template bool readDataSetFromH5<unsigned long>(hid_t, const std::string&,
                                               std::vector<unsigned long>&);

std::string randomString(size_t length) {
    static const char alphabet[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string s(length, '0');
    for (size_t i = 0; i < length; ++i) s[i] = alphabet[std::rand() % 62];
    return s;
}

}  // namespace utils
