# The updater's feed address and signature key are build settings; the defaults stand for the release host.
set(VESSA_UPDATE_FEED_URL "" CACHE STRING "Update manifest address (empty: built-in default)")
set(VESSA_UPDATE_PUBLIC_KEY "" CACHE STRING "Minisign public key of update packages, Base64 (empty: built-in default)")
if(VESSA_UPDATE_FEED_URL)
  target_compile_definitions(vessa_shell_base PUBLIC VESSA_UPDATE_FEED_URL="${VESSA_UPDATE_FEED_URL}")
endif()
if(VESSA_UPDATE_PUBLIC_KEY)
  target_compile_definitions(vessa_shell_base PUBLIC VESSA_UPDATE_PUBLIC_KEY="${VESSA_UPDATE_PUBLIC_KEY}")
endif()
