CREATE TABLE IF NOT EXISTS `api_tokens` (
  `id` VARCHAR(36) NOT NULL,
  `name` VARCHAR(100) NOT NULL,
  `token_hash` CHAR(64) NOT NULL,
  `scope` TEXT NOT NULL,
  `expired_at` DATETIME NULL DEFAULT NULL,
  `last_used_at` DATETIME NULL DEFAULT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_api_tokens_name` (`name`),
  UNIQUE KEY `uq_api_tokens_token_hash` (`token_hash`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Tokens of the HTTP API, by SHA-256 digest';
