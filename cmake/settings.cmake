# Settings chosen when the shell is built: the maker's service addresses.
set(CV_UPDATE_HOST "updates.orvento.example" CACHE STRING "host of the update server, with a port when not 443")
set(CV_UPDATE_PUBKEY_FILE "${PROJECT_SOURCE_DIR}/config/updater.pub" CACHE FILEPATH
    "minisign public-key file that release archives are signed for; empty: updates are off")
set(CV_UPDATE_EXTRA_CA "" CACHE FILEPATH
    "PEM file of certificate authorities trusted for the update server besides the system's (test servers)")
if(NOT CV_UPDATE_HOST MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$" AND NOT CV_UPDATE_HOST MATCHES "^\\[[0-9A-Fa-f:.]+\\](:[0-9]+)?$")
  message(FATAL_ERROR "CV_UPDATE_HOST must be a host name or address with an optional port, not \"${CV_UPDATE_HOST}\"")
endif()
if(CV_UPDATE_EXTRA_CA MATCHES "[\"\\\\]")
  message(FATAL_ERROR "CV_UPDATE_EXTRA_CA must not contain quotes or backslashes")
endif()
set(CV_WEBSITE_URL "https://clipvane.orvento.example" CACHE STRING "product website")
set(CV_TELEMETRY_URL "https://telemetry.orvento.example" CACHE STRING "telemetry service base URL given to the engine")
set(CV_EDITS_URL "https://edits.orvento.example" CACHE STRING "edits service base URL given to the engine")
set(CV_SUPPORT_EMAIL "support@orvento.example" CACHE STRING "support address shown to users")
set(CV_UPDATE_MAX_ARCHIVE_BYTES "1073741824" CACHE STRING "most bytes a downloaded update archive may have")
