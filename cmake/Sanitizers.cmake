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
