# Settings chosen when the shell is built: the maker's service addresses.
set(CV_UPDATE_HOST "updates.orvento.example" CACHE STRING "host of the update server")
set(CV_WEBSITE_URL "https://clipvane.orvento.example" CACHE STRING "product website")
set(CV_TELEMETRY_URL "https://telemetry.orvento.example" CACHE STRING "telemetry service base URL given to the engine")
set(CV_EDITS_URL "https://edits.orvento.example" CACHE STRING "edits service base URL given to the engine")
set(CV_SUPPORT_EMAIL "support@orvento.example" CACHE STRING "support address shown to users")
set(CV_UPDATE_MAX_ARCHIVE_BYTES "1073741824" CACHE STRING "most bytes a downloaded update archive may have")
