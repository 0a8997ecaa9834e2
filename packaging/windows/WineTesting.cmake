# A cross build for Windows runs its tests under Wine: ctest starts every test
# program through wine-run.sh, in a 64-bit Wine prefix of the build's own, with
# the MinGW runtime and the cross Qt's DLLs on WINEPATH. GoogleTest is built
# here with the cross compiler, from the source Debian ships (package googletest).

# The MinGW runtime DLLs the programs load: C++, GCC's support library, POSIX threads.
set(WAYBILL_MINGW_RUNTIME_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
    endif()
    file(REAL_PATH "${path}" path)
    list(APPEND WAYBILL_MINGW_RUNTIME_DLLS "${path}")
endforeach()

set(WAYBILL_WINEPREFIX "${PROJECT_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix the tests run in")
set(_dll_dirs)
foreach(path IN LISTS WAYBILL_MINGW_RUNTIME_DLLS)
    get_filename_component(dir "${path}" DIRECTORY)
    list(APPEND _dll_dirs "${dir}")
endforeach()
foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
    if(IS_DIRECTORY "${prefix}/bin")
        list(APPEND _dll_dirs "${prefix}/bin")
    endif()
endforeach()
list(REMOVE_DUPLICATES _dll_dirs)
list(JOIN _dll_dirs ":" _dll_path)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${WAYBILL_WINEPREFIX};${_dll_path}")

if(WAYBILL_BUILD_TESTS)
    set(WAYBILL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest source to build with the cross compiler")
    if(NOT EXISTS "${WAYBILL_GTEST_SOURCE_DIR}/CMakeLists.txt")
        message(FATAL_ERROR "No GoogleTest source in ${WAYBILL_GTEST_SOURCE_DIR} (Debian package googletest)")
    endif()
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory("${WAYBILL_GTEST_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()

# Every test program prints a line once all of its own teardown is done
# (teardown-mark.cpp): the runner forgives a stall at exit only after it. The
# programs are those of tests/, marked once every folder has been read.
function(_waybill_mark_test_programs)
    set(dirs "${PROJECT_SOURCE_DIR}/tests")
    while(dirs)
        list(POP_FRONT dirs dir)
        if(NOT IS_DIRECTORY "${dir}")
            continue()
        endif()
        get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
        get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "EXECUTABLE")
                target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/packaging/windows/teardown-mark.cpp")
                target_link_options(${target} PRIVATE "LINKER:--wrap=main")
            endif()
        endforeach()
    endwhile()
endfunction()
if(WAYBILL_BUILD_TESTS)
    cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _waybill_mark_test_programs)
endif()
