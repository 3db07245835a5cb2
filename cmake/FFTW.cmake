# FFTW (double precision), found once for every target that transforms: FFTW3::fftw3.
include_guard(GLOBAL)
find_path(AERIAL_FFTW3_INCLUDE_DIR fftw3.h REQUIRED)
find_library(AERIAL_FFTW3_LIBRARY fftw3 REQUIRED)
add_library(FFTW3::fftw3 UNKNOWN IMPORTED GLOBAL)
set_target_properties(FFTW3::fftw3 PROPERTIES IMPORTED_LOCATION ${AERIAL_FFTW3_LIBRARY}
                                              INTERFACE_INCLUDE_DIRECTORIES ${AERIAL_FFTW3_INCLUDE_DIR})
