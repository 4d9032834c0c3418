-- Tables of the MySQL store. Load into an empty database:
--   mariadb -u root quelm < sql/schema.sql
-- Texts are 8-bit Windows-1252 bytes: latin1 columns on a latin1 connection
-- keep them unconverted. Names, card ids and channel keys compare without
-- regard to letter case, as in the file store; transponder keys and channel
-- lines compare byte for byte (the polarisation letter's case counts, and a
-- delete by line hits only that line, trailing blanks included). Columns are
-- in the order the inserts give their values. No key is unique: the
-- converter copies what the files hold, repeats included.

CREATE TABLE simple_auth (
  user     VARCHAR(255) NOT NULL,
  password VARCHAR(255) NOT NULL,   -- SHA-1 of the password, 40 hex digits
  rights   VARCHAR(32)  NOT NULL,   -- as in the file store: decimal, or 0x hex
  KEY by_user (user)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE user_pref (
  user        VARCHAR(255) NOT NULL,
  preferences MEDIUMTEXT   NOT NULL,
  KEY by_user (user)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE protection (
  channel VARCHAR(255) NOT NULL,    -- channel key
  pin     INT          NOT NULL,
  KEY by_channel (channel)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE satellites (
  id    VARCHAR(255) NOT NULL,      -- card id
  block MEDIUMTEXT   NOT NULL,      -- the card's satellites text
  KEY by_id (id)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_general_ci;

CREATE TABLE satellite_names (
  satellite      INT          NOT NULL,   -- orbital position
  satellite_name VARCHAR(255) NOT NULL,
  KEY by_satellite (satellite)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_nopad_bin;

CREATE TABLE transponders (
  satellite INT        NOT NULL,
  Freq      INT        NOT NULL,
  Pol       VARCHAR(1) NOT NULL,
  SR        INT        NOT NULL,
  Fec       INT        NOT NULL,
  KEY by_satellite (satellite)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_nopad_bin;

CREATE TABLE channels (
  satellite   INT         NOT NULL,
  transponder VARCHAR(64) NOT NULL,  -- transponder key, e.g. 11954H27500@0192
  data        TEXT        NOT NULL,  -- channel line
  KEY by_transponder (transponder),
  KEY by_satellite (satellite)
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_nopad_bin;
