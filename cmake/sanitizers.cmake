# VELK_SANITIZE: a list such as "address;undefined", or "thread".
if(VELK_SANITIZE)
  list(JOIN VELK_SANITIZE "," _velk_sanitizers)
  add_compile_options(-fsanitize=${_velk_sanitizers} -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_velk_sanitizers})
endif()
