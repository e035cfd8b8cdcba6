CREATE TABLE IF NOT EXISTS `panel_cron` (
  `id` VARCHAR(36) NOT NULL,
  `name` VARCHAR(50) NOT NULL,
  `schedule` VARCHAR(100) NOT NULL,
  `command` VARCHAR(500) NOT NULL,
  `state` ENUM('enable','disable') NOT NULL DEFAULT 'enable',
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_panel_cron_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Scheduled tasks rendered into the cron file';
