# Debian packages through CPack: `cpack -G DEB` in a build directory packs what `cmake --install`
# installs, under /usr. The host build gives a package whose dependencies dpkg-shlibdeps finds;
# the static arm64 build gives one that depends on nothing.

set(KELVO_MAINTAINER "kelvo-conf developers <kelvo-conf@lists.kelvo.dev>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KELVO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVO_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "compile and export the boot partition of arm64 devices")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kelvo-conf compiles a configuration directory (a boot.conf with up to 32
boot configurations, their kernels, RAM disks, firmware, device trees and
splash images, and a directory of extra files) into the fixed boot partition
layout that the device's boot loader reads, on a block device or in an image
file, storing each file once. kelvo-unconf reads such a partition back into a
configuration directory that kelvo-conf accepts again.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

if(KELVO_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()

# What Debian wants beside the installed tree: the copyright file made from LICENSE, the
# changelog, compressed manual pages, and programs stripped as dh_strip does.
# debian_tree.cmake runs inside cpack, which sees none of this project's variables: only those
# named CPACK_* reach it, through the CPackConfig.cmake that include(CPack) writes. So every
# value the script needs is forwarded under a CPACK_KELVO_ name.
set(CPACK_KELVO_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(CPACK_KELVO_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_KELVO_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_KELVO_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_KELVO_STRIP ${CMAKE_STRIP})
set(CPACK_KELVO_STATIC ${KELVO_STATIC})
set(CPACK_PRE_BUILD_SCRIPTS ${CPACK_KELVO_PACKAGING_DIR}/debian_tree.cmake)

include(CPack)
