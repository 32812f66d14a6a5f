# Run by cpack after it has installed each component into its staging tree and before it packs
# them: adds what Debian requires of a binary package beyond the installed files.

function(gzip_reproducibly file)
    # -n leaves out the name and time stamp, so the package is the same from every build.
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip failed on ${file}")
    endif()
endfunction()

# The copyright file and the changelog, in the package's own documentation directory, and the
# manual pages compressed.
function(debian_docs root package)
    set(doc ${root}/share/doc/${package})
    file(READ ${CPACK_KELVO_LICENSE} license)
    file(WRITE ${doc}/copyright
         "kelvo-conf: compile and export the boot partition of arm64 devices.\n\n${license}")
    file(COPY ${CPACK_KELVO_PACKAGING_DIR}/changelog DESTINATION ${doc})
    gzip_reproducibly(${doc}/changelog)
    file(GLOB pages ${root}/${CPACK_KELVO_MANDIR}/man*/*)
    foreach(page IN LISTS pages)
        gzip_reproducibly(${page})
    endforeach()
endfunction()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    set(root ${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
    debian_docs(${root} ${component})

    if(component STREQUAL "kelvo-conf")
        # The copyright file is the license, which it replaces in the package.
        file(REMOVE ${root}/${CPACK_KELVO_DOCDIR}/LICENSE)
        foreach(program kelvo-conf kelvo-unconf)
            execute_process(COMMAND ${CPACK_KELVO_STRIP} --remove-section=.comment
                                    --remove-section=.note ${root}/${CPACK_KELVO_BINDIR}/${program}
                            RESULT_VARIABLE status)
            if(NOT status EQUAL 0)
                message(FATAL_ERROR "${CPACK_KELVO_STRIP} failed on ${program}")
            endif()
        endforeach()
        if(CPACK_KELVO_STATIC)
            file(MAKE_DIRECTORY ${root}/share/lintian/overrides)
            file(COPY_FILE ${CPACK_KELVO_PACKAGING_DIR}/lintian-overrides-static
                 ${root}/share/lintian/overrides/kelvo-conf)
        endif()
    endif()
endforeach()
