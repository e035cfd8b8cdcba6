ALTER TABLE `ssh_keys`
  ADD COLUMN IF NOT EXISTS `access_id` VARCHAR(36) NULL DEFAULT NULL AFTER `account_id`;

-- The foreign key on account_id always needs an index that begins with
-- account_id: the new unique index comes before the old one goes.
ALTER TABLE `ssh_keys`
  ADD UNIQUE KEY IF NOT EXISTS `uq_ssh_keys_scope` (`account_id`, `fingerprint`, `access_id`);

ALTER TABLE `ssh_keys`
  DROP INDEX IF EXISTS `uq_ssh_keys_fingerprint`;

ALTER TABLE `ssh_keys`
  DROP FOREIGN KEY IF EXISTS `fk_ssh_keys_access`;

ALTER TABLE `ssh_keys`
  ADD CONSTRAINT `fk_ssh_keys_access` FOREIGN KEY (`access_id`) REFERENCES `accesses` (`id`) ON DELETE CASCADE;
