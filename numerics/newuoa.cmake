# The NEWUOA minimizer: driver, trust-region step, updating and geometry steps.
add_library(quenmar_newuoa STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/newuoa.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/newuob.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/trsapp.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/update.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/biglag.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/bigden.cpp)
target_include_directories(quenmar_newuoa PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quenmar_newuoa PUBLIC quenmar_fortran_io)
