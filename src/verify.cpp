/*
 * Checks that an HDF5 database has the expected structure and values. Every failure is thrown as a
 * DamagedFileError naming the file, the object and the reason, through damaged(). readLayout
 * validates the root attributes into a Layout. checkBinsLayout matches the popcount list against
 * the bin groups and totals their arrays; that total is the slots value that checkMoleculeTable
 * expects. checkClustersLayout sizes a bin's cluster datasets. checkClusterRows and checkMembers
 * then check words that readWords has read into memory. The anonymous-namespace helpers turn HDF5
 * lookup failures into "absent" or into damage reports, and they clear HDF5's error stack where
 * absence is a normal outcome.
 */
#include "verify.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "h5_error.h"
#include "names.h"
#include "word_chunks.h"

namespace qelvarn::verify {

namespace n = qelvarn::names;

namespace {

// A short alias used when building messages.
std::string str(uint64_t v) { return std::to_string(v); }

bool linkExists(hid_t loc, const char* name) {
    // An intermediate path that is not there reads as absent, not as an error.
    const htri_t e = H5Lexists(loc, name, H5P_DEFAULT);
    // A failed lookup leaves entries on HDF5's error stack, which are cleared so they do not show
    // up in a later report; failure and absence both read as false.
    if (e < 0) H5Eclear2(H5E_DEFAULT);
    return e > 0;
}

// Any failure to query the object gives H5O_TYPE_UNKNOWN, which callers then report as the wrong
// kind of object.
H5O_type_t objectType(hid_t loc, const char* name) {
    H5O_info_t info;
    if (H5Oget_info_by_name2(loc, name, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
        H5Eclear2(H5E_DEFAULT);
        return H5O_TYPE_UNKNOWN;
    }
    return info.type;
}

// Opens a child that must be an object of `type`.
Hid openChild(hid_t loc, const char* name, H5O_type_t type, const std::string& file,
              const std::string& object) {
    // Checking the link before the type lets a missing object and an object of the wrong kind get
    // different messages.
    if (!linkExists(loc, name)) damaged(file, object, "missing");
    if (objectType(loc, name) != type) {
        damaged(file, object, type == H5O_TYPE_GROUP ? "not a group" : "not a dataset");
    }
    hid_t id = type == H5O_TYPE_GROUP ? H5Gopen2(loc, name, H5P_DEFAULT)
                                      : H5Dopen2(loc, name, H5P_DEFAULT);
    if (id < 0) damaged(file, object, "cannot be opened (" + takeH5ErrorStack() + ")");
    // The handle is closed with the function that matches how it was opened.
    return Hid(id, type == H5O_TYPE_GROUP ? H5Gclose : H5Dclose);
}

// Rank-1 length of a dataset.
uint64_t length1(hid_t dset, const std::string& file, const std::string& object) {
    Hid space = ownSpace(H5Dget_space(dset), "H5Dget_space");
    const int rank = H5Sget_simple_extent_ndims(space.get());
    // The rank is checked first because the dimensions are read into a single hsize_t.
    if (rank != 1) damaged(file, object, "has rank " + std::to_string(rank) + ", expected 1");
    hsize_t dims = 0;
    h5check(H5Sget_simple_extent_dims(space.get(), &dims, nullptr), "H5Sget_simple_extent_dims");
    return dims;
}

// Scalar attribute of the class `cls`, opened; empty when absent.
Hid scalarAttribute(hid_t loc, const std::string& file, const std::string& object,
                    const char* name, H5T_class_t cls, const char* kind) {
    // A failed existence query is reported as damage, while a plain absence gives an empty Hid,
    // which callers turn into nullopt.
    const htri_t exists = H5Aexists(loc, name);
    if (exists < 0) damaged(file, object, "attributes cannot be read (" + takeH5ErrorStack() + ")");
    if (exists == 0) return Hid();
    hid_t a = H5Aopen(loc, name, H5P_DEFAULT);
    if (a < 0) {
        damaged(file, object + " attribute " + name, "cannot be opened (" + takeH5ErrorStack() + ")");
    }
    Hid attr(a, H5Aclose);
    Hid type = ownType(H5Aget_type(attr.get()), "H5Aget_type");
    Hid space = ownSpace(H5Aget_space(attr.get()), "H5Aget_space");
    // Class and element count are checked before any read, so H5Aread fills exactly one value into
    // the caller's variable.
    if (H5Tget_class(type.get()) != cls) {
        damaged(file, object + " attribute " + name, std::string("is not ") + kind);
    }
    if (H5Sget_simple_extent_npoints(space.get()) != 1) {
        damaged(file, object + " attribute " + name, "is not a single value");
    }
    return attr;
}

void readAttribute(const Hid& attr, hid_t memType, void* out, const std::string& file,
                   const std::string& what) {
    if (H5Aread(attr.get(), memType, out) < 0) {
        damaged(file, what, "cannot be read (" + takeH5ErrorStack() + ")");
    }
}

// Integer class of any width and sign.
void requireInteger(hid_t dset, const std::string& file, const std::string& object) {
    // Any integer width or sign passes, because callers read these datasets through HDF5's
    // conversion to a native type.
    Hid type = ownType(H5Dget_type(dset), "H5Dget_type");
    if (H5Tget_class(type.get()) != H5T_INTEGER) damaged(file, object, "does not hold integers");
}

// Unsigned 64-bit words, either byte order (HDF5 converts on reading).
// Whether a filter that shrinks data (not a checksum or a byte shuffle) is set.
bool isCompressed(hid_t dset) {
    Hid plist(H5Dget_create_plist(dset), H5Pclose);
    // Without a creation property list, the dataset is treated as uncompressed, which applies the
    // stricter size check in wordDatasetLength.
    if (!plist) {
        H5Eclear2(H5E_DEFAULT);
        return false;
    }
    const int n = H5Pget_nfilters(plist.get());
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0, config = 0;
        size_t nvalues = 0;
        const H5Z_filter_t f =
            H5Pget_filter2(plist.get(), static_cast<unsigned>(i), &flags, &nvalues, nullptr, 0,
                           nullptr, &config);
        // Any filter other than these two, including one HDF5 does not name, counts as shrinking
        // data; deflate, for example, returns true.
        if (f != H5Z_FILTER_FLETCHER32 && f != H5Z_FILTER_SHUFFLE) return true;
    }
    return false;
}

// The test requires the integer class, a size of 8 bytes and no sign; byte order is not tested.
void requireWords(hid_t dset, const std::string& file, const std::string& object) {
    Hid type = ownType(H5Dget_type(dset), "H5Dget_type");
    if (H5Tget_class(type.get()) != H5T_INTEGER || H5Tget_size(type.get()) != 8 ||
        H5Tget_sign(type.get()) != H5T_SGN_NONE) {
        damaged(file, object, "does not hold unsigned 64-bit words");
    }
}

// Each link name is appended in turn, and returning 0 lets the iteration go on.
herr_t collectName(hid_t, const char* name, const H5L_info_t*, void* data) {
    static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    return 0;
}

std::vector<std::string> childNames(hid_t group, const std::string& file,
                                    const std::string& object) {
    std::vector<std::string> names;
    // Names arrive in native order, which is fine here because the list is only searched for
    // membership.
    if (H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collectName, &names) < 0) {
        damaged(file, object, "its members cannot be listed (" + takeH5ErrorStack() + ")");
    }
    return names;
}

// Gives the object path under the root, for messages.
std::string binPath(const std::string& binName) {
    return std::string(n::kPopCountBins) + "/" + binName;
}

}  // namespace

// Every check reports through this function, and it never returns normally.
void damaged(const std::string& file, const std::string& object, const std::string& what) {
    throw DamagedFileError("database '" + file + "' is damaged: " + object + ": " + what);
}

std::optional<long long> intAttribute(hid_t loc, const std::string& file,
                                      const std::string& object, const char* name) {
    Hid attr = scalarAttribute(loc, file, object, name, H5T_INTEGER, "an integer");
    if (!attr) return std::nullopt;
    long long value = 0;
    // Integer attributes of any width are read through HDF5's conversion to long long.
    readAttribute(attr, H5T_NATIVE_LLONG, &value, file, object + " attribute " + name);
    return value;
}

std::optional<double> floatAttribute(hid_t loc, const std::string& file,
                                     const std::string& object, const char* name) {
    Hid attr = scalarAttribute(loc, file, object, name, H5T_FLOAT, "a number");
    if (!attr) return std::nullopt;
    double value = 0;
    readAttribute(attr, H5T_NATIVE_DOUBLE, &value, file, object + " attribute " + name);
    return value;
}

std::optional<std::string> stringAttribute(hid_t loc, const std::string& file,
                                           const std::string& object, const char* name) {
    Hid attr = scalarAttribute(loc, file, object, name, H5T_STRING, "a string");
    if (!attr) return std::nullopt;
    const std::string what = object + " attribute " + name;
    Hid type = ownType(H5Aget_type(attr.get()), "H5Aget_type");
    // For a variable-length string, HDF5 allocates the text; it is copied and then released, and a
    // null pointer reads as empty.
    if (H5Tis_variable_str(type.get()) > 0) {
        Hid mem = ownType(H5Tcopy(H5T_C_S1), "H5Tcopy");
        h5check(H5Tset_size(mem.get(), H5T_VARIABLE), "H5Tset_size");
        char* text = nullptr;
        readAttribute(attr, mem.get(), &text, file, what);
        std::string value = text != nullptr ? text : "";
        std::free(text);
        return value;
    }
    const size_t size = H5Tget_size(type.get());
    // Fixed sizes are bounded before the buffer is allocated: 0 and anything above 16u << 20 bytes
    // (16 MiB) are rejected.
    if (size == 0 || size > (16u << 20)) damaged(file, what, "has an absurd size " + str(size));
    std::string value(size, '\0');
    readAttribute(attr, type.get(), value.data(), file, what);
    // Fixed strings may be padded with zeros, so the value is cut at the first zero byte; "abc" in
    // an 8-byte field comes back as "abc".
    value.resize(strnlen(value.data(), size));
    return value;
}

Layout readLayout(hid_t root, const std::string& file) {
    // All five root attributes are required, and a missing one is reported by name.
    auto need = [&](const char* name) {
        std::optional<long long> v = intAttribute(root, file, "root", name);
        if (!v) damaged(file, std::string("root attribute ") + name, "missing");
        return *v;
    };
    const long long molIdMaxLength = need(n::kMolIdMaxLength);
    const long long fpSize = need(n::kFpSize);
    const long long CFPSize = need(n::kCFPSize);
    const long long CFPPopCountIndex = need(n::kCFPPopCountIndex);
    const long long molIdOffset = need(n::kMolIdOffset);
    auto bad = [&](const char* name, long long value, const std::string& expected) {
        damaged(file, std::string("root attribute ") + name,
                "is " + std::to_string(value) + ", expected " + expected);
    };
    // Only molIdMaxLength and fpSize are free; they are bounded before Layout::of derives the rest
    // from them.
    if (molIdMaxLength < 0 || molIdMaxLength > limits::kMaxMolIdChars) {
        bad(n::kMolIdMaxLength, molIdMaxLength, "0 to " + std::to_string(limits::kMaxMolIdChars));
    }
    if (fpSize < 1 || fpSize > static_cast<long long>(limits::kMaxFpWords)) {
        bad(n::kFpSize, fpSize, "1 to " + str(limits::kMaxFpWords) + " words");
    }
    const Layout g = *Layout::of(molIdMaxLength, fpSize);
    // The identifier region is exactly wide enough for the identifier and its zero byte.
    const auto expect = [&](const char* name, long long value, std::size_t implied) {
        if (value != static_cast<long long>(implied)) bad(name, value, str(implied));
    };
    // Each stored derived value must equal the one Layout computes from the two free values, not
    // just fall in a range.
    expect(n::kMolIdOffset, molIdOffset, g.idWords());
    expect(n::kCFPPopCountIndex, CFPPopCountIndex, g.popcountIndex());
    expect(n::kCFPSize, CFPSize, g.cfpWords());
    return g;
}

float checkedThreshold(hid_t loc, const std::string& file, const std::string& object,
                       const char* name) {
    std::optional<double> t = floatAttribute(loc, file, object, name);
    if (!t) damaged(file, object + " attribute " + name, "missing");
    // NaN and infinities fail isfinite; 0 and 1 themselves are accepted, and the value is returned
    // narrowed to float.
    if (!std::isfinite(*t) || *t < 0.0 || *t > 1.0) {
        damaged(file, object + " attribute " + name,
                "is " + std::to_string(*t) + ", expected a number from 0 to 1");
    }
    return static_cast<float>(*t);
}

uint64_t wordDatasetLength(hid_t loc, const char* name, const std::string& file,
                           const std::string& object, uint64_t multiple) {
    Hid dset = openChild(loc, name, H5O_TYPE_DATASET, file, object);
    requireWords(dset.get(), file, object);
    const uint64_t len = length1(dset.get(), file, object);
    // Every word is written when a dataset grows, so its stored bytes cover its
    // length (deflate shrinks by at most about 1032:1): a length beyond them
    // would make readers allocate for nothing.
    const uint64_t stored = H5Dget_storage_size(dset.get());
    const uint64_t ratio = isCompressed(dset.get()) ? 1100 : 2;
    // Integer division rounds down on both sides. Uncompressed, 1000 declared words need at least
    // 4000 stored bytes. Compressed, the check only bites from 1100 words up: 1,100,000 words need
    // 8000 bytes. An empty dataset is not checked.
    if (len > 0 && len / ratio > stored / 8) {
        damaged(file, object, "declares " + str(len) + " words but stores only " + str(stored) + " bytes");
    }
    // A multiple of 0 skips the divisibility test.
    if (multiple > 0 && len % multiple != 0) {
        damaged(file, object, "holds " + str(len) + " words, not a multiple of " + str(multiple));
    }
    return len;
}

BinsLayout checkBinsLayout(hid_t root, const std::string& file, Layout g) {
    BinsLayout layout;
    // Both may be absent: with neither present, the result lists no bins and no slots.
    const bool haveList = linkExists(root, n::kPopCountArray);
    const bool haveBins = linkExists(root, n::kPopCountBins);
    std::vector<long long> listed;
    if (haveList) {
        Hid dset = openChild(root, n::kPopCountArray, H5O_TYPE_DATASET, file, n::kPopCountArray);
        requireInteger(dset.get(), file, n::kPopCountArray);
        const uint64_t len = length1(dset.get(), file, n::kPopCountArray);
        const uint64_t bits = static_cast<uint64_t>(g.fpWords()) * 64;
        // Popcounts run from 0 to bits, so at most bits + 1 bins can exist; this is checked before
        // the buffer is sized from len.
        if (len > bits + 1) damaged(file, n::kPopCountArray, "lists " + str(len) + " bins");
        listed.resize(len);
        if (len > 0 && H5Dread(dset.get(), H5T_NATIVE_LLONG, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                               listed.data()) < 0) {
            damaged(file, n::kPopCountArray, "cannot be read (" + takeH5ErrorStack() + ")");
        }
        // Keeping every value in 0..bits and strictly increasing also rules out duplicates, so
        // expected names map one to one onto listed values.
        for (size_t i = 0; i < listed.size(); ++i) {
            if (listed[i] < 0 || static_cast<uint64_t>(listed[i]) > bits) {
                damaged(file, n::kPopCountArray,
                        "lists popcount " + std::to_string(listed[i]) + ", outside 0 to " + str(bits));
            }
            if (i > 0 && listed[i] <= listed[i - 1]) {
                damaged(file, n::kPopCountArray, "is not strictly increasing");
            }
        }
    }
    std::vector<std::string> present;
    Hid bins;
    if (haveBins) {
        bins = openChild(root, n::kPopCountBins, H5O_TYPE_GROUP, file, n::kPopCountBins);
        present = childNames(bins.get(), file, n::kPopCountBins);
    }
    std::vector<std::string> expected;
    for (long long p : listed) expected.push_back(n::kBinPrefix + std::to_string(p));
    // Groups that are present but not listed are reported before any listed bin is looked at.
    for (const std::string& name : present) {
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
            damaged(file, binPath(name),
                    std::string("not listed in ") + n::kPopCountArray +
                        (haveList ? "" : " (which is missing)"));
        }
    }
    // A listed bin or its parent group that is not there keeps its long-standing message.
    auto missing = [](const std::string& name) {
        // This throws directly rather than through damaged(), so the text keeps its fixed form.
        throw DamagedFileError("The following path in h5 file does not exist: " + name +
                               "!\n  There are inconsistencies in h5 file. Please rebuild the file!");
    };
    for (size_t i = 0; i < listed.size(); ++i) {
        const std::string object = binPath(expected[i]);
        // When bins are listed but the group is absent, the first listed bin reports the group
        // itself.
        if (!haveBins) missing(n::kPopCountBins);
        if (!linkExists(bins.get(), expected[i].c_str())) missing(expected[i]);
        Hid bin = openChild(bins.get(), expected[i].c_str(), H5O_TYPE_GROUP, file, object);
        // cfpData must hold whole arrays; for cfpWords of 5, a 50-word dataset adds 10 slots.
        const uint64_t words = wordDatasetLength(bin.get(), n::kCfpData, file,
                                                 object + "/" + n::kCfpData,
                                                 static_cast<uint64_t>(g.cfpWords()));
        layout.slots += words / static_cast<uint64_t>(g.cfpWords());
        // A threshold is validated only when present, and its value is discarded here.
        if (H5Aexists(bin.get(), n::kThreshold) > 0) {
            checkedThreshold(bin.get(), file, object, n::kThreshold);
        }
        // popcounts come out in the ascending order of the list.
        layout.popcounts.push_back(static_cast<int>(listed[i]));
    }
    return layout;
}

void checkMoleculeTable(hid_t root, const std::string& file, uint64_t slots) {
    const char* object = n::kMolTable;
    if (!linkExists(root, object)) {
        // A missing table is allowed only when the bins hold no arrays.
        if (slots > 0) damaged(file, object, "missing while the bins hold " + str(slots) + " arrays");
        return;
    }
    Hid dset = openChild(root, object, H5O_TYPE_DATASET, file, object);
    const uint64_t records = length1(dset.get(), file, object);
    Hid type = ownType(H5Dget_type(dset.get()), "H5Dget_type");
    struct Field {
        const char* name;
        H5T_class_t cls;
        size_t size;  // 0: any width
    };
    // Fields are compared by position. ID and SMILES must have the exact fixed sizes, while the
    // two integer fields may have any width.
    const Field fields[4] = {{"ID", H5T_STRING, limits::kIdField},
                             {"popcount", H5T_INTEGER, 0},
                             {"fpIndex", H5T_INTEGER, 0},
                             {"SMILES", H5T_STRING, limits::kSmilesField}};
    if (H5Tget_class(type.get()) != H5T_COMPOUND || H5Tget_nmembers(type.get()) != 4) {
        damaged(file, object, "is not a table of the four molecule fields");
    }
    for (unsigned i = 0; i < 4; ++i) {
        char* name = H5Tget_member_name(type.get(), i);
        const bool sameName = name != nullptr && std::strcmp(name, fields[i].name) == 0;
        // The name string is allocated by HDF5, so it is released with H5free_memory once it has
        // been compared.
        H5free_memory(name);
        Hid member = ownType(H5Tget_member_type(type.get(), i), "H5Tget_member_type");
        if (!sameName || H5Tget_member_class(type.get(), i) != fields[i].cls ||
            (fields[i].size != 0 && H5Tget_size(member.get()) != fields[i].size)) {
            damaged(file, object, std::string("field ") + std::to_string(i) +
                                      " is not the expected " + fields[i].name);
        }
    }
    // Fewer records than arrays pass this check; more records than arrays are damage.
    if (records > slots) {
        damaged(file, object,
                "holds " + str(records) + " records but the bins hold only " + str(slots) + " arrays");
    }
}

std::optional<ClustersLayout> checkClustersLayout(hid_t bin, const std::string& file,
                                                  const std::string& binName, Layout g) {
    const std::string object = binPath(binName);
    const uint64_t cfp = static_cast<uint64_t>(g.cfpWords());
    // The bin's popcount comes from its name after the prefix; atoi gives 0 for a name with no
    // digits there.
    const int popcount = std::atoi(binName.c_str() + std::strlen(n::kBinPrefix));
    std::optional<ClustersLayout> layout;
    uint64_t clusters = 0;
    if (linkExists(bin, n::kClusters)) {
        const std::string cobject = object + "/" + n::kClusters;
        Hid group = openChild(bin, n::kClusters, H5O_TYPE_GROUP, file, cobject);
        {
            const std::string idsName = cobject + "/" + n::kClusterIds;
            // Once a clusters group exists, its id dataset is required, and that dataset's length
            // is the cluster count.
            Hid ids = openChild(group.get(), n::kClusterIds, H5O_TYPE_DATASET, file, idsName);
            requireInteger(ids.get(), file, idsName);
            clusters = length1(ids.get(), file, idsName);
        }
        const bool haveRows = linkExists(group.get(), n::kClusterFP);
        const bool haveMembers = linkExists(group.get(), n::kMembers);
        // A clusters group with zero ids and neither rows nor members passes without a layout.
        if (clusters > 0 || haveRows || haveMembers) {
            const uint64_t rowWords = wordDatasetLength(group.get(), n::kClusterFP, file,
                                                        cobject + "/" + n::kClusterFP, cfp);
            const uint64_t memberWords = wordDatasetLength(group.get(), n::kMembers, file,
                                                           cobject + "/" + n::kMembers, cfp);
            // Each cluster owns one row of cfp words, so with cfp of 5, three clusters need
            // exactly 15 row words.
            if (rowWords != clusters * cfp) {
                damaged(file, cobject + "/" + n::kClusterFP,
                        "holds " + str(rowWords / cfp) + " rows for " + str(clusters) + " clusters");
            }
            const uint64_t slots =
                wordDatasetLength(bin, n::kCfpData, file, object + "/" + n::kCfpData, cfp) / cfp;
            // Members cannot outnumber the bin's arrays, and each cluster needs at least one
            // member; checkClusterRows later confirms that the rows split the members exactly.
            if (memberWords / cfp > slots) {
                damaged(file, cobject + "/" + n::kMembers,
                        "holds " + str(memberWords / cfp) + " members but the bin only " +
                            str(slots) + " arrays");
            }
            if (clusters > memberWords / cfp) {
                damaged(file, cobject + "/" + n::kClusterIds,
                        "lists " + str(clusters) + " clusters for " + str(memberWords / cfp) +
                            " members");
            }
            if (clusters > 0) layout = ClustersLayout{clusters, memberWords};
        }
    }
    // A bin marked clustered has clusters unless none of its arrays has bits
    // (bin 0, or every molecule moved away by updates).
    if (!layout && popcount > 0 && H5Aexists(bin, n::kThreshold) > 0) {
        Hid data = openChild(bin, n::kCfpData, H5O_TYPE_DATASET, file, object + "/" + n::kCfpData);
        const uint64_t slots = length1(data.get(), file, object) / cfp;
        if (slots > 0) {
            std::vector<uint64_t> popcounts(slots);
            Hid fspace = ownSpace(H5Dget_space(data.get()), "H5Dget_space");
            // The strided selection picks one word per array: with cfp of 5 and popcountIndex of
            // 4, it reads words 4, 9, 14 and so on.
            const hsize_t start = static_cast<hsize_t>(g.popcountIndex()), stride = cfp,
                          count = slots;
            h5check(H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, &start, &stride, &count,
                                        nullptr),
                    "H5Sselect_hyperslab");
            Hid mspace = ownSpace(H5Screate_simple(1, &count, nullptr), "H5Screate_simple");
            if (H5Dread(data.get(), H5T_NATIVE_UINT64, mspace.get(), fspace.get(), H5P_DEFAULT,
                        popcounts.data()) < 0) {
                damaged(file, object + "/" + n::kCfpData,
                        "cannot be read (" + takeH5ErrorStack() + ")");
            }
            // Arrays whose popcount word is 0 are blanked and need no cluster; any other array
            // would have needed one.
            const uint64_t live = static_cast<uint64_t>(
                std::count_if(popcounts.begin(), popcounts.end(), [](uint64_t w) { return w != 0; }));
            if (live > 0) {
                damaged(file, object + "/" + n::kClusters,
                        "missing while the bin is marked clustered and holds " + str(live) +
                            " fingerprints");
            }
        }
    }
    // nullopt also covers a bin with no clusters group that passed the fallback check.
    return layout;
}

void checkClusterRows(const uint64_t* rows, uint64_t clusters, uint64_t memberWords,
                      Layout g, const std::string& file, const std::string& object) {
    const uint64_t cfp = static_cast<uint64_t>(g.cfpWords());
    const size_t off = static_cast<size_t>(g.idWords()), fpw = static_cast<size_t>(g.fpWords());
    uint64_t previous = 0;
    for (uint64_t i = 0; i < clusters; ++i) {
        const uint64_t* row = rows + i * cfp;
        // Word 0 of each row is the end, in member words, of that cluster's members. Ends must
        // rise by whole arrays and stay within memberWords; with cfp of 5, ends of 10 and 25 pass,
        // but 12 fails.
        const uint64_t end = row[0];
        if (end <= previous || (end - previous) % cfp != 0 || end > memberWords) {
            damaged(file, object,
                    "row " + str(i) + " ends its members at word " + str(end) + " after " +
                        str(previous) + " (members hold " + str(memberWords) + " words)");
        }
        previous = end;
        uint64_t bits = 0;
        for (size_t w = 0; w < fpw; ++w) bits += static_cast<uint64_t>(__builtin_popcountll(row[off + w]));
        // The row's own popcount word must match the bits in its fingerprint words.
        if (row[g.popcountIndex()] != bits) {
            damaged(file, object,
                    "row " + str(i) + " has popcount word " + str(row[g.popcountIndex()]) +
                        " for " + str(bits) + " bits");
        }
    }
    // The last end must reach memberWords exactly, so every member belongs to some cluster.
    if (previous != memberWords) {
        damaged(file, object,
                "rows end at word " + str(previous) + " but the members hold " + str(memberWords));
    }
}

// Checks count members starting at member word firstWord. Every member must carry the bin's
// popcount in both its popcount word and its bits. When rows are given, a member may have no bit
// outside the row of its cluster. firstCluster carries the cluster position from one block to the
// next.
void checkMembers(const uint64_t* members, uint64_t count, int popcount, Layout g,
                  const uint64_t* rows, uint64_t clusters, uint64_t firstWord,
                  const std::string& file, const std::string& object, uint64_t* firstCluster) {
    const uint64_t cfp = static_cast<uint64_t>(g.cfpWords());
    const size_t off = static_cast<size_t>(g.idWords()), fpw = static_cast<size_t>(g.fpWords());
    const uint64_t p = static_cast<uint64_t>(popcount);
    // The cluster of the first member: the first row ending after it.
    uint64_t cid = 0;
    if (rows != nullptr) {
        // The hint is taken when its row ends after firstWord and the row before it ends at or
        // before firstWord, which holds for consecutive blocks and skips the search.
        const uint64_t hint = firstCluster != nullptr ? *firstCluster : UINT64_MAX;
        if (hint < clusters && rows[hint * cfp] > firstWord &&
            (hint == 0 || rows[(hint - 1) * cfp] <= firstWord)) {
            cid = hint;
        } else {
            // This finds the first row whose end exceeds firstWord; with ends 10 and 25 and a
            // firstWord of 10, cid is 1.
            uint64_t lo = 0, hi = clusters;
            while (lo < hi) {
                const uint64_t mid = lo + (hi - lo) / 2;
                if (rows[mid * cfp] <= firstWord) lo = mid + 1;
                else hi = mid;
            }
            cid = lo;
        }
        if (firstCluster != nullptr) *firstCluster = cid;
    }
    // One pass over each member: its bits, and those outside its cluster's row.
    const size_t pcIndex = static_cast<size_t>(g.popcountIndex());
    for (uint64_t j = 0; j < count; ++j) {
        const uint64_t* m = members + j * cfp;
        const uint64_t word = firstWord + j * cfp;
        const uint64_t* row = nullptr;
        if (rows != nullptr) {
            while (cid < clusters && rows[cid * cfp] <= word) ++cid;
            if (cid == clusters) {
                damaged(file, object, "member " + str(word / cfp) + " lies past every cluster");
            }
            row = rows + cid * cfp + off;
        }
        const uint64_t* fp = m + off;
        uint64_t bits = 0, outside = 0;
        if (row != nullptr) {
            for (size_t w = 0; w < fpw; ++w) {
                bits += static_cast<uint64_t>(__builtin_popcountll(fp[w]));
                // OR-ing the bits that are missing from the row leaves outside nonzero if any
                // single bit escapes.
                outside |= fp[w] & ~row[w];
            }
        } else {
            for (size_t w = 0; w < fpw; ++w) bits += static_cast<uint64_t>(__builtin_popcountll(fp[w]));
        }
        // The bitwise | evaluates both comparisons without branching, and either mismatch reports
        // both values.
        if ((m[pcIndex] != p) | (bits != p)) {
            damaged(file, object,
                    "member " + str(word / cfp) + " has popcount word " + str(m[pcIndex]) + " and " +
                        str(bits) + " bits in bin " + std::to_string(popcount));
        }
        if (outside != 0) {
            damaged(file, object,
                    "member " + str(word / cfp) + " has bits outside its cluster's row " + str(cid));
        }
    }
}

void readWords(hid_t dataset, uint64_t start, uint64_t count, uint64_t* out,
               const std::string& file, const std::string& object) {
    // A zero count returns before any HDF5 call.
    if (count == 0) return;
    // When chunks::probe recognises the dataset's encoding, the chunk reader is used, and its
    // errors are reported as damage.
    if (const std::optional<chunks::WordCodec> codec = chunks::probe(dataset)) {
        readWords(dataset, *codec, start, count, out, file, object);
        return;
    }
    // Otherwise the count words from start are read through a plain hyperslab, converted by HDF5
    // to native uint64.
    Hid fspace = ownSpace(H5Dget_space(dataset), "H5Dget_space");
    const hsize_t s = start, c = count;
    h5check(H5Sselect_hyperslab(fspace.get(), H5S_SELECT_SET, &s, nullptr, &c, nullptr),
            "H5Sselect_hyperslab");
    Hid mspace = ownSpace(H5Screate_simple(1, &c, nullptr), "H5Screate_simple");
    if (H5Dread(dataset, H5T_NATIVE_UINT64, mspace.get(), fspace.get(), H5P_DEFAULT, out) < 0) {
        damaged(file, object, "cannot be read (" + takeH5ErrorStack() + ")");
    }
}

void readWords(hid_t dataset, const chunks::WordCodec& codec, uint64_t start, uint64_t count,
               uint64_t* out, const std::string& file, const std::string& object) {
    try {
        chunks::readWords(dataset, codec, start, count, out);
    } catch (const std::runtime_error& e) {
        damaged(file, object, std::string("cannot be read (") + e.what() + ")");
    }
}

}  // namespace qelvarn::verify
