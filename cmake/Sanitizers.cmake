# Sanitizers are applied to everything we build, so tests and the program match.
if(BREVALTO_SANITIZE)
  add_compile_options(-fsanitize=${BREVALTO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${BREVALTO_SANITIZE})
endif()
