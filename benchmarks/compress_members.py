"""A copy of a database whose cluster members are stored compressed (shuffle + deflate level 1
+ Fletcher-32, chunks of 32 arrays, as new files store them); every word stays the same, so
searches of the copy must answer exactly what the original answers. For measuring disk mode on
both member layouts with one set of data (the copy keeps the original's file size: HDF5 does
not reclaim the space of replaced datasets).

    python benchmarks/compress_members.py benchmarks/out/search_real.h5 benchmarks/out/search_real_z.h5
"""
import shutil
import sys

import h5py


def main(src, dst):
    shutil.copy(src, dst)
    with h5py.File(dst, "r+") as f:
        cfp = int(f.attrs["CFPSize"])
        for name in f["popCountBins"]:
            path = f"popCountBins/{name}/clusters/fpArrayInCluster"
            if path not in f:
                continue
            data = f[path][()]
            del f[path]
            f.create_dataset(path, data=data, chunks=(32 * cfp,), maxshape=(None,), shuffle=True,
                             compression="gzip", compression_opts=1, fletcher32=True)


if __name__ == "__main__":
    main(*sys.argv[1:3])
