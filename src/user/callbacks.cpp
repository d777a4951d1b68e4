// The cloud-files callbacks of the account's sync root. On-demand download
// registers fetch-data and cancel-fetch-data here, rename handling
// notify-rename and rename-completion; a callback left empty is not
// registered, and the platform answers those requests itself (a fetch
// fails, a rename goes ahead and discovery sees it on disk).
#include "user/session.h"

namespace user {

// The root is disconnected before the session record goes, and the
// platform waits for running callbacks on disconnection, so the callbacks
// may point at the record.
cfapi::CfCallbackRegistration handle::Callbacks() {
  cfapi::CfCallbackRegistration r;
  r.FetchData = [this](const cfapi::CfCallbackInfo& i, const cfapi::CfCallbackParametersFetchData& p) {
    fetchDataCallback(i, p);
  };
  r.CancelFetchData = [this](const cfapi::CfCallbackInfo& i, const cfapi::CfCallbackParametersCancel& p) {
    cancelFetchDataCallback(i, p);
  };
  r.NotifyRename = [this](const cfapi::CfCallbackInfo& i, const cfapi::CfCallbackParametersNotifyRename& p) {
    notifyRenameCallback(i, p);
  };
  r.NotifyRenameCompletion = [this](const cfapi::CfCallbackInfo& i,
                                    const cfapi::CfCallbackParametersNotifyRenameCompletion& p) {
    notifyRenameCompletionCallback(i, p);
  };
  return r;
}

}  // namespace user
