#include "h5_table.h"

#include <hdf5_hl.h>

#include <string>

#include "h5_error.h"

namespace qelvarn {

void makeCheckedTable(const char* title, hid_t loc, const char* name, hsize_t nfields,
                      hsize_t nrecords, size_t recordSize, const char* const* fieldNames,
                      const size_t* fieldOffsets, const hid_t* fieldTypes, hsize_t chunkRecords,
                      bool compress, const void* records) {
    Hid type = ownType(H5Tcreate(H5T_COMPOUND, recordSize), "H5Tcreate");
    for (hsize_t i = 0; i < nfields; ++i) {
        h5check(H5Tinsert(type.get(), fieldNames[i], fieldOffsets[i], fieldTypes[i]), "H5Tinsert");
    }
    const hsize_t maxdims = H5S_UNLIMITED;
    Hid space = ownSpace(H5Screate_simple(1, &nrecords, &maxdims), "H5Screate_simple");
    Hid plist = ownPlist(H5Pcreate(H5P_DATASET_CREATE), "H5Pcreate");
    h5check(H5Pset_chunk(plist.get(), 1, &chunkRecords), "H5Pset_chunk");
    // The fastest level: a record is mostly the zero padding of its SMILES field,
    // which every level shrinks about alike (level 6 saves a fifth more, at twice
    // the time of each append and rewrite).
    if (compress) h5check(H5Pset_deflate(plist.get(), 1), "H5Pset_deflate");
    // Checked after inflating would be too late: the checksum covers the stored bytes.
    h5check(H5Pset_fletcher32(plist.get()), "H5Pset_fletcher32");
    Hid dset = ownDataset(
        H5Dcreate2(loc, name, type.get(), space.get(), H5P_DEFAULT, plist.get(), H5P_DEFAULT),
        "H5Dcreate2");
    if (nrecords > 0 && records != nullptr) {
        h5check(H5Dwrite(dset.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, records),
                "H5Dwrite");
    }
    dset.close("H5Dclose");
    // The attributes by which the table interface recognises a table.
    h5check(H5LTset_attribute_string(loc, name, "CLASS", "TABLE"), "H5LTset_attribute_string");
    h5check(H5LTset_attribute_string(loc, name, "VERSION", "3.0"), "H5LTset_attribute_string");
    h5check(H5LTset_attribute_string(loc, name, "TITLE", title), "H5LTset_attribute_string");
    for (hsize_t i = 0; i < nfields; ++i) {
        const std::string attr = "FIELD_" + std::to_string(i) + "_NAME";
        h5check(H5LTset_attribute_string(loc, name, attr.c_str(), fieldNames[i]),
                "H5LTset_attribute_string");
    }
}

}  // namespace qelvarn
