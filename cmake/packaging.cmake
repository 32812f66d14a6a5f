# Debian packages through CPack: `cpack -G DEB` in a build directory packs what `cmake --install`
# installs, under /usr. The host build gives a kelvo-conf package whose dependencies
# dpkg-shlibdeps finds, and the kelvo-boot package; the static arm64 build gives a kelvo-conf
# package that depends on nothing.

set(KELVO_MAINTAINER "kelvo-conf developers <kelvo-conf@lists.kelvo.dev>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KELVO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVO_MAINTAINER})
# Each package's description begins with a summary line of its own. CPack would put the
# project's summary before each of them, unless the summary holds its default text.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

# One package for each install component: kelvo-conf, the programs, built for each processor,
# and kelvo-boot, the scripts that keep a card in step with the kernels, for all of them, which
# only the host build packs.
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(KELVO_STATIC OR CMAKE_CROSSCOMPILING)
    set(CPACK_COMPONENTS_ALL kelvo-conf)
else()
    set(CPACK_COMPONENTS_ALL kelvo-conf kelvo-boot)
endif()

set(CPACK_DEBIAN_KELVO-CONF_PACKAGE_NAME kelvo-conf)
set(CPACK_DEBIAN_KELVO-CONF_DESCRIPTION
    "compile and export the boot partition of arm64 devices
kelvo-conf compiles a configuration directory (a boot.conf with up to 32
boot configurations, their kernels, RAM disks, firmware, device trees and
splash images, and a directory of extra files) into the fixed boot partition
layout that the device's boot loader reads, on a block device or in an image
file, storing each file once. kelvo-unconf reads such a partition back into a
configuration directory that kelvo-conf accepts again.")
if(KELVO_STATIC)
    set(CPACK_DEBIAN_KELVO-CONF_PACKAGE_SHLIBDEPS OFF)
else()
    set(CPACK_DEBIAN_KELVO-CONF_PACKAGE_SHLIBDEPS ON)
endif()
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_KELVO-CONF_PACKAGE_ARCHITECTURE arm64)
endif()

set(CPACK_DEBIAN_KELVO-BOOT_PACKAGE_NAME kelvo-boot)
set(CPACK_DEBIAN_KELVO-BOOT_DESCRIPTION
    "keep the boot partition of arm64 devices in step with the kernels
kelvo-boot-update writes the installed kernels, the newest first with the
previous one as a way back, onto the boot partition that kelvo-conf wrote,
updating it in place so that the card boots its old or its new kernels at
every moment. Hooks run it after every kernel install and removal, every new
initramfs and every kernel-install run; /etc/default/kelvo-boot names the
device, and nothing happens until it does.")
set(CPACK_DEBIAN_KELVO-BOOT_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_KELVO-BOOT_PACKAGE_DEPENDS "kelvo-conf (>= ${PROJECT_VERSION}), linux-base")
set(CPACK_DEBIAN_KELVO-BOOT_PACKAGE_SHLIBDEPS OFF)
# CPack marks no file as a conffile by itself; the postrm purges what the runs left.
set(CPACK_DEBIAN_KELVO-BOOT_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/kelvo-boot/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/kelvo-boot/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What Debian wants beside the installed tree: the copyright file made from LICENSE, the
# changelog, compressed manual pages, and programs stripped as dh_strip does.
# debian_tree.cmake runs inside cpack, which sees none of this project's variables: only those
# named CPACK_* reach it, through the CPackConfig.cmake that include(CPack) writes. So every
# value the script needs is forwarded under a CPACK_KELVO_ name.
set(CPACK_KELVO_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(CPACK_KELVO_DOCDIR ${CMAKE_INSTALL_DOCDIR})
set(CPACK_KELVO_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_KELVO_BINDIR ${CMAKE_INSTALL_BINDIR})
set(CPACK_KELVO_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_KELVO_STRIP ${CMAKE_STRIP})
set(CPACK_KELVO_STATIC ${KELVO_STATIC})
set(CPACK_PRE_BUILD_SCRIPTS ${CPACK_KELVO_PACKAGING_DIR}/debian_tree.cmake)

include(CPack)
