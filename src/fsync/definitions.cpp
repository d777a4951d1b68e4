/*
 * Turns the commit and decision enum values into their names, and serialises the explanation of a
 * sync decision as a JSON object. newDecisionWhy fills that explanation from the local and remote
 * items when they are present, and ToJSONString writes it out with hand-built escaping.
 */
#include "fsync/definitions.h"

namespace vantry::fsync {

// A value outside the listed cases falls through to an empty string.
std::string ToString(CommitedFlag f) {
  switch (f) {
    case CommitedYes:
      return "CommitedYes";
    case CommitedNo:
      return "CommitedNo";
    case CommitedAwaitingRemoteDeletion:
      return "CommitedAwaitingRemoteDeletion";
  }
  return "";
}

// As above, a value matching no case gives an empty string.
std::string ToString(DecisionFlag f) {
  switch (f) {
    case DecisionUploadLocal:
      return "DecisionUploadLocal";
    case DecisionCreateDirLocal:
      return "DecisionCreateDirLocal";
    case DecisionCreateDirRemote:
      return "DecisionCreateDirRemote";
    case DecisionDownloadRemote:
      return "DecisionDownloadRemote";
    case DecisionDeleteLocal:
      return "DecisionDeleteLocal";
    case DecisionDeleteRemote:
      return "DecisionDeleteRemote";
    case DecisionConflict:
      return "DecisionConflict";
    case DecisionDeleteLocalAndCreateDirLocal:
      return "DecisionDeleteLocalAndCreateDirLocal";
    case DecisionDeleteLocalAndDownloadRemote:
      return "DecisionDeleteLocalAndDownloadRemote";
  }
  return "";
}

namespace {

void appendJSONString(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes only "key":value; the caller adds the commas and braces.
void appendMember(std::string& out, const char* key, bool v) {
  out += '"';
  out += key;
  out += "\":";
  out += v ? "true" : "false";
}

void appendMember(std::string& out, const char* key, const std::string& v) {
  out += '"';
  out += key;
  out += "\":";
  appendJSONString(out, v);
}

}  // namespace

// Fields come out in a fixed order; the key names are written unescaped.
std::string DecisionWhy::ToJSONString() const {
  std::string out = "{";
  appendMember(out, "local_item_present", LocalItemPresent);
  out += ',';
  appendMember(out, "local_item_dir", LocalItemDir);
  out += ',';
  appendMember(out, "local_item_etag", LocalItemEtag);
  out += ',';
  appendMember(out, "local_item_commited", LocalItemCommited);
  out += ',';
  appendMember(out, "remote_item_present", RemoteItemPresent);
  out += ',';
  appendMember(out, "remote_item_dir", RemoteItemDir);
  out += ',';
  appendMember(out, "remote_item_etag", RemoteItemEtag);
  out += '}';
  return out;
}

// A null pointer leaves that side's fields at their defaults; LocalItemCommited is filled only
// when a local item is given.
DecisionWhy newDecisionWhy(const LocalItem* li, const RemoteItem* ri) {
  DecisionWhy w;
  if (li != nullptr) {
    w.LocalItemPresent = true;
    w.LocalItemDir = li->Dir;
    w.LocalItemEtag = li->Etag;
    w.LocalItemCommited = ToString(li->Commited);
  }
  if (ri != nullptr) {
    w.RemoteItemPresent = true;
    w.RemoteItemDir = ri->Dir;
    w.RemoteItemEtag = ri->Etag;
  }
  return w;
}

}  // namespace vantry::fsync
