-- Operator names are up to 64 characters: the inboxes and the login history
-- that hold them must take every one of them.
ALTER TABLE `login_history`
  MODIFY COLUMN `username` VARCHAR(64) NOT NULL;

ALTER TABLE `notifications`
  MODIFY COLUMN `username` VARCHAR(64) NOT NULL;

-- Sealed text is longer than the value it seals (a 1000-byte header value
-- seals to 1372 characters).
ALTER TABLE `webhooks`
  MODIFY COLUMN `header1_value` TEXT NULL DEFAULT NULL,
  MODIFY COLUMN `header2_value` TEXT NULL DEFAULT NULL;

ALTER TABLE `smtp_settings`
  MODIFY COLUMN `password` MEDIUMTEXT NULL DEFAULT NULL;
