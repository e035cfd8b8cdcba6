CREATE TABLE IF NOT EXISTS `settings` (
  `name` VARCHAR(64) NOT NULL,
  `value` VARCHAR(255) NOT NULL,
  `updated_at` DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  PRIMARY KEY (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='Small named values';

-- The aggregate sits in a derived table: on its own, MAX() yields a row even
-- when the outer guard is false, and a second run would insert again.
INSERT INTO `settings` (`name`, `value`)
SELECT 'next_uid', CAST(GREATEST(20000, `top`.`max_uid` + 1) AS CHAR)
FROM (SELECT COALESCE(MAX(`uid`), 0) AS `max_uid` FROM `accounts`) AS `top`
WHERE NOT EXISTS (SELECT 1 FROM `settings` WHERE `name` = 'next_uid');
