#include "db/userdb/migrate.h"

namespace userdb {

errx::Result<bool> checkIfLegacyDB(const std::string& accountPath, const Options& opts) {
  return false;
}

errx::Error doMigration(const std::string& sub, const std::string& accountPath, const Options& opts) {
  return errx::Error::New("not yet");
}

}  // namespace userdb
