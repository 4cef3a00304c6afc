# orvanta_add_test_installer(<name> [EXIT_CODE <n>] [VERSION_CODE <n> VERSION <v> [SEQUENCE <s>]]
#                            [PAYLOAD <file>])
#
# Builds <build>/bin/testinstallers/<name>.exe from test-installer.nsi (what
# it does is described there) and adds it to the umbrella target
# `test_installers`, which test programs name in DEPENDS.

find_program(ORVANTA_MAKENSIS makensis)
set(ORVANTA_TEST_INSTALLER_NSI ${CMAKE_CURRENT_LIST_DIR}/test-installer.nsi)
set(ORVANTA_TEST_INSTALLER_DIR ${CMAKE_BINARY_DIR}/bin/testinstallers)
if(NOT TARGET test_installers)
    add_custom_target(test_installers)
endif()

function(orvanta_add_test_installer name)
    cmake_parse_arguments(A "" "EXIT_CODE;VERSION_CODE;VERSION;SEQUENCE;PAYLOAD" "" ${ARGN})
    if(NOT ORVANTA_MAKENSIS)
        message(FATAL_ERROR "${name}: makensis not found (Debian package nsis)")
    endif()
    set(out ${ORVANTA_TEST_INSTALLER_DIR}/${name}.exe)
    set(defs -DOUT_FILE=${out})
    set(deps ${ORVANTA_TEST_INSTALLER_NSI})
    if(DEFINED A_EXIT_CODE)
        list(APPEND defs -DEXIT_CODE=${A_EXIT_CODE})
    endif()
    if(A_VERSION_CODE)
        list(APPEND defs -DVERSION_CODE=${A_VERSION_CODE} -DVERSION=${A_VERSION})
        if(A_SEQUENCE)
            list(APPEND defs -DSEQUENCE=${A_SEQUENCE})
        endif()
    endif()
    if(A_PAYLOAD)
        list(APPEND defs -DPAYLOAD=${A_PAYLOAD})
        list(APPEND deps ${A_PAYLOAD})
    endif()
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVANTA_TEST_INSTALLER_DIR}
        COMMAND ${ORVANTA_MAKENSIS} -V2 -WX ${defs} ${ORVANTA_TEST_INSTALLER_NSI}
        DEPENDS ${deps}
        COMMENT "Building test installer ${name}.exe"
        VERBATIM)
    add_custom_target(testinstaller_${name} DEPENDS ${out})
    add_dependencies(test_installers testinstaller_${name})
endfunction()
