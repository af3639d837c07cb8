# Warnings are errors in our own code; third-party headers come in as system headers.
add_library(brevalto_warnings INTERFACE)
target_compile_options(brevalto_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Woverloaded-virtual -Werror
  # Optimising g++ 12 reports impossible overlaps inside std::string and "uninitialised" parts
  # of engaged std::optional values: known false positives of that compiler.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-maybe-uninitialized>)
