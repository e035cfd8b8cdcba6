CREATE TABLE IF NOT EXISTS `shares` (
  `id` VARCHAR(36) NOT NULL,
  `account_id` VARCHAR(36) NOT NULL,
  `kind` ENUM('download','upload') NOT NULL,
  `label` VARCHAR(100) NOT NULL DEFAULT '',
  `path` VARCHAR(1024) NOT NULL,
  `token_hash` CHAR(64) NOT NULL,
  `token_enc` VARBINARY(255) NOT NULL,
  `password_hash` VARCHAR(100) NULL DEFAULT NULL,
  `allowed_ips` TEXT NULL DEFAULT NULL,
  `expires_at` DATETIME NULL DEFAULT NULL,
  `max_downloads` INT UNSIGNED NOT NULL DEFAULT 0,
  `downloads` INT UNSIGNED NOT NULL DEFAULT 0,
  `max_files` INT UNSIGNED NOT NULL DEFAULT 0,
  `max_file_mb` INT UNSIGNED NOT NULL DEFAULT 0,
  `max_total_mb` INT UNSIGNED NOT NULL DEFAULT 0,
  `files_count` INT UNSIGNED NOT NULL DEFAULT 0,
  `bytes_total` BIGINT UNSIGNED NOT NULL DEFAULT 0,
  `state` ENUM('enable','disable') NOT NULL DEFAULT 'enable',
  `last_access_at` DATETIME NULL DEFAULT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_shares_token` (`token_hash`),
  KEY `idx_shares_account` (`account_id`),
  CONSTRAINT `fk_shares_account` FOREIGN KEY (`account_id`) REFERENCES `accounts` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Public download and upload links';

ALTER TABLE `packages`
  ADD COLUMN IF NOT EXISTS `max_shares` INT UNSIGNED NOT NULL DEFAULT 50;
