#!/usr/bin/python3
# Reads a container file with olefile: "list" prints every stream path and
# size; "offset NAME" prints the file offset of the first byte of that stream,
# followed through the file's allocation table (the stream must be big enough
# to live in regular sectors).
import sys

import olefile

ole = olefile.OleFileIO(sys.argv[1])
if sys.argv[2] == "list":
    for path in ole.listdir(streams=True, storages=False):
        name = "/".join(path)
        print(name, ole.get_size(name))
elif sys.argv[2] == "offset":
    sid = ole._find(sys.argv[3])
    entry = ole.direntries[sid]
    assert entry.size >= ole.minisectorcutoff, "stream lives in the mini stream"
    print((entry.isectStart + 1) * ole.sectorsize)
