CREATE TABLE IF NOT EXISTS `packages` (
  `id` VARCHAR(36) NOT NULL,
  `name` VARCHAR(64) NOT NULL,
  `disk_mb` INT UNSIGNED NOT NULL DEFAULT 10240,
  `max_accesses` INT UNSIGNED NOT NULL DEFAULT 10,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_packages_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Quotas and limits given to storage accounts';

CREATE TABLE IF NOT EXISTS `accounts` (
  `id` VARCHAR(36) NOT NULL,
  `username` VARCHAR(32) NOT NULL,
  `package_id` VARCHAR(36) NOT NULL,
  `uid` INT UNSIGNED NOT NULL,
  `panel_password_hash` VARCHAR(100) NOT NULL,
  `encrypted` TINYINT(1) NOT NULL DEFAULT 0,
  `state` ENUM('enable','disable') NOT NULL DEFAULT 'enable',
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_accounts_username` (`username`),
  KEY `idx_accounts_package` (`package_id`),
  CONSTRAINT `fk_accounts_package` FOREIGN KEY (`package_id`) REFERENCES `packages` (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Storage accounts, one Linux user each';

CREATE TABLE IF NOT EXISTS `ssh_keys` (
  `id` VARCHAR(36) NOT NULL,
  `account_id` VARCHAR(36) NOT NULL,
  `label` VARCHAR(64) NOT NULL,
  `public_key` TEXT NOT NULL,
  `fingerprint` VARCHAR(100) NOT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_ssh_keys_fingerprint` (`account_id`, `fingerprint`),
  CONSTRAINT `fk_ssh_keys_account` FOREIGN KEY (`account_id`) REFERENCES `accounts` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Public keys authorised for the SSH-based protocols';

CREATE TABLE IF NOT EXISTS `accesses` (
  `id` VARCHAR(36) NOT NULL,
  `account_id` VARCHAR(36) NOT NULL,
  `name` VARCHAR(64) NOT NULL,
  `protocol` ENUM('sftp','scp','rsync','ftp','webdav','s3','smb') NOT NULL,
  `path` VARCHAR(512) NOT NULL DEFAULT '',
  `read_only` TINYINT(1) NOT NULL DEFAULT 0,
  `secret_hash` VARCHAR(255) NULL DEFAULT NULL,
  `secret_enc` VARBINARY(512) NULL DEFAULT NULL,
  `state` ENUM('enable','disable') NOT NULL DEFAULT 'enable',
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_accesses_name` (`name`),
  KEY `idx_accesses_account` (`account_id`),
  CONSTRAINT `fk_accesses_account` FOREIGN KEY (`account_id`) REFERENCES `accounts` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Per-protocol logins on a folder of an account';
