// Gives the settings digest of the configuration library the hashes of the
// cryptographic core, which sits above it and so registers them at start-up.
#pragma once

// Registers the lookup of MD5 (1), SHA-1 (2), SHA-256 (9) and SHA-512 (11) with
// SetSettingsHashLookup. Call once at start-up, before any settings digest.
void RegisterSettingsDigestHashes();
