# cmake -DSTAGE_DIR=<dir> -P payload-sizes.cmake
#
# Writes <dir>/payload-sizes.nsh: the size in bytes of each program that the
# installer stages, so that it can tell a staged copy written whole from one
# cut short. makensis has no way of its own to read a file's size.
if(NOT STAGE_DIR)
    message(FATAL_ERROR "STAGE_DIR must be given")
endif()
set(text "; Written by packaging/payload-sizes.cmake at build time.\n")
foreach(pair "OrvantaPro.exe=SIZE_LAUNCHER" "updater.exe=SIZE_UPDATER" "core-engine.exe=SIZE_ENGINE")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 define)
    file(SIZE "${STAGE_DIR}/${name}" size)
    string(APPEND text "!define ${define} ${size}\n")
endforeach()
file(WRITE "${STAGE_DIR}/payload-sizes.nsh" "${text}")
