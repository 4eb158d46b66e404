# The DAE integrator with root finding: driver, BDF step, linear solves and
# messages, on the Debian BLAS/LAPACK.
add_library(quenmar_integrator STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/ddasrt.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ddassl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dlinpk.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/daux.cpp)
target_include_directories(quenmar_integrator PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quenmar_integrator PUBLIC quenmar_fortran_io ${LAPACK_LIBRARY} ${BLAS_LIBRARY})
