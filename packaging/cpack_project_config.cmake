# Read by cpack for each generator. The man pages name the directories of the configured prefix,
# so a package must install into the same one.
if(NOT CPACK_QM4270_CONFIGURED_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR "This build was configured for ${CPACK_QM4270_CONFIGURED_PREFIX}, but the "
    "${CPACK_GENERATOR} package installs into ${CPACK_PACKAGING_INSTALL_PREFIX}: configure the build "
    "with -DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} to make the package.")
endif()
