/*
 * Decides which names are acceptable and builds the comment text of an access; findableName folds
 * case, then leaves the verdict to validUsername.
 */
#include "internal/linuxuser/names.h"

namespace pelmora::linuxuser {

bool validUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return false;
  if (name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name.substr(1)) {
    bool okChar = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!okChar) return false;
  }
  return true;
}

bool findableName(std::string_view name) {
  // Only A-Z is folded, so "Alice" becomes "alice" while the bytes of an accented letter stay as
  // they are and fail the check.
  std::string folded(name);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return validUsername(folded);
}

std::string accessComment(std::string_view protocol, bool readOnly) {
  std::string s = "pelmora access proto=";
  s += protocol;
  s += readOnly ? " ro=1" : " ro=0";
  return s;
}

bool hasLinuxUser(std::string_view protocol) {
  return protocol == "sftp" || protocol == "scp" || protocol == "rsync" || protocol == "smb";
}

}  // namespace pelmora::linuxuser
