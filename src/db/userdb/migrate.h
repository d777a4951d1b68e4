// Conversion of the legacy layout (records keyed by their path) to the
// identifier layout, in place, when an account's store is first opened.
#pragma once

#include <string>

#include "db/dbtools/lmdbfile.h"
#include "db/model/model.h"
#include "db/userdb/userdb.h"
#include "x/errx/errx.h"

namespace olddb {
class DB;
}
namespace dbtools {
class LMDBFile;
}

namespace userdb {

// True when "<accountPath>.db" holds the key "/" in its bucket "fs". Creates
// an empty file when there is none.
errx::Result<bool> checkIfLegacyDB(const std::string& accountPath, const Options& opts);
// Builds "<accountPath>.db.new" from the legacy file and puts it in its place.
errx::Error doMigration(const std::string& sub, const std::string& accountPath, const Options& opts);
// Writes the record at rPath, and first its whole subtree, into `out`.
errx::Error migrateItem(olddb::DB& legacy, dbtools::LMDBFile& out, MDB_dbi dbi,
                        const std::string& rPath, const model::UUID& id, const Options& opts);

}  // namespace userdb
