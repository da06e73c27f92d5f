# The installed libraries and the package files around them.
#
# libzorvik, the static library, is what the build compiles; the programs,
# tests, fuzz targets and benchmarks link it. The shared library is made of
# the same objects (the whole archive). Both are compiled with hidden
# visibility: the public headers (src/library/include/zorvik/*.h) make what
# they declare visible, and a version script keeps every other symbol of the
# shared library local, so that it exports exactly the zor_ interface.
#
# Third-party libraries reach the shared library, the CMake package and
# zorvik.pc through libzorvik's own link libraries: a codec that needs one
# links it to libzorvik (target_link_libraries) and nothing here changes.

if(NOT ZORVIK_BUILD_SHARED AND NOT ZORVIK_BUILD_STATIC)
  message(FATAL_ERROR "ZORVIK_BUILD_SHARED and ZORVIK_BUILD_STATIC are both off: nothing to install")
endif()

set(ZORVIK_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/src/library/include)

set_target_properties(libzorvik PROPERTIES
  EXPORT_NAME zorvik_static
  C_VISIBILITY_PRESET hidden
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)

if(ZORVIK_BUILD_SHARED)
  # The shared library has no sources of its own, but CMake wants one.
  set(ZORVIK_SHARED_STUB ${CMAKE_BINARY_DIR}/zorvik_shared.c)
  if(NOT EXISTS ${ZORVIK_SHARED_STUB})
    file(WRITE ${ZORVIK_SHARED_STUB} "/* libzorvik.so is made of the objects of libzorvik.a. */\n")
  endif()
  add_library(libzorvik_shared SHARED ${ZORVIK_SHARED_STUB})
  target_link_libraries(libzorvik_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,libzorvik>")
  target_include_directories(libzorvik_shared INTERFACE
    $<BUILD_INTERFACE:${ZORVIK_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set(ZORVIK_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/zorvik.map)
  target_link_options(libzorvik_shared PRIVATE "LINKER:--version-script=${ZORVIK_VERSION_SCRIPT}")
  # Every symbol resolved at link time, so that a missing dependency shows
  # here rather than in an application. Sanitizer builds leave their runtime
  # to the program that loads the library.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(libzorvik_shared PRIVATE "LINKER:--no-undefined")
  endif()
  set_target_properties(libzorvik_shared PROPERTIES
    OUTPUT_NAME zorvik
    EXPORT_NAME zorvik
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${ZORVIK_VERSION_SCRIPT})
  set(ZORVIK_MAIN_LIBRARY libzorvik_shared)
else()
  set(ZORVIK_MAIN_LIBRARY libzorvik)
endif()

# The names a project that adds this tree with add_subdirectory uses; an
# installed package gives the same ones (cmake/zorvikConfig.cmake.in).
add_library(zorvik::zorvik ALIAS ${ZORVIK_MAIN_LIBRARY})
add_library(zorvik::libzorvik ALIAS ${ZORVIK_MAIN_LIBRARY})
add_library(zorvik::zorvik_static ALIAS libzorvik)

# What a static link needs beyond libzorvik.a, as -l words, from the libraries
# that libzorvik links (imported targets, paths, names) and what they link.
function(zorvik_link_words item outvar)
  set(words)
  if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
    set(item "${CMAKE_MATCH_1}")
  endif()
  get_property(seen GLOBAL PROPERTY ZORVIK_LINK_WORDS_SEEN)
  if(item MATCHES "^\\$<" OR item IN_LIST seen)
    set(${outvar} "" PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY ZORVIK_LINK_WORDS_SEEN "${item}")
  if(TARGET ${item})
    get_target_property(type ${item} TYPE)
    get_target_property(imported ${item} IMPORTED)
    if(imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      set(location "")
      foreach(prop IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO
                   IMPORTED_LOCATION_NOCONFIG IMPORTED_LOCATION IMPORTED_LOCATION_DEBUG)
        get_target_property(location ${item} ${prop})
        if(location)
          break()
        endif()
      endforeach()
      if(location)
        zorvik_link_words("${location}" words)
      endif()
    endif()
    get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    if(deps)
      foreach(dep ${deps})
        zorvik_link_words("${dep}" more)
        list(APPEND words ${more})
      endforeach()
    endif()
  elseif(item MATCHES "^-")
    set(words "${item}")
  elseif(IS_ABSOLUTE "${item}")
    get_filename_component(name "${item}" NAME)
    if(name MATCHES "^lib(.+)\\.(so|a)(\\..*)?$")
      set(words "-l${CMAKE_MATCH_1}")
    else()
      set(words "${item}")
    endif()
  else()
    set(words "-l${item}")
  endif()
  set(${outvar} "${words}" PARENT_SCOPE)
endfunction()

get_target_property(ZORVIK_LINK_ITEMS libzorvik LINK_LIBRARIES)
set(ZORVIK_PC_WORDS)
set(ZORVIK_FIND_DEPENDENCIES "")
foreach(item ${ZORVIK_LINK_ITEMS})
  zorvik_link_words("${item}" words)
  list(APPEND ZORVIK_PC_WORDS ${words})
  # An imported target Pkg::Name comes from find_package(Pkg), which the
  # package's users then need as well for the static library.
  if(item MATCHES "^([A-Za-z0-9_]+)::" AND TARGET ${item})
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      string(APPEND ZORVIK_FIND_DEPENDENCIES "  find_dependency(${CMAKE_MATCH_1})\n")
    endif()
  endif()
endforeach()
# The C++ runtime and the maths library come last, as the codecs' libraries
# need neither; where a word appears twice its last place counts.
list(APPEND ZORVIK_PC_WORDS -lstdc++ -lm)
list(REVERSE ZORVIK_PC_WORDS)
list(REMOVE_DUPLICATES ZORVIK_PC_WORDS)
list(REVERSE ZORVIK_PC_WORDS)
list(JOIN ZORVIK_PC_WORDS " " ZORVIK_PC_LIBS_PRIVATE)

# zorvik.pc finds its prefix from its own place, so that an installed tree
# can be moved as a whole.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ZORVIK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ZORVIK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH ZORVIK_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" ZORVIK_PC_UP "${ZORVIK_PC_UP}")
  set(ZORVIK_PC_PREFIX "\${pcfiledir}/${ZORVIK_PC_UP}")
  set(ZORVIK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ZORVIK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(ZORVIK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/zorvik.pc.in ${CMAKE_BINARY_DIR}/zorvik.pc @ONLY)

# Installation: libraries, headers, programs (src/appl), manual pages, the
# CMake package and the pkg-config file.
set(ZORVIK_INSTALL_TARGETS)
if(ZORVIK_BUILD_SHARED)
  list(APPEND ZORVIK_INSTALL_TARGETS libzorvik_shared)
endif()
if(ZORVIK_BUILD_STATIC)
  list(APPEND ZORVIK_INSTALL_TARGETS libzorvik)
endif()
install(TARGETS ${ZORVIK_INSTALL_TARGETS} EXPORT zorvikTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${ZORVIK_INCLUDE_DIR}/zorvik DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT zorvikTargets NAMESPACE zorvik:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zorvik)
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zorvikConfig.cmake.in
  ${CMAKE_BINARY_DIR}/zorvikConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zorvik)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zorvikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zorvikConfig.cmake ${CMAKE_BINARY_DIR}/zorvikConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zorvik)
install(FILES ${CMAKE_BINARY_DIR}/zorvik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(GLOB ZORVIK_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.1)
install(FILES ${ZORVIK_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/docs/API.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The example of docs/API.md is built from the document itself and run as a
# test, so that the document cannot drift from the interface.
if(ZORVIK_BUILD_TESTS)
  set(ZORVIK_API_DOC ${CMAKE_SOURCE_DIR}/docs/API.md)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZORVIK_API_DOC})
  file(READ ${ZORVIK_API_DOC} doc)
  set(marker "<!-- example: api_example.c -->")
  string(FIND "${doc}" "${marker}" at)
  if(at LESS 0)
    message(FATAL_ERROR "docs/API.md lacks its example (${marker})")
  endif()
  string(SUBSTRING "${doc}" ${at} -1 doc)
  string(FIND "${doc}" "```c\n" start)
  math(EXPR start "${start} + 5")
  string(SUBSTRING "${doc}" ${start} -1 doc)
  string(FIND "${doc}" "\n```" end)
  string(SUBSTRING "${doc}" 0 ${end} doc)
  file(WRITE ${CMAKE_BINARY_DIR}/api_example.c.new "${doc}\n")
  configure_file(${CMAKE_BINARY_DIR}/api_example.c.new ${CMAKE_BINARY_DIR}/api_example.c COPYONLY)
  add_executable(api_example ${CMAKE_BINARY_DIR}/api_example.c)
  # Written for C99 applications: compiled as such, warnings as errors.
  set_target_properties(api_example PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(api_example PRIVATE -Wall -Wextra -Werror -pedantic)
  target_link_libraries(api_example PRIVATE zorvik::zorvik)
  add_test(NAME api.example COMMAND api_example ${CMAKE_BINARY_DIR}/tmp/api_example.jp2)

  # The shared library exports exactly what the public headers declare.
  if(ZORVIK_BUILD_SHARED)
    find_program(ZORVIK_PYTHON3 python3)
    if(ZORVIK_PYTHON3)
      add_test(NAME api.exports
               COMMAND ${ZORVIK_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/check-exports
                       --cc ${CMAKE_C_COMPILER} ${ZORVIK_INCLUDE_DIR} $<TARGET_FILE:libzorvik_shared>)
    endif()
  endif()
endif()
