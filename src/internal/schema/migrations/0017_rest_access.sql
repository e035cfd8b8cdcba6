ALTER TABLE `accesses`
  MODIFY COLUMN `protocol` ENUM('sftp','scp','rsync','ftp','webdav','s3','smb','rest') NOT NULL;

ALTER TABLE `package_protocols`
  MODIFY COLUMN `protocol` ENUM('sftp','scp','rsync','ftp','webdav','s3','smb','rest') NOT NULL;

ALTER TABLE `accesses`
  ADD INDEX IF NOT EXISTS `idx_accesses_secret_hash` (`secret_hash`);
