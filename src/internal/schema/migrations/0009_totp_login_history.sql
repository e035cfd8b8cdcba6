ALTER TABLE `users`
  ADD COLUMN IF NOT EXISTS `totp` VARCHAR(255) NULL DEFAULT NULL,
  ADD COLUMN IF NOT EXISTS `totp_failures` INT NOT NULL DEFAULT 0,
  ADD COLUMN IF NOT EXISTS `totp_locked_until` DATETIME NULL DEFAULT NULL,
  ADD COLUMN IF NOT EXISTS `totp_last_step` BIGINT NOT NULL DEFAULT 0;

CREATE TABLE IF NOT EXISTS `login_history` (
  `id` VARCHAR(36) NOT NULL,
  `panel` ENUM('admin','user') NOT NULL,
  `username` VARCHAR(50) NOT NULL,
  `ip` VARCHAR(45) NOT NULL,
  `country_code` CHAR(2) NULL DEFAULT NULL,
  `country_name` TEXT NULL DEFAULT NULL,
  `user_agent` VARCHAR(255) NULL DEFAULT NULL,
  `session_id` VARCHAR(128) NOT NULL,
  `revoked_at` DATETIME NULL DEFAULT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_login_user` (`panel`, `username`, `created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Successful sign-ins to the admin and customer spaces';
