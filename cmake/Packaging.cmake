# SPDX-FileCopyrightText: 2026 the olvenk developers
# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules and the Debian package. Included at the end of the top
# CMakeLists.txt, once the olvenk and olvenk-fit targets exist.
include(GNUInstallDirs)

# The one version number, from project(), for both executables' --version.
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${PROJECT_BINARY_DIR}/generated/olvenk_version.h @ONLY)
foreach(target olvenk olvenk-fit)
  target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated)
  # A fully read-only global offset table, as Debian's hardening asks.
  target_link_options(${target} PRIVATE LINKER:-z,relro,-z,now)
endforeach()

set(OLVENK_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
set(OLVENK_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/olvenk)

install(TARGETS olvenk olvenk-fit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${OLVENK_PACKAGING}/olvenk.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${OLVENK_PACKAGING}/olvenk.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${OLVENK_PACKAGING}/copyright DESTINATION ${OLVENK_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/conditions.csv DESTINATION ${OLVENK_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/study-design.csv DESTINATION ${OLVENK_DOCDIR}/examples)
# Real time for the members of group olvenk (made by the postinst), so that a
# lab needs no limits file or setcap of its own. Under /etc wherever the
# prefix: PAM reads limits.d from there only.
install(FILES ${OLVENK_PACKAGING}/olvenk-limits.conf DESTINATION /etc/security/limits.d RENAME olvenk.conf)

# Manual pages and the changelog are installed compressed, as Debian expects;
# -n keeps the name and time out of the gzip header, so rebuilds are identical.
set(OLVENK_GZIPPED)
# The generator need not create an output's folder (make does not).
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man ${PROJECT_BINARY_DIR}/doc)
macro(olvenk_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
  list(APPEND OLVENK_GZIPPED ${output})
endmacro()

foreach(page olvenk olvenk-fit)
  configure_file(${OLVENK_PACKAGING}/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  olvenk_gzip(${PROJECT_BINARY_DIR}/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# A package whose version is the project's own (no Debian revision) keeps
# its changelog as changelog.gz.
olvenk_gzip(${OLVENK_PACKAGING}/changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${OLVENK_DOCDIR})
add_custom_target(olvenk_docs ALL DEPENDS ${OLVENK_GZIPPED})

# The changelog's latest entry must name the version being packaged.
file(STRINGS ${OLVENK_PACKAGING}/changelog OLVENK_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT OLVENK_CHANGELOG_TOP MATCHES "^olvenk \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog has no entry for version ${PROJECT_VERSION} at its top")
endif()

# The Python module, where it is built, goes into the system interpreter's
# path with the rest of the package: it is the same analysis as olvenk-fit's.
if(TARGET olvenk_python)
  set(OLVENK_PYTHON_INSTALL_DIR lib/python3/dist-packages/olvenk)
  install(TARGETS olvenk_python LIBRARY DESTINATION ${OLVENK_PYTHON_INSTALL_DIR})
  get_target_property(OLVENK_PYTHON_FILES olvenk_python OLVENK_PYTHON_FILES)
  install(FILES ${OLVENK_PYTHON_FILES} DESTINATION ${OLVENK_PYTHON_INSTALL_DIR})
endif()

# ---- Debian package: cpack -G DEB in the build directory ----
set(OLVENK_MAINTAINER "olvenk developers <olvenk@example.org>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME olvenk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${OLVENK_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pursuit-tracking experiment with control-model analysis")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"olvenk runs a one-minute, one-dimensional pursuit-tracking experiment: the
participant moves the mouse to keep a green cursor bar inside a red target
mark that a smoothed random disturbance moves up and down a black screen.
The run is stored as a plain text record in the working folder.

The results screen compares the person's handle trace with a control model
of the person (a leaky integrator with gain, delay, leak and reference),
whose parameters can be set by hand or searched. The batch tool olvenk-fit
analyses stored records without a window and prints CSV.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from dpkg-shlibdeps over the installed executables.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The postinst makes the group with addgroup; the limits file is a conffile,
# so a lab's own edit of it survives an upgrade.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
if(TARGET olvenk_python)
  # The extension is built for one interpreter version; numpy and pandas
  # are what the module returns.
  get_target_property(OLVENK_PYTHON_VERSION olvenk_python OLVENK_PYTHON_VERSION)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)$" OLVENK_PYTHON_VERSION "${OLVENK_PYTHON_VERSION}")
  math(EXPR OLVENK_PYTHON_NEXT "${CMAKE_MATCH_2} + 1")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", python3 (>= ${OLVENK_PYTHON_VERSION}~), "
         "python3 (<< ${CMAKE_MATCH_1}.${OLVENK_PYTHON_NEXT}), python3-numpy, python3-pandas")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${OLVENK_PACKAGING}/debian/postinst ${OLVENK_PACKAGING}/debian/conffiles)
include(CPack)
