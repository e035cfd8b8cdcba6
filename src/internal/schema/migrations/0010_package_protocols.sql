CREATE TABLE IF NOT EXISTS `package_protocols` (
  `package_id` VARCHAR(36) NOT NULL,
  `protocol` ENUM('sftp','scp','rsync','ftp','webdav','s3','smb') NOT NULL,
  `max_accesses` INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (`package_id`, `protocol`),
  CONSTRAINT `fk_package_protocols_package` FOREIGN KEY (`package_id`) REFERENCES `packages` (`id`) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Protocols a package allows, with a per-protocol access limit';

INSERT INTO `package_protocols` (`package_id`, `protocol`, `max_accesses`)
SELECT `p`.`id`, `v`.`protocol`, 0
FROM `packages` AS `p`
CROSS JOIN (SELECT 'sftp' AS `protocol` UNION ALL SELECT 'scp' UNION ALL SELECT 'rsync'
            UNION ALL SELECT 'ftp' UNION ALL SELECT 'webdav' UNION ALL SELECT 's3'
            UNION ALL SELECT 'smb') AS `v`
WHERE NOT EXISTS (SELECT 1 FROM `package_protocols` AS `pp`
                  WHERE `pp`.`package_id` = `p`.`id` AND `pp`.`protocol` = `v`.`protocol`);
