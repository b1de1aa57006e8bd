# The PDF converter finds pictures and renders their crops through poppler-glib and cairo.
pkg_check_modules(POPPLER_GLIB REQUIRED IMPORTED_TARGET poppler-glib)
target_link_libraries(vessa_paper PUBLIC PkgConfig::POPPLER_GLIB)
