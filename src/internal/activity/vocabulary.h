// The words of the activity history. Every writer uses exactly these; the
// list and filter commands rely on them.
//
//   source                      written by                         actions
//   "ssh"                       collector, an account's sshd lines  login, login_failed
//   the access's protocol       collector, an access's sshd lines   login, login_failed
//   "sftp"                      collector, sftp-server lines        upload, download, delete, mkdir, rename
//   "smb"                       collector, Samba audit lines        login, upload, download, mkdir, delete, rename
//   "ftp"                       gateway FTP and its login store     login, login_failed, download, upload, mkdir, delete, rename
//   "webdav"                    gateway WebDAV and its login store  login, login_failed, download, upload, copy, rename, mkdir, delete
//   "s3"                        gateway S3                          login, login_failed, download, upload, copy, delete
//   "rest"                      gateway REST API                    login, download, upload, mkdir, rename, copy, delete
//   "share"                     gateway link pages                  login_failed, download, download_zip, upload
//   "panel"                     file explorer data service          download, upload, mkdir, delete, rename, restore
//   "panel"                     panel back-end commands             login, login_failed, impersonate, admin_files
//
// Login holds the account name ("ssh"), the access login (the protocols),
// the Linux user of the session ("sftp"), the share name ("smb"), the first
// 8 characters of the link's id ("share"), "explorer" or "admin-explorer"
// (file explorer) or "panel" (panel commands).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pelmora::activity {

namespace source {
inline constexpr std::string_view SSH = "ssh";
inline constexpr std::string_view SFTP = "sftp";
inline constexpr std::string_view SCP = "scp";
inline constexpr std::string_view Rsync = "rsync";
inline constexpr std::string_view SMB = "smb";
inline constexpr std::string_view FTP = "ftp";
inline constexpr std::string_view WebDAV = "webdav";
inline constexpr std::string_view S3 = "s3";
inline constexpr std::string_view REST = "rest";
inline constexpr std::string_view Share = "share";
inline constexpr std::string_view Panel = "panel";
}  // namespace source

namespace action {
inline constexpr std::string_view Login = "login";
inline constexpr std::string_view LoginFailed = "login_failed";
inline constexpr std::string_view Upload = "upload";
inline constexpr std::string_view Download = "download";
inline constexpr std::string_view DownloadZip = "download_zip";
inline constexpr std::string_view Delete = "delete";
inline constexpr std::string_view Mkdir = "mkdir";
inline constexpr std::string_view Rename = "rename";
inline constexpr std::string_view Copy = "copy";
inline constexpr std::string_view Restore = "restore";
inline constexpr std::string_view Impersonate = "impersonate";
inline constexpr std::string_view AdminFiles = "admin_files";
}  // namespace action

// The fixed Login words.
inline constexpr std::string_view ExplorerLogin = "explorer";
inline constexpr std::string_view AdminExplorerLogin = "admin-explorer";
inline constexpr std::string_view PanelLogin = "panel";

// The request-based protocols ("webdav", "s3", "rest") record one "login"
// per client and quarter of an hour: LogOnce with this key and window.
inline constexpr std::chrono::minutes LoginWindow{15};
inline std::string LoginKey(std::string_view source, std::string_view login, std::string_view ip) {
  std::string key(source);
  key += '|';
  key += login;
  key += '|';
  key += ip;
  return key;
}

}  // namespace pelmora::activity
