#include "db/dbtools/lmdbcheck.h"

#include <lmdb.h>

#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "db/dbtools/lmdbfile.h"
#include "x/sysx/sysx.h"

namespace dbtools {

namespace {

// LMDB's on-disk layout (data version 1, 64-bit page numbers, little
// endian). A page: page number (8), pad or LEAF2 key size (2), flags (2),
// lower and upper bounds of its free space (2 + 2), or an overflow run's
// page count (4); then the offsets of its nodes (2 each).
constexpr size_t kPageHeader = 16;
constexpr uint16_t kBranch = 0x01, kLeaf = 0x02, kOverflow = 0x04, kMetaPage = 0x08, kDirty = 0x10,
                   kLeaf2 = 0x20, kSubPage = 0x40, kKeep = 0x8000;
// A node: data size low and high halves (2 + 2; a branch's child page
// number with the flags word as its top half), flags (2), key size (2),
// then the key and the data.
constexpr size_t kNodeHeader = 8;
constexpr uint16_t kBigData = 0x01, kSubData = 0x02, kDupData = 0x04;
// A tree's record (MDB_db): pad (4), flags (2), depth (2), page counts
// (3 x 8), entries (8), root (8).
constexpr size_t kTreeRecord = 48;
// The meta page after its header: magic, version, address, map size, the
// free-page tree, the main tree, the last page, the transaction id.
constexpr size_t kMetaFreeTree = kPageHeader + 24;
constexpr size_t kMetaMainTree = kMetaFreeTree + kTreeRecord;
constexpr size_t kMetaLastPage = kMetaMainTree + kTreeRecord;
constexpr size_t kMetaTxn = kMetaLastPage + 8;
constexpr size_t kMetaEnd = kMetaTxn + 8;
constexpr uint32_t kMagic = 0xBEEFC0DE;
constexpr uint32_t kVersion = 1;
constexpr uint64_t kNoRoot = ~uint64_t{0};
// LMDB's cursors hold at most this many levels.
constexpr uint16_t kMaxDepth = 32;
constexpr uint16_t kTreeFlags =
    MDB_REVERSEKEY | MDB_DUPSORT | MDB_INTEGERKEY | MDB_DUPFIXED | MDB_INTEGERDUP | MDB_REVERSEDUP;

uint16_t U16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t U32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t U64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

size_t MaxKeySize() {
  static const size_t size = [] {
    MDB_env* env = nullptr;
    if (mdb_env_create(&env) != 0) return size_t{511};
    const int n = mdb_env_get_maxkeysize(env);
    mdb_env_close(env);
    return static_cast<size_t>(n);
  }();
  return size;
}

enum class TreeKind : uint8_t { Free, Main, Named, Dup };

// One page to visit: where it sits in which tree.
struct Visit {
  uint64_t pgno;
  uint16_t level;  // the root is level 1
  uint16_t depth;  // the tree's leaves' level
  uint16_t flags;  // the tree's MDB_* flags
  TreeKind kind;
};

class Checker {
 public:
  Checker(const StoreReader& read, uint64_t size) : read_(read), size_(size) {}

  std::string Run() {
    if (std::string e = ReadMeta(); !e.empty() || foreign_) return e;
    used_.assign(static_cast<size_t>(last_ / 64 + 1), 0);
    free_.assign(used_.size(), 0);
    page_.resize(psize_);
    if (std::string e = AddTree(meta_.data() + kMetaFreeTree, TreeKind::Free, "the free-page tree");
        !e.empty()) {
      return e;
    }
    if (std::string e = AddTree(meta_.data() + kMetaMainTree, TreeKind::Main, "the main tree");
        !e.empty()) {
      return e;
    }
    while (!stack_.empty()) {
      Visit v = stack_.back();
      stack_.pop_back();
      if (std::string e = CheckPage(v); !e.empty()) {
        return "page " + std::to_string(v.pgno) + ": " + e;
      }
    }
    for (size_t i = 0; i < used_.size(); ++i) {
      if (uint64_t both = used_[i] & free_[i]) {
        uint64_t pg = i * 64;
        while (!(both & 1)) both >>= 1, ++pg;
        return "page " + std::to_string(pg) + ": listed as free while a tree holds it";
      }
    }
    return {};
  }

 private:
  // Both meta pages must be sound, as LMDB requires; the one with the
  // higher transaction id is the newest.
  std::string ReadMeta() {
    std::string metas[2];
    uint64_t at = 0;
    for (int i = 0; i < 2; ++i) {
      std::string& m = metas[i];
      m.resize(kMetaEnd);
      if (at + kMetaEnd > size_ || !read_(at, kMetaEnd, m.data())) {
        return "meta page " + std::to_string(i) + ": cut short";
      }
      if (!(U16(m.data() + 10) & kMetaPage) || U32(m.data() + kPageHeader) != kMagic) {
        return "meta page " + std::to_string(i) + ": not an LMDB file";
      }
      // Another layout, not damage: LMDB refuses it with its own error.
      if (U32(m.data() + kPageHeader + 4) != kVersion) {
        foreign_ = true;
        return {};
      }
      const uint32_t psize = U32(m.data() + kMetaFreeTree);
      if (psize < 512 || psize > 0x8000 || (psize & (psize - 1)) != 0 ||
          (i == 1 && psize != psize_)) {
        return "meta page " + std::to_string(i) + ": bad page size";
      }
      psize_ = psize;
      at = psize;
    }
    meta_ = U64(metas[1].data() + kMetaTxn) > U64(metas[0].data() + kMetaTxn) ? metas[1] : metas[0];
    last_ = U64(meta_.data() + kMetaLastPage);
    if (last_ < 1 || last_ >= (uint64_t{1} << 40)) return "the meta page names a bad last page";
    if ((last_ + 1) * psize_ > size_) {
      return "the file is cut short: it holds " + std::to_string(size_) +
             " bytes, its pages need " + std::to_string((last_ + 1) * psize_);
    }
    return {};
  }

  std::string AddTree(const char* rec, TreeKind kind, std::string_view what) {
    const uint16_t flags = U16(rec + 4);
    const uint16_t depth = U16(rec + 6);
    const uint64_t root = U64(rec + 40);
    // The free-page tree's flags word holds the file's own flags.
    const uint16_t treeFlags = kind == TreeKind::Free ? MDB_INTEGERKEY : flags;
    if ((treeFlags & ~kTreeFlags) != 0) return std::string(what) + ": unknown flags";
    if (root == kNoRoot) {
      if (depth != 0) return std::string(what) + ": empty with a depth";
      return {};
    }
    if (depth < 1 || depth > kMaxDepth) return std::string(what) + ": bad depth";
    stack_.push_back(Visit{root, 1, depth, treeFlags, kind});
    return {};
  }

  // Marks pgno used; false when out of range or seen before (a cycle, or
  // two trees sharing a page).
  bool Take(uint64_t pgno, std::string& e) {
    if (pgno < 2 || pgno > last_) {
      e = "names page " + std::to_string(pgno) + ", outside the file's pages";
      return false;
    }
    uint64_t& word = used_[pgno / 64];
    const uint64_t bit = uint64_t{1} << (pgno % 64);
    if (word & bit) {
      e = "names page " + std::to_string(pgno) + " a second time";
      return false;
    }
    word |= bit;
    return true;
  }

  std::string CheckPage(const Visit& v) {
    std::string e;
    if (!Take(v.pgno, e)) return e;
    if (!read_(v.pgno * psize_, psize_, page_.data())) return "cannot be read";
    const char* p = page_.data();
    if (U64(p) != v.pgno) return "carries another page's number";
    const uint16_t flags = U16(p + 10) & ~(kDirty | kKeep);
    const bool leaf2 = v.kind == TreeKind::Dup && (v.flags & MDB_DUPFIXED);
    if (v.level < v.depth) {
      if (flags != kBranch) return "a branch page of the wrong kind";
    } else if (flags != kLeaf && !(leaf2 && flags == (kLeaf | kLeaf2))) {
      return "a leaf page of the wrong kind";
    }
    size_t n = 0;
    if (std::string e = Bounds(p, psize_, n); !e.empty()) return e;
    if (flags & kLeaf2) return Leaf2(p, psize_, n);
    if (flags == kBranch && n < 2) return "a branch page with fewer than two children";
    for (size_t i = 0; i < n; ++i) {
      const size_t off = U16(p + kPageHeader + 2 * i);
      if (off < U16(p + 14) || off + kNodeHeader > psize_) {
        return "node " + std::to_string(i) + " outside the page";
      }
      const char* node = p + off;
      const size_t ksize = U16(node + 6);
      if (ksize > MaxKeySize() || off + kNodeHeader + ksize > psize_) {
        return "node " + std::to_string(i) + ": key outside the page";
      }
      if (flags == kBranch) {
        const uint64_t child =
            U16(node) | uint64_t{U16(node + 2)} << 16 | uint64_t{U16(node + 4)} << 32;
        stack_.push_back(
            Visit{child, static_cast<uint16_t>(v.level + 1), v.depth, v.flags, v.kind});
        continue;
      }
      if (std::string e = LeafNode(v, node, psize_ - off, ksize); !e.empty()) {
        return "node " + std::to_string(i) + ": " + e;
      }
    }
    return {};
  }

  // lower and upper bound the free space between the node offsets and the
  // nodes; n is the number of nodes.
  static std::string Bounds(const char* p, size_t size, size_t& n) {
    const size_t lower = U16(p + 12), upper = U16(p + 14);
    if (lower < kPageHeader || lower > upper || upper > size || (lower - kPageHeader) % 2 != 0) {
      return "bad free-space bounds";
    }
    n = (lower - kPageHeader) / 2;
    return {};
  }

  // A LEAF2 page packs keys of one size after its header.
  static std::string Leaf2(const char* p, size_t size, size_t n) {
    const size_t ksize = U16(p + 8);
    if (ksize == 0 || ksize > MaxKeySize() || kPageHeader + n * ksize > size) {
      return "packed keys outside the page";
    }
    return {};
  }

  // node spans at most room bytes, its header and key already checked.
  std::string LeafNode(const Visit& v, const char* node, size_t room, size_t ksize) {
    const uint16_t nf = U16(node + 4);
    const uint64_t dsize = U16(node) | uint64_t{U16(node + 2)} << 16;
    const char* data = node + kNodeHeader + ksize;
    room -= kNodeHeader + ksize;
    if (nf != 0 && nf != kBigData && nf != kSubData && nf != kDupData &&
        nf != (kSubData | kDupData)) {
      return "unknown node flags";
    }
    if (v.kind == TreeKind::Free && ksize != sizeof(uint64_t)) {
      return "a free-page record with a bad key";
    }
    if (nf == kBigData) {
      if (room < sizeof(uint64_t)) return "overflow page number outside the page";
      return Overflow(v, U64(data), dsize);
    }
    if (dsize > room) return "data outside the page";
    switch (nf) {
      case 0:
        if (v.kind == TreeKind::Free) return FreeList(data, dsize);
        return {};
      case kSubData:
        if (v.kind != TreeKind::Main || dsize != kTreeRecord) return "a misplaced tree record";
        return AddTree(data, TreeKind::Named, "tree record");
      case kDupData:
        if (v.kind == TreeKind::Free || v.kind == TreeKind::Dup || !(v.flags & MDB_DUPSORT)) {
          return "duplicates in a tree without them";
        }
        return SubPage(data, dsize, v.flags);
      default: {  // kSubData | kDupData
        if (v.kind == TreeKind::Free || v.kind == TreeKind::Dup || !(v.flags & MDB_DUPSORT) ||
            dsize != kTreeRecord) {
          return "a misplaced tree of duplicates";
        }
        const uint16_t dupFlags = U16(data + 4);
        if ((dupFlags & ~(MDB_DUPFIXED | MDB_INTEGERKEY)) != 0) {
          return "a tree of duplicates with unknown flags";
        }
        return AddTree(data, TreeKind::Dup, "tree of duplicates");
      }
    }
    return {};
  }

  // A small set of duplicates kept inside the node: a leaf page of its own
  // size, nodes with keys only.
  static std::string SubPage(const char* p, size_t size, uint16_t treeFlags) {
    if (size < kPageHeader) return "a sub-page smaller than its header";
    const uint16_t flags = U16(p + 10) & ~kDirty;
    const bool leaf2 = (treeFlags & MDB_DUPFIXED) && flags == (kLeaf | kSubPage | kLeaf2);
    if (flags != (kLeaf | kSubPage) && !leaf2) return "a sub-page of the wrong kind";
    size_t n = 0;
    if (std::string e = Bounds(p, size, n); !e.empty()) return "sub-page: " + e;
    if (leaf2) return Leaf2(p, size, n);
    for (size_t i = 0; i < n; ++i) {
      const size_t off = U16(p + kPageHeader + 2 * i);
      if (off < U16(p + 14) || off + kNodeHeader > size) {
        return "sub-page node outside the sub-page";
      }
      const char* node = p + off;
      const uint64_t dsize = U16(node) | uint64_t{U16(node + 2)} << 16;
      const size_t ksize = U16(node + 6);
      if (U16(node + 4) != 0 || ksize > MaxKeySize() || off + kNodeHeader + ksize + dsize > size) {
        return "sub-page node outside the sub-page";
      }
    }
    return {};
  }

  // A value too large for a page: a run of pages whose first one has a
  // header and the count.
  std::string Overflow(const Visit& v, uint64_t first, uint64_t dsize) {
    std::string e;
    if (v.kind == TreeKind::Dup) return "a large value among duplicates";
    if (!Take(first, e)) return "overflow run " + e;
    char head[kPageHeader];
    if (!read_(first * psize_, sizeof head, head)) return "overflow run cannot be read";
    if (U64(head) != first || (U16(head + 10) & ~(kDirty | kKeep)) != kOverflow) {
      return "overflow page " + std::to_string(first) + " is not one";
    }
    const uint64_t pages = U32(head + 12);
    if (pages < 1 || pages > last_ - first + 1) return "overflow run past the last page";
    if (dsize > pages * psize_ - kPageHeader) return "value longer than its overflow run";
    for (uint64_t pg = first + 1; pg < first + pages; ++pg) {
      if (!Take(pg, e)) return "overflow run " + e;
    }
    if (v.kind == TreeKind::Free) {
      std::vector<char> data(static_cast<size_t>(dsize));
      if (!read_(first * psize_ + kPageHeader, data.size(), data.data())) {
        return "overflow run cannot be read";
      }
      return FreeList(data.data(), dsize);
    }
    return {};
  }

  // A free-page record: a count, then that many page numbers. LMDB takes
  // pages from it for new writes.
  std::string FreeList(const char* p, uint64_t size) {
    if (size < sizeof(uint64_t)) return "a free-page list shorter than its count";
    const uint64_t count = U64(p);
    if (count > size / sizeof(uint64_t) - 1) return "a free-page list longer than its record";
    for (uint64_t i = 1; i <= count; ++i) {
      const uint64_t pg = U64(p + i * sizeof(uint64_t));
      if (pg < 2 || pg > last_) return "a free page outside the file's pages";
      uint64_t& word = free_[pg / 64];
      const uint64_t bit = uint64_t{1} << (pg % 64);
      if (word & bit) return "page " + std::to_string(pg) + " listed as free twice";
      word |= bit;
    }
    return {};
  }

  const StoreReader& read_;
  const uint64_t size_;
  bool foreign_ = false;  // another data version: left to LMDB
  uint32_t psize_ = 0;
  uint64_t last_ = 0;
  std::string meta_;
  std::vector<char> page_;
  std::vector<uint64_t> used_, free_;  // bit per page
  std::vector<Visit> stack_;
};

}  // namespace

errx::Error CheckLMDBPages(const StoreReader& read, uint64_t size) {
  std::string e = Checker(read, size).Run();
  if (e.empty()) return {};
  return errx::Error::WithCause(ErrStoreDamaged(), "the store's pages do not hold together: " + e);
}

errx::Error CheckLMDBFile(const std::string& path) {
  std::ifstream f;
  f.rdbuf()->pubsetbuf(nullptr, 0);  // pages are read whole: no second copy
  f.open(sysx::Path(path), std::ios::binary);
  if (!f) return {};
  f.seekg(0, std::ios::end);
  const std::streamoff end = f.tellg();
  if (end <= 0) return {};
  auto read = [&f](uint64_t offset, size_t n, char* out) {
    f.clear();
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(out, static_cast<std::streamsize>(n));
    return static_cast<size_t>(f.gcount()) == n;
  };
  errx::Error err = CheckLMDBPages(read, static_cast<uint64_t>(end));
  if (err) return errx::Error::WithCause(ErrStoreDamaged(), "opening " + path + ": " + err.Text());
  return {};
}

}  // namespace dbtools
