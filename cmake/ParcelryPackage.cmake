# Installation layout and the Debian package (cpack -G DEB, or `make package`).
#
# The package holds the binary, the systemd unit, the configuration template the
# postinst turns into /etc/parcelry/config.yaml, and the documentation. The maintainer
# scripts in packaging/deb create the parcelry user, its directories and the
# configuration file, which is not a dpkg conffile: it is made once with a fresh API key
# and rewritten by the service itself, so dpkg must never replace it on upgrade.
set(PARCELRY_DEB_RELEASE 1)
set(PARCELRY_DEB_VERSION "${PROJECT_VERSION}-${PARCELRY_DEB_RELEASE}")
set(PARCELRY_DEB_MAINTAINER "Parcelry maintainers <maintainers@parcelry.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

install(TARGETS parcelry RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/parcelry.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/config.example.yaml DESTINATION share/parcelry)

# The manual page and /usr/share/doc/parcelry (copyright, a Debian changelog, the
# guides), gzipped with -n: no time stamp inside, so rebuilds are byte for byte alike.
string(TIMESTAMP PARCELRY_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${changelog} @ONLY)
execute_process(COMMAND gzip -9nf ${changelog} RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip of ${changelog} failed")
endif()
set(manpage ${PROJECT_BINARY_DIR}/packaging/parcelry.1)
configure_file(${PROJECT_SOURCE_DIR}/packaging/parcelry.1 ${manpage} COPYONLY)
execute_process(COMMAND gzip -9nf ${manpage} RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip of ${manpage} failed")
endif()
install(FILES ${manpage}.gz DESTINATION share/man/man1)
install(FILES ${changelog}.gz ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
              ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operations.md
        DESTINATION share/doc/parcelry)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parcelry)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PARCELRY_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted cache of ZIP archives over HTTP")
set(CPACK_PACKAGE_DESCRIPTION
    "Parcelry keeps ZIP archives on local disk under cache keys that its clients\n\
choose: CI pipelines and build tools upload with a multipart POST /upload and\n\
fetch with GET /download/<cache_key>, both with a shared API key. Operators get\n\
a health report, an admin console and OpenAPI documentation.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PARCELRY_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the maintainer scripts need these.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
