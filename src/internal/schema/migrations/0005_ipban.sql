CREATE TABLE IF NOT EXISTS `ipban_overrides` (
  `id` VARCHAR(36) NOT NULL,
  `jail` VARCHAR(50) NOT NULL,
  `maxretry` INT NULL DEFAULT NULL,
  `findtime` INT NULL DEFAULT NULL,
  `bantime` INT NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_ipban_overrides_jail` (`jail`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='fail2ban thresholds changed by an operator';
