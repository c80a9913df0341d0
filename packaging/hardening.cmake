# The hardening flags Debian builds its packages with, as dpkg-buildflags gives them with every
# hardening feature on: stack protector, format checks, fortified calls, relro and bindnow. PIE
# comes from CMake. The optimisation and debug flags stay the build type's own. Included before
# any target, so the programs, the tests and the simulator are all built the same way.
include(CheckPIESupported)
check_pie_supported()

find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS_EXECUTABLE)
  message(FATAL_ERROR "dpkg-buildflags not found: install dpkg-dev (scripts/install-deps.sh), "
    "or configure with -DQM4270_HARDENING=OFF")
endif()

function(qm4270_debian_flags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${DPKG_BUILDFLAGS_EXECUTABLE} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

qm4270_debian_flags(CPPFLAGS cppflags)
qm4270_debian_flags(CXXFLAGS cxxflags)
qm4270_debian_flags(LDFLAGS ldflags)
# Fortified calls need an optimising build: glibc refuses _FORTIFY_SOURCE at -O0, which is what
# Debug builds compile with.
foreach(flag IN LISTS cppflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
add_compile_options(${cxxflags})
add_link_options(${ldflags})
message(STATUS "Hardening flags: ${cppflags} ${cxxflags} ${ldflags}")
