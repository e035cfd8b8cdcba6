CREATE TABLE IF NOT EXISTS `notifications` (
  `id` VARCHAR(36) NOT NULL,
  `panel` ENUM('admin','user') NOT NULL,
  `username` VARCHAR(50) NOT NULL,
  `type` VARCHAR(50) NOT NULL,
  `severity` ENUM('info','warning','danger') NOT NULL DEFAULT 'info',
  `params` TEXT NULL DEFAULT NULL,
  `link` VARCHAR(255) NULL DEFAULT NULL,
  `read_at` DATETIME NULL DEFAULT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_notif_inbox` (`panel`, `username`, `read_at`, `created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Notification inboxes of operators and customers';

CREATE TABLE IF NOT EXISTS `webhooks` (
  `id` VARCHAR(36) NOT NULL,
  `name` VARCHAR(100) NOT NULL,
  `event_types` TEXT NOT NULL,
  `email` VARCHAR(255) NULL DEFAULT NULL,
  `url` VARCHAR(2000) NULL DEFAULT NULL,
  `http_method` ENUM('GET','POST') NOT NULL DEFAULT 'POST',
  `header1_key` VARCHAR(100) NULL DEFAULT NULL,
  `header1_value` VARCHAR(1000) NULL DEFAULT NULL,
  `header2_key` VARCHAR(100) NULL DEFAULT NULL,
  `header2_value` VARCHAR(1000) NULL DEFAULT NULL,
  `state` ENUM('enable','disable') NOT NULL DEFAULT 'enable',
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uq_webhooks_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Destinations of notification events';

CREATE TABLE IF NOT EXISTS `webhook_deliveries` (
  `id` VARCHAR(36) NOT NULL,
  `webhook_id` VARCHAR(36) NOT NULL,
  `channel` ENUM('http','email') NOT NULL,
  `event_type` VARCHAR(50) NOT NULL,
  `payload` TEXT NOT NULL,
  `status` ENUM('pending','delivered','failed') NOT NULL DEFAULT 'pending',
  `attempts` INT NOT NULL DEFAULT 0,
  `next_attempt_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  `last_error` VARCHAR(500) NULL DEFAULT NULL,
  `response_code` INT NULL DEFAULT NULL,
  `created_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  KEY `idx_delivery_due` (`status`, `next_attempt_at`),
  CONSTRAINT `fk_delivery_webhook` FOREIGN KEY (`webhook_id`) REFERENCES `webhooks` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Queue of webhook and e-mail deliveries';

CREATE TABLE IF NOT EXISTS `smtp_settings` (
  `id` VARCHAR(36) NOT NULL,
  `host` VARCHAR(253) NOT NULL,
  `port` INT NOT NULL,
  `encryption` ENUM('none','starttls','tls') NOT NULL DEFAULT 'starttls',
  `username` VARCHAR(255) NULL DEFAULT NULL,
  `password` VARCHAR(500) NULL DEFAULT NULL,
  `from_address` VARCHAR(255) NOT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='The SMTP relay for e-mail destinations';

CREATE TABLE IF NOT EXISTS `backup_settings` (
  `id` TINYINT NOT NULL,
  `daily` INT NOT NULL,
  `weekly` INT NOT NULL,
  `monthly` INT NOT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Rotation of the database backups (row 1 only)';
