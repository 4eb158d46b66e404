# The program's libraries, each declared once with quenmar_library() in its
# own folder's CMakeLists.txt.
#
# Every library is built plainly, for the tests and the tools. When the
# shipped program is optimised (link-time optimisation, a profile of the
# training run), a twin NAME_program is compiled from the same sources with
# those options, and only the program and what its benchmarks time link the
# twins; otherwise NAME_program is another name for NAME. A library that
# links quenmar_X links quenmar_X_program in its twin.
#
# The including project sets QUENMAR_OPTIMISE_PROGRAM and, when it is on,
# QUENMAR_PROGRAM_LTO and QUENMAR_PROGRAM_COMPILE_OPTIONS.

# The options of the shipped program on one of its targets, which then waits
# for the training run of the profile where there is one.
function(quenmar_program_options target)
  set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION ${QUENMAR_PROGRAM_LTO})
  target_compile_options(${target} PRIVATE ${QUENMAR_PROGRAM_COMPILE_OPTIONS})
  if(TARGET quenmar_profile)
    add_dependencies(${target} quenmar_profile)
  endif()
endfunction()

# quenmar_library(<name> SOURCES <files...> [LINKS <libraries...>])
function(quenmar_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LINKS})
  if(NOT QUENMAR_OPTIMISE_PROGRAM)
    add_library(${name}_program ALIAS ${name})
    return()
  endif()
  set(twin_links "")
  foreach(link IN LISTS L_LINKS)
    if(link MATCHES "^quenmar_")
      list(APPEND twin_links ${link}_program)
    else()
      list(APPEND twin_links ${link})
    endif()
  endforeach()
  add_library(${name}_program STATIC ${L_SOURCES})
  target_include_directories(${name}_program PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_program PUBLIC ${twin_links})
  quenmar_program_options(${name}_program)
endfunction()

# quenmar_headers(<name> [LINKS <libraries...>]): headers of this folder
# only, the same for the program and the tests.
function(quenmar_headers name)
  cmake_parse_arguments(H "" "" "LINKS" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} INTERFACE ${H_LINKS})
  add_library(${name}_program ALIAS ${name})
endfunction()
