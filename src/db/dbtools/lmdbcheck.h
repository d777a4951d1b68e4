// A check that an LMDB file's pages hold together, run before LMDB reads
// them. LMDB keeps no checksums and follows whatever its pages say: a wrong
// page number, node offset or size sends it past its map or into one of its
// own assertions, which ends the process. The check walks every tree the
// newest meta page reaches, on its own copies of the pages, and refuses the
// file at the first page that contradicts the layout.
//
// It checks structure only: keys and values whose bytes changed inside a
// sound page pass, and the readers of the records report them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "x/errx/errx.h"

namespace dbtools {

// Copies n bytes at offset into out; false when the source cannot give them.
using StoreReader = std::function<bool(uint64_t offset, size_t n, char* out)>;

// Checks the pages of an LMDB file of `size` bytes read through `read`.
// The error carries ErrStoreDamaged and names the page and what is wrong
// with it (never the bytes).
errx::Error CheckLMDBPages(const StoreReader& read, uint64_t size);

// The same over a file. A missing or empty file passes (LMDB starts it), and
// so does one of another LMDB data version (LMDB refuses it itself).
errx::Error CheckLMDBFile(const std::string& path);

}  // namespace dbtools
