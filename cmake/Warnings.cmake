# Warnings are errors in our own code; third-party headers come in as system headers.
add_library(brevalto_warnings INTERFACE)
target_compile_options(brevalto_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Woverloaded-virtual -Werror)
