# The Nelder–Mead minimizer with its quadratic fit and packed-matrix routines.
add_library(quenmar_nelmead STATIC ${CMAKE_CURRENT_SOURCE_DIR}/nelmead.cpp)
target_include_directories(quenmar_nelmead PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quenmar_nelmead PUBLIC quenmar_fortran_io)
