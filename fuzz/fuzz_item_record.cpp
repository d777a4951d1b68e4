// Item store records, in the current and the legacy layout.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/model/model.h"
#include "db/olddb/olddb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto item = model::JSONToFileSystemItem(text)) (void)item->IsValidUTF8Text();
  (void)olddb::JSONToFileSystemItem(text);
  return 0;
}
