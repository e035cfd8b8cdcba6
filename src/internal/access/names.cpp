// The rules an access's name, protocol and folder follow.
#include <algorithm>

#include "core/text/utf8.h"
#include "internal/access/access.h"
#include "internal/fsaccess/space.h"
#include "internal/linuxuser/names.h"
#include "internal/share/link.h"

namespace pelmora::access {

namespace {

bool nameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

bool smbChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("._ @+/-").find(c) != std::string_view::npos;
}

bool controlByte(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::unexpected<Error> invalidFolder(std::string msg) {
  return fail("validation_error", "invalid_folder", std::move(msg));
}

}  // namespace

bool knownProtocol(std::string_view protocol) {
  return std::find(accessProtocols.begin(), accessProtocols.end(), protocol) != accessProtocols.end();
}

bool validAccessName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name[0] == '_' || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), nameChar);
}

std::string cleanFolder(std::string_view path) {
  std::string clean = fsaccess::cleanName(path);
  return clean == "." ? std::string() : clean;
}

Status checkFolder(std::string_view protocol, std::string_view folder) {
  // Strict MariaDB refuses what the column cannot hold: refused here, before
  // a folder or a Linux user is made for a row that can never be written.
  if (!text::validUtf8(folder)) return invalidFolder("the folder must be UTF-8 text");
  if (text::runeCount(folder) > MaxFolderChars) return invalidFolder("the folder may be at most 512 characters");
  // An access onto the trash or an upload's staging folder would hand a
  // client the system's own files, which every protocol hides.
  if (share::HasReservedSegment(folder))
    return invalidFolder("the folder names a file or folder the system keeps for itself");
  if (protocol == "smb") {
    if (!std::all_of(folder.begin(), folder.end(), smbChar))
      return invalidFolder("an SMB folder may only contain letters, digits, space and . _ @ + - /");
    // Samba drops trailing blanks from a path it reads: the share would
    // serve another folder than the one made and checked here.
    if (!folder.empty() && folder.back() == ' ') return invalidFolder("an SMB folder may not end in a blank");
  }
  if (linuxuser::hasLinuxUser(protocol)) {
    // The folder becomes the user's home field in the user database, whose
    // fields are separated by ":" and whose lines end at a line break.
    bool bad = std::any_of(folder.begin(), folder.end(),
                           [](char c) { return c == ':' || controlByte(static_cast<unsigned char>(c)); });
    if (bad)
      return invalidFolder("the folder of an sftp, scp, rsync or smb access may not contain \":\" or control characters");
  }
  return ok();
}

}  // namespace pelmora::access
