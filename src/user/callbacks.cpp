// The cloud-files callbacks of the account's sync root. On-demand download
// registers fetch-data and cancel-fetch-data here, rename handling
// notify-rename and rename-completion; a callback left empty is not
// registered, and the platform answers those requests itself (a fetch
// fails, a rename goes ahead and discovery sees it on disk).
#include "user/session.h"

namespace user {

cfapi::CfCallbackRegistration handle::Callbacks() { return {}; }

}  // namespace user
