# Sanitizers are applied to everything we build, so tests and the program match.
if(BREVALTO_SANITIZE)
  add_compile_options(-fsanitize=${BREVALTO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${BREVALTO_SANITIZE})
endif()

# g++ warns that ThreadSanitizer does not model the atomic_thread_fence that Asio's handler
# completion uses; each io_context here is run by one thread at a time.
if(BREVALTO_SANITIZE MATCHES "thread")
  add_compile_options(-Wno-tsan)
endif()

# Fuzzing: every source carries libFuzzer's coverage hooks and ASan + UBSan; only the fuzz
# targets link libFuzzer itself (-fsanitize=fuzzer, fuzz/CMakeLists.txt). libstdc++ 12 hides
# <expected> from clang 16 unless it is told the concepts it has are the C++20 ones.
if(BREVALTO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BREVALTO_FUZZ needs clang (the `fuzz` preset uses clang++-16)")
  endif()
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
                      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
