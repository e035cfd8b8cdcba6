CREATE TABLE IF NOT EXISTS `impersonation_tickets` (
  `id` INT UNSIGNED NOT NULL AUTO_INCREMENT,
  `account_id` VARCHAR(36) NOT NULL,
  `ticket_hash` CHAR(64) NOT NULL,
  `created_by` VARCHAR(80) NOT NULL,
  `expires_at` DATETIME NOT NULL,
  `used_at` DATETIME NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_ticket` (`ticket_hash`),
  KEY `idx_expires` (`expires_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='One-time tickets with which an operator opens a customer space';
